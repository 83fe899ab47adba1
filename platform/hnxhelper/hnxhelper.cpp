// The window-destroy helper. The tool gives it a callback (setWinCallback)
// and then its own module handle (setWinHook), with which it hooks the
// messages sent to the windows of each thread of this process: the threads
// that run at that moment, and each thread that starts later (hooked by
// itself as it attaches). No other process is hooked, so the helper is
// mapped into no other process. Each window destroyed in this process is
// reported to the callback when it receives its last message, on the thread
// that destroys it.
//
// The exports carry the decorated names the tool looks up.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

typedef void (*WindowCallback)(uint64_t window);

std::atomic<WindowCallback> g_callback{nullptr};

// WM_NCDESTROY is the last message of every window destroyed, also of the
// children that go with their parent (for which no computer-based training
// notification is made).
LRESULT CALLBACK callWndProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const CWPSTRUCT* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (message != nullptr && message->message == WM_NCDESTROY) {
      WindowCallback callback = g_callback.load();
      if (callback != nullptr) callback(reinterpret_cast<uint64_t>(message->hwnd));
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The hook of each thread hooked and still running, by thread id; a thread
// removes its own as it ends, the rest go with the library.
SRWLOCK g_hooksLock = SRWLOCK_INIT;
std::vector<std::pair<DWORD, HHOOK>> g_hooks;
std::atomic<HMODULE> g_module{nullptr};

void hookThread(DWORD threadId) {
  HMODULE module = g_module.load();
  if (module == nullptr) return;
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, callWndProc, module, threadId);
  if (hook == nullptr) return;
  AcquireSRWLockExclusive(&g_hooksLock);
  g_hooks.emplace_back(threadId, hook);
  ReleaseSRWLockExclusive(&g_hooksLock);
}

void unhookThread(DWORD threadId) {
  AcquireSRWLockExclusive(&g_hooksLock);
  for (size_t i = 0; i < g_hooks.size(); ++i) {
    if (g_hooks[i].first != threadId) continue;
    UnhookWindowsHookEx(g_hooks[i].second);
    g_hooks[i] = g_hooks.back();
    g_hooks.pop_back();
    break;
  }
  ReleaseSRWLockExclusive(&g_hooksLock);
}

void hookRunningThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) hookThread(entry.th32ThreadID);
  CloseHandle(snapshot);
}

void unhookAll() {
  g_module.store(nullptr);
  AcquireSRWLockExclusive(&g_hooksLock);
  for (const auto& h : g_hooks) UnhookWindowsHookEx(h.second);
  g_hooks.clear();
  ReleaseSRWLockExclusive(&g_hooksLock);
}

}  // namespace

// Exported under their decorated names by hnxhelper.def.
extern "C" void setWinCallback(WindowCallback callback);
extern "C" void setWinHook(void* module);

void setWinCallback(WindowCallback callback) { g_callback.store(callback); }

// A second call keeps the hooks already set.
void setWinHook(void* module) {
  HMODULE expected = nullptr;
  if (!g_module.compare_exchange_strong(expected, static_cast<HMODULE>(module))) return;
  hookRunningThreads();
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_ATTACH) hookThread(GetCurrentThreadId());
  if (reason == DLL_THREAD_DETACH) unhookThread(GetCurrentThreadId());
  if (reason == DLL_PROCESS_DETACH) {
    g_callback.store(nullptr);
    unhookAll();
  }
  return TRUE;
}
