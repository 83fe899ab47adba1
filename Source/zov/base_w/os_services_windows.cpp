/*
 * Bridges UTF-8 callers to the wide Windows functions and supplies the Windows side of the
 * portable OS services. Names are turned into temporary UTF-16 heap copies, and wide results in
 * fixed local arrays are turned back into UTF-8. The services cover the process id, process exit,
 * anonymous memory through the WIN_MEM_INFO singleton, a critical-section lock and the single log
 * file object. The module-handle lookup and the critical section's setup and teardown go through
 * zov_vm_ imports, with InstallVmImportFallback called before the lookup and the setup. The log
 * file object is built on first request in static storage and destroyed at exit.
 */
#include "os_services_windows.h"

#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "zovvm_imports.h"

extern "C" NTSTATUS NTAPI NtTerminateProcess(HANDLE process, NTSTATUS status);

namespace LEVEL_BASE {

namespace {
// A heap buffer of 2 x (length in bytes) + 2 units holds the UTF-16 form of
// any UTF-8 text.
struct WIDE_COPY {
    // A null text leaves the buffer null, so the wide call receives null; for GetModuleHandleUtf8
    // that means the main program's module. Each UTF-8 byte yields at most one UTF-16 unit, so 2
    // units per byte plus 2 is ample. A failed malloc also leaves the buffer null.
    explicit WIDE_COPY(const char* text) : _buffer(nullptr) {
        if (text == nullptr) return;
        size_t units = 2 * strlen(text) + 2;
        _buffer = static_cast<uint16_t*>(malloc(units * sizeof(uint16_t)));
        if (_buffer != nullptr) Utf8ToUtf16(text, _buffer, units);
    }
    ~WIDE_COPY() { free(_buffer); }
    LPCWSTR Get() const { return reinterpret_cast<LPCWSTR>(_buffer); }
    // CreateProcessW may write into its command line, so it is given this private heap copy rather
    // than the caller's text.
    LPWSTR GetMutable() { return reinterpret_cast<LPWSTR>(_buffer); }
    uint16_t* _buffer;
};
}  // namespace

uint32_t GetModuleFileNameUtf8(HMODULE module, char* buffer, uint32_t capacity) {
    WCHAR name[260];
    // 260 units is the fixed limit; a result of 260 means the name was cut, which is reported by
    // returning the whole capacity.
    DWORD n = GetModuleFileNameW(module, name, 260);
    if (n == 0) return 0;
    if (n >= 260) return capacity;
    const uint16_t* wide = reinterpret_cast<const uint16_t*>(name);
    if (buffer == nullptr) return uint32_t(Utf8LengthOfUtf16(wide));
    return uint32_t(Utf16ToUtf8(wide, buffer, capacity));
}

uint32_t FormatMessageUtf8(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, char* buffer,
                           uint32_t capacity, va_list* arguments) {
    WCHAR text[1024];
    // The allocate flag is cleared because the text always goes into the local 1024-unit array;
    // with that flag the call would treat the array argument as a place to store a pointer.
    DWORD n = FormatMessageW(flags & ~DWORD(FORMAT_MESSAGE_ALLOCATE_BUFFER), source, message_id, language_id, text,
                             1024, arguments);
    if (n == 0) return 0;
    const uint16_t* wide = reinterpret_cast<const uint16_t*>(text);
    uint64_t length = Utf8LengthOfUtf16(wide);
    if (buffer == nullptr) return uint32_t(length);
    // A text whose UTF-8 length equals the capacity is refused as well, so at least one byte stays
    // spare; a system message with capacity 3 gives 0.
    if (length >= capacity) return 0;
    return uint32_t(Utf16ToUtf8(wide, buffer, capacity));
}

std::string WideStringToUtf8(const std::wstring& text) {
    size_t units = text.size();
    size_t capacity = 4 * units + 4;
    char* buffer = static_cast<char*>(malloc(capacity));
    if (buffer == nullptr) return std::string();
    uint64_t n = Utf16ToUtf8(reinterpret_cast<const uint16_t*>(text.c_str()), buffer, capacity);
    std::string out(buffer, size_t(n));
    free(buffer);
    return out;
}

HMODULE GetModuleHandleUtf8(const char* name) {
    WIDE_COPY wide(name);
    InstallVmImportFallback();
    return zov_vm_GetModuleHandleW(wide.Get());
}

BOOL CreateProcessUtf8(const char* application, const char* command_line, LPSECURITY_ATTRIBUTES process_attributes,
                       LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                       LPVOID environment, const char* current_directory, LPSTARTUPINFOW startup_info,
                       LPPROCESS_INFORMATION process_information) {
    WIDE_COPY app(application), cmd(command_line), dir(current_directory);
    return CreateProcessW(app.Get(), cmd.GetMutable(), process_attributes, thread_attributes, inherit_handles,
                          creation_flags, environment, dir.Get(), startup_info, process_information);
}

HMODULE LoadLibraryExUtf8(const char* file_name, HANDLE file, DWORD flags) {
    WIDE_COPY wide(file_name);
    return LoadLibraryExW(wide.Get(), file, flags);
}

// --- OS services of the portable part.
void GiveUpTimeSlice() { Sleep(0); }

// The process id from the thread's environment block (no system call).
uint32_t GetPid() {
    uint64_t v;
    // Only the low 32 bits of the slot are returned.
    __asm__ volatile("movq %%gs:0x40, %0" : "=r"(v));
    return uint32_t(v);
}

void TerminateCurrentProcess(uint32_t status) {
    // -1 is the current-process pseudo-handle; the endless loop keeps the function from returning
    // should the call come back.
    NtTerminateProcess(reinterpret_cast<HANDLE>(-1), NTSTATUS(status));
    for (;;) {
    }
}

uint64_t GetAllocationGranularity() { return WIN_MEM_INFO::Instance()._allocationGranularity; }

uint64_t GetMappedBytes() { return WIN_MEM_INFO::Instance()._bytesAllocated; }

void* MapAnonymousMemory(void* address, uint64_t size, uint32_t protection, uint32_t flags) {
    // Only anonymous requests are served; a request flagged private alone fails.
    if ((flags & MAP_FLAG_ANONYMOUS) == 0) return MapFailed();
    uint32_t page = ProtectionToPageProtection(protection);
    // PAGE_NOACCESS is accepted only for protection 0, which Allocate reserves without committing;
    // any other value that maps to it, such as 8, lies outside the table and fails.
    if (page == PAGE_NOACCESS && protection != 0) return MapFailed();
    ADDRESS_RANGE range(reinterpret_cast<uint64_t>(address), size);
    // When not fixed, Allocate may choose another base, so the result is read back from the range.
    if (!WIN_MEM_INFO::Instance().Allocate(range, page, (flags & MAP_FLAG_FIXED) != 0)) return MapFailed();
    return reinterpret_cast<void*>(range._base);
}

int UnmapMemory(void* address, uint64_t size) {
    ADDRESS_RANGE range(reinterpret_cast<uint64_t>(address), size);
    // Returns 0 or -1 in the manner of munmap; a range that was already freed gives -1.
    return WIN_MEM_INFO::Instance().Free(range) ? 0 : -1;
}

// --- Locks and the log file.
CRITICAL_SECTION_MUTEX::CRITICAL_SECTION_MUTEX() {
    InstallVmImportFallback();
    // The flag records whether setup succeeded, so the destructor deletes only a section that was
    // set up.
    _initialized = zov_vm_InitializeCriticalSectionAndSpinCount(&_cs, 0) != FALSE;
}

CRITICAL_SECTION_MUTEX::~CRITICAL_SECTION_MUTEX() {
    if (_initialized) zov_vm_DeleteCriticalSection(&_cs);
}

void CRITICAL_SECTION_MUTEX::Lock() { EnterCriticalSection(&_cs); }
bool CRITICAL_SECTION_MUTEX::TryLock() { return TryEnterCriticalSection(&_cs) != 0; }
void CRITICAL_SECTION_MUTEX::Unlock() { LeaveCriticalSection(&_cs); }

void NATIVE_LOG_FILE::Open(const std::string& name, bool append) {
    // The lock makes concurrent first opens open the file once; a later Open while the file is
    // open is ignored. append selects NATIVE_FILE mode 0, which keeps the file and appends;
    // otherwise mode 1 starts it empty.
    _lock.Lock();
    if (!_file.IsOpen()) _file.Open(name, append ? 0 : 1);
    _lock.Unlock();
}

void NATIVE_LOG_FILE::Write(const void* data, uint32_t length) {
    // Takes no lock; offset -1 writes at the end, and nothing happens while the file is closed.
    if (IsOpen()) _file.Write(data, length, -1);
}

void NATIVE_LOG_FILE::WriteAt(const void* data, uint32_t length, int64_t offset) {
    if (IsOpen()) _file.Write(data, length, offset);
}

namespace {
NATIVE_LOG_FILE* g_log_file = nullptr;
// GetLogFile builds the object in this raw static storage with placement new, so no heap block is
// used.
alignas(16) char g_log_file_storage[sizeof(NATIVE_LOG_FILE)];
// Runs with the C runtime's exit routines; the file itself is not closed.
void DestroyLogFile() { g_log_file->~NATIVE_LOG_FILE(); }
}  // namespace

FILE_INTERFACE* GetLogFile() {
    if (g_log_file == nullptr) {
        // Built on the first call, with its destructor registered with atexit; later calls return
        // the same object.
        g_log_file = new (g_log_file_storage) NATIVE_LOG_FILE();
        atexit(DestroyLogFile);
    }
    return g_log_file;
}

}  // namespace LEVEL_BASE
