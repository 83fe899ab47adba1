// Opens handles of every family the checker follows; leaks some on purpose,
// each from a routine of its own, and closes the rest.
//
//   handles.exe <folder for scratch files> <child program> [mode]
//
// Modes: "all" (default) everything below; "windows" only the window cases;
// "more" one handle of each further family (leak_* routines after the
// window cases); "badptr" a duplicate into a variable that cannot be written;
// "unknown" calls from code in no module.
// Leaked on purpose (routine: kind):
//   leak_event_a, leak_event_b: Synchronization Object handle
//   leak_file: File handle
//   leak_thread: Thread handle
//   leak_mapping: FileMapping handle
//   leak_process: Process handle (its thread handle is closed)
//   leak_brush: GDI object handle
//   leak_dc: Device Context handle
//   leak_window: Window handle
//   leak_nesting_parent: Window handle (its child, made inside its creation,
//     is not recorded)
//   leak_registry_key: a registry key (no kind of the checker's)
// Everything else is closed, by the routine that made it or, for the child
// window of destroy_parent_only, by the destruction of its parent.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define NOINLINE __attribute__((noinline))

static std::wstring g_dir;
static std::wstring g_child;

static std::wstring widen(const char* s) {
  std::wstring w;
  while (*s) w += static_cast<wchar_t>(*s++);
  return w;
}

static void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s (error %lu)\n", what, GetLastError());
    std::fflush(stdout);
    ExitProcess(2);
  }
}

// ------------------------------------------------------------------ kernel

NOINLINE HANDLE leak_event_a() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
NOINLINE HANDLE leak_event_b() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

NOINLINE HANDLE leak_file() {
  return CreateFileW((g_dir + L"\\leaked.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
}

static DWORD WINAPI idle(void*) { return 0; }

NOINLINE HANDLE leak_thread() { return CreateThread(nullptr, 0, idle, nullptr, 0, nullptr); }

NOINLINE HANDLE leak_mapping() {
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
}

NOINLINE HANDLE leak_process() {
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  std::wstring cmd = L"\"" + g_child + L"\"";
  if (!CreateProcessW(g_child.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

NOINLINE HKEY leak_registry_key() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\HnxHandlesTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  return key;
}

NOINLINE void close_event() {
  HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  check(h != nullptr, "CreateEventA");
  CloseHandle(h);
}

NOINLINE void close_sync_objects() {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"HnxHandlesMutex");
  HANDLE o = OpenMutexW(SYNCHRONIZE, FALSE, L"HnxHandlesMutex");
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  check(m && o && s && t, "synchronization objects");
  CloseHandle(t);
  CloseHandle(s);
  CloseHandle(o);
  CloseHandle(m);
}

NOINLINE void close_file() {
  HANDLE f = CreateFileW((g_dir + L"\\closed.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  check(f != INVALID_HANDLE_VALUE, "CreateFileW");
  HANDLE bad = CreateFileW((g_dir + L"\\no\\such\\file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  check(bad == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND, "failing CreateFileW");
  CloseHandle(f);
}

NOINLINE void close_pipe() {
  HANDLE r = nullptr, w = nullptr;
  check(CreatePipe(&r, &w, nullptr, 0) != 0, "CreatePipe");
  CloseHandle(r);
  CloseHandle(w);
}

NOINLINE void close_find() {
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW((g_dir + L"\\*").c_str(), &data);
  check(f != INVALID_HANDLE_VALUE, "FindFirstFileW");
  FindClose(f);
}

NOINLINE void close_heap_and_section() {
  HANDLE heap = HeapCreate(0, 0, 0);
  check(heap != nullptr, "HeapCreate");
  HeapDestroy(heap);
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

NOINLINE void close_own_process_handles() {
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE, FALSE, GetCurrentProcessId());
  check(self != nullptr, "OpenProcess");
  HANDLE dup = nullptr;
  check(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &dup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) != 0,
        "DuplicateHandle of the process");
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE e2 = nullptr;
  check(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &e2, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0,
        "DuplicateHandle of an event");
  HANDLE e3 = nullptr;
  check(DuplicateHandle(self, e2, GetCurrentProcess(), &e3, 0, FALSE,
                        DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE) != 0,
        "DuplicateHandle closing its source");
  CloseHandle(e3);
  CloseHandle(e);
  CloseHandle(dup);
  CloseHandle(self);
}

// An event made behind the checker's back (NtCreateEvent is not followed),
// closed with CloseHandle: a release of a handle the checker does not know.
NOINLINE void close_unknown_handle() {
  typedef LONG(WINAPI * NtCreateEventFn)(HANDLE*, ACCESS_MASK, void*, int, BOOLEAN);
  NtCreateEventFn create =
      reinterpret_cast<NtCreateEventFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateEvent"));
  HANDLE e = nullptr;
  check(create != nullptr && create(&e, EVENT_ALL_ACCESS, nullptr, 0, FALSE) == 0, "NtCreateEvent");
  CloseHandle(e);
}

// --------------------------------------------------------------------- GDI

NOINLINE HBRUSH leak_brush() { return CreateSolidBrush(RGB(1, 2, 3)); }
NOINLINE HDC leak_dc() { return CreateCompatibleDC(nullptr); }

NOINLINE void close_gdi() {
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  HRGN rgn = CreateRectRgn(0, 0, 10, 10);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(dc, 8, 8);
  check(pen && rgn && dc && bmp, "GDI objects");
  DeleteObject(bmp);
  DeleteDC(dc);
  DeleteObject(rgn);
  DeleteObject(pen);
}

// -------------------------------------------------- mode "more": one of each

NOINLINE void leak_pipe() {
  HANDLE r = nullptr, w = nullptr;
  check(CreatePipe(&r, &w, nullptr, 0) != 0, "CreatePipe");
}
NOINLINE void leak_named_pipe() {
  check(CreateNamedPipeW(L"\\\\.\\pipe\\HnxHandlesPipe", PIPE_ACCESS_DUPLEX, 0, 1, 64, 64, 0, nullptr) !=
            INVALID_HANDLE_VALUE,
        "CreateNamedPipeW");
}
NOINLINE void leak_find() {
  WIN32_FIND_DATAW data;
  check(FindFirstFileW((g_dir + L"\\*").c_str(), &data) != INVALID_HANDLE_VALUE, "FindFirstFileW");
}
NOINLINE void leak_find_ex() {
  WIN32_FIND_DATAA data;
  std::string dir;
  for (wchar_t c : g_dir) dir += static_cast<char>(c);
  check(FindFirstFileExA((dir + "\\*").c_str(), FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0) !=
            INVALID_HANDLE_VALUE,
        "FindFirstFileExA");
}
NOINLINE void leak_change_notification() {
  check(FindFirstChangeNotificationW(g_dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME) != INVALID_HANDLE_VALUE,
        "FindFirstChangeNotificationW");
}
NOINLINE void leak_mailslot() {
  check(CreateMailslotW(L"\\\\.\\mailslot\\HnxHandles", 0, 0, nullptr) != INVALID_HANDLE_VALUE, "CreateMailslotW");
}
NOINLINE void leak_heap() { check(HeapCreate(0, 0, 0) != nullptr, "HeapCreate"); }
NOINLINE void leak_snapshot() {
  check(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0) != INVALID_HANDLE_VALUE, "CreateToolhelp32Snapshot");
}
NOINLINE void leak_job() { check(CreateJobObjectW(nullptr, nullptr) != nullptr, "CreateJobObjectW"); }
NOINLINE void leak_port() {
  check(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1) != nullptr, "CreateIoCompletionPort");
}
NOINLINE void leak_semaphore() { check(CreateSemaphoreA(nullptr, 0, 1, nullptr) != nullptr, "CreateSemaphoreA"); }
static CRITICAL_SECTION g_section;
NOINLINE void leak_critical_section() { InitializeCriticalSectionAndSpinCount(&g_section, 100); }
NOINLINE void leak_token() {
  HANDLE token = nullptr;
  check(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0, "OpenProcessToken");
}
NOINLINE void leak_duplicate_of_event() {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE d = nullptr;
  check(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0,
        "DuplicateHandle");
  CloseHandle(e);
}
NOINLINE void leak_own_process() {
  check(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()) != nullptr, "OpenProcess");
}
NOINLINE void close_event_log() {
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  check(log != nullptr, "OpenEventLogW");
  CloseEventLog(log);
}
NOINLINE void leak_menu_bitmap() { check(LoadBitmapW(nullptr, MAKEINTRESOURCEW(32754)) != nullptr, "LoadBitmapW"); }
NOINLINE void leak_screen_dc() { check(GetDC(nullptr) != nullptr, "GetDC"); }
// The last arguments of CreateFontW must arrive unchanged.
NOINLINE HFONT leak_font() {
  return CreateFontW(12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_STROKE_PRECIS,
                     PROOF_QUALITY, FIXED_PITCH, L"HnxFace");
}

static void checkFont(HFONT font) {
  LOGFONTW lf;
  check(font != nullptr && GetObjectW(font, sizeof lf, &lf) == sizeof lf, "CreateFontW");
  check(lf.lfHeight == 12 && lf.lfOutPrecision == OUT_TT_PRECIS && lf.lfClipPrecision == CLIP_STROKE_PRECIS &&
            lf.lfQuality == PROOF_QUALITY && lf.lfPitchAndFamily == FIXED_PITCH &&
            std::wstring(lf.lfFaceName) == L"HnxFace",
        "arguments of CreateFontW");
}
NOINLINE void close_region_through_window(HWND w) {
  HRGN rgn = CreateRectRgn(0, 0, 5, 5);
  check(SetWindowRgn(w, rgn, FALSE) != 0, "SetWindowRgn");
}
NOINLINE void close_bitmap_and_region() {
  HBITMAP b = LoadBitmapW(nullptr, MAKEINTRESOURCEW(32754));
  check(b != nullptr, "LoadBitmapW");
  DeleteObject(b);
  HRGN r = CreateEllipticRgn(0, 0, 4, 4);
  DeleteObject(r);
}

// A handle closed behind the checker's back (NtClose is not followed) whose
// value the system hands out again: the new handle is a record of its own,
// charged to the routine that made it.
NOINLINE HANDLE stale_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
NOINLINE HANDLE leak_reused_value() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

NOINLINE void reuse_handle_value() {
  typedef LONG(WINAPI * NtCloseFn)(HANDLE);
  NtCloseFn ntClose = reinterpret_cast<NtCloseFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtClose"));
  check(ntClose != nullptr, "NtClose");
  HANDLE first = stale_event();
  check(first != nullptr && ntClose(first) == 0, "stale event closed by NtClose");
  HANDLE second = leak_reused_value();
  check(second == first, "the closed handle's value handed out again");
}

// Calls made from code in no module: a thunk in memory of its own calls the
// routine (the first four arguments pass through in their registers). The
// checker records nothing of them, and the last error reaches the caller.
typedef HANDLE(WINAPI* FourArgs)(void*, void*, void*, void*);

static FourArgs thunkTo(void* routine) {
  unsigned char* code = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  check(code != nullptr, "VirtualAlloc");
  unsigned char* p = code;
  const unsigned char head[] = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};  // sub rsp,40 ; mov rax, imm64
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  std::memcpy(p, &routine, 8);
  p += 8;
  const unsigned char tail[] = {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3};  // call rax ; add rsp,40 ; ret
  std::memcpy(p, tail, sizeof tail);
  FlushInstructionCache(GetCurrentProcess(), code, 64);
  return reinterpret_cast<FourArgs>(code);
}

NOINLINE void unrecorded_from_unknown_code() {
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  FourArgs createEvent = thunkTo(reinterpret_cast<void*>(GetProcAddress(k32, "CreateEventW")));
  check(createEvent(nullptr, reinterpret_cast<void*>(1), nullptr, nullptr) != nullptr, "CreateEventW from a thunk");
  FourArgs openEvent = thunkTo(reinterpret_cast<void*>(GetProcAddress(k32, "OpenEventW")));
  SetLastError(0);
  HANDLE none = openEvent(reinterpret_cast<void*>(SYNCHRONIZE), nullptr,
                          const_cast<wchar_t*>(L"HnxHandlesNoSuchEvent"), nullptr);
  check(none == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND, "last error of OpenEventW from a thunk");
}

// Duplicates into another process are not recorded; one brought back from
// there is, as a Duplicated handle.
NOINLINE HANDLE leak_duplicate_from_other_process(HANDLE other) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE remote = nullptr, back = nullptr;
  check(DuplicateHandle(GetCurrentProcess(), e, other, &remote, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0,
        "DuplicateHandle into another process");
  CloseHandle(e);
  check(DuplicateHandle(other, remote, GetCurrentProcess(), &back, 0, FALSE,
                        DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE) != 0,
        "DuplicateHandle from another process");
  return back;
}

NOINLINE void duplicate_across_processes() {
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  std::wstring cmd = L"\"" + g_child + L"\"";
  check(CreateProcessW(g_child.c_str(), &cmd[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                       &pi) != 0,
        "CreateProcessW suspended");
  check(leak_duplicate_from_other_process(pi.hProcess) != nullptr, "leak_duplicate_from_other_process");
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// Blocks of a private heap go with the heap: none is left as a leak.
NOINLINE void* alloc_in_destroyed_heap(HANDLE heap) { return HeapAlloc(heap, 0, 77); }

NOINLINE void destroy_heap_with_blocks() {
  HANDLE heap = HeapCreate(0, 0, 0);
  check(heap != nullptr && alloc_in_destroyed_heap(heap) != nullptr, "HeapCreate and HeapAlloc");
  check(HeapDestroy(heap) != 0, "HeapDestroy");
}

// GetDCEx is recorded only when the last error after it is 0; it keeps the
// last error the program had before the call.
NOINLINE HDC leak_getdcex(HWND w) {
  SetLastError(0);
  return GetDCEx(w, nullptr, DCX_WINDOW);
}
NOINLINE HDC unrecorded_getdcex_with_error(HWND w) {
  SetLastError(ERROR_ACCESS_DENIED);
  return GetDCEx(w, nullptr, DCX_WINDOW);
}

static void more();

// ----------------------------------------------------------------- windows

static const wchar_t kClass[] = L"HnxHandlesWindow";
static const wchar_t kNestingClass[] = L"HnxHandlesNesting";

static HWND createWindow(HWND parent) {
  return CreateWindowExW(0, kClass, L"w", parent ? WS_CHILD : WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, parent, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

NOINLINE HWND create_nested_child(HWND parent) { return createWindow(parent); }

// Handed to the nesting window as its creation parameter, the last argument
// of CreateWindowExW: it must arrive unchanged.
static int g_creationParameter = 0;

static LRESULT CALLBACK nestingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    const CREATESTRUCTW* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    check(cs->lpCreateParams == &g_creationParameter, "creation parameter of CreateWindowExW");
    create_nested_child(hwnd);
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

NOINLINE HWND leak_window() { return createWindow(nullptr); }

NOINLINE HWND leak_nesting_parent() {
  return CreateWindowExW(0, kNestingClass, L"n", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                         GetModuleHandleW(nullptr), &g_creationParameter);
}

NOINLINE HWND create_parent() { return createWindow(nullptr); }
NOINLINE HWND create_child_of_parent(HWND parent) { return createWindow(parent); }

NOINLINE void destroy_parent_only() {
  HWND parent = create_parent();
  HWND child = create_child_of_parent(parent);
  check(parent && child, "parent and child windows");
  DestroyWindow(parent);
  check(!IsWindow(child), "child destroyed with its parent");
}

// A block the window procedure frees when its window is destroyed: the free
// is seen, the block is not a leak.
static const wchar_t kOwningClass[] = L"HnxHandlesOwning";

static LRESULT CALLBACK owningProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) std::free(reinterpret_cast<void*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
  return DefWindowProcW(hwnd, msg, wp, lp);
}

NOINLINE void* alloc_freed_by_window() { return std::malloc(99); }

NOINLINE void destroy_window_freeing_block() {
  HWND w = CreateWindowExW(0, kOwningClass, L"o", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  check(w != nullptr, "owning window");
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(alloc_freed_by_window()));
  DestroyWindow(w);
}

NOINLINE void close_window() {
  HWND w = createWindow(nullptr);
  check(w != nullptr, "CreateWindowExW");
  DestroyWindow(w);
}

static void registerClasses() {
  WNDCLASSW wc;
  std::memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  check(RegisterClassW(&wc) != 0, "RegisterClassW");
  wc.lpfnWndProc = nestingProc;
  wc.lpszClassName = kNestingClass;
  check(RegisterClassW(&wc) != 0, "RegisterClassW nesting");
  wc.lpfnWndProc = owningProc;
  wc.lpszClassName = kOwningClass;
  check(RegisterClassW(&wc) != 0, "RegisterClassW owning");
}

static void windows() {
  registerClasses();
  check(leak_window() != nullptr, "leak_window");
  check(leak_nesting_parent() != nullptr, "leak_nesting_parent");
  destroy_parent_only();
  close_window();
  destroy_window_freeing_block();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: handles <folder> <child program> [all|windows]\n");
    return 1;
  }
  g_dir = widen(argv[1]);
  g_child = widen(argv[2]);
  std::string mode = argc > 3 ? argv[3] : "all";
  if (mode == "windows") {
    windows();
  } else if (mode == "more") {
    more();
  } else if (mode == "unknown") {
    unrecorded_from_unknown_code();
  } else if (mode == "badptr") {
    // A duplicate the program's variable cannot take: the call fails instead
    // of faulting, and the duplicate is not left open.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), reinterpret_cast<HANDLE*>(8), 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
    std::printf("bad target: %d %lu\n", ok, GetLastError());
    CloseHandle(e);
  } else {
    check(leak_event_a() != nullptr, "leak_event_a");
    check(leak_event_b() != nullptr, "leak_event_b");
    check(leak_file() != INVALID_HANDLE_VALUE, "leak_file");
    HANDLE thread = leak_thread();
    check(thread != nullptr, "leak_thread");
    WaitForSingleObject(thread, 10000);
    check(leak_mapping() != nullptr, "leak_mapping");
    HANDLE process = leak_process();
    check(process != nullptr, "leak_process");
    WaitForSingleObject(process, 30000);
    check(leak_registry_key() != nullptr, "leak_registry_key");
    close_event();
    close_sync_objects();
    close_file();
    close_pipe();
    close_find();
    close_heap_and_section();
    close_own_process_handles();
    close_unknown_handle();
    check(leak_brush() != nullptr, "leak_brush");
    check(leak_dc() != nullptr, "leak_dc");
    close_gdi();
    windows();
  }
  std::printf("handles done\n");
  std::fflush(stdout);
  return 0;
}

static void more() {
  registerClasses();
  leak_pipe();
  leak_named_pipe();
  leak_find();
  leak_find_ex();
  leak_change_notification();
  leak_mailslot();
  leak_heap();
  leak_snapshot();
  leak_job();
  leak_port();
  leak_semaphore();
  leak_critical_section();
  leak_token();
  leak_duplicate_of_event();
  leak_own_process();
  close_event_log();
  leak_menu_bitmap();
  leak_screen_dc();
  checkFont(leak_font());
  reuse_handle_value();
  duplicate_across_processes();
  destroy_heap_with_blocks();
  close_bitmap_and_region();
  HWND w = createWindow(nullptr);
  check(w != nullptr, "window for a region");
  close_region_through_window(w);
  check(leak_getdcex(w) != nullptr, "GetDCEx");
  check(unrecorded_getdcex_with_error(w) != nullptr && GetLastError() == ERROR_ACCESS_DENIED,
        "GetDCEx keeps the last error");
  DestroyWindow(w);
}
