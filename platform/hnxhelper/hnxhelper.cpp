// The window-destroy helper. The tool gives it a callback (setWinCallback)
// and then its own module handle (setWinHook), with which it hooks the
// messages sent to the windows of every thread of the desktop; each window
// destroyed in this process is reported to the callback when it receives its
// last message, on the thread that destroys it. In any other process the hook may be mapped into,
// no callback was given and nothing is reported.
//
// The exports carry the decorated names the tool looks up.
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

typedef void (*WindowCallback)(uint64_t window);

std::atomic<WindowCallback> g_callback{nullptr};
std::atomic<HHOOK> g_hook{nullptr};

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

}  // namespace

// Exported under their decorated names by hnxhelper.def.
extern "C" void setWinCallback(WindowCallback callback);
extern "C" void setWinHook(void* module);

void setWinCallback(WindowCallback callback) { g_callback.store(callback); }

// A second call keeps the hook already set.
void setWinHook(void* module) {
  if (g_hook.load() != nullptr) return;
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, callWndProc, static_cast<HINSTANCE>(module), 0);
  HHOOK expected = nullptr;
  if (hook != nullptr && !g_hook.compare_exchange_strong(expected, hook)) UnhookWindowsHookEx(hook);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    g_callback.store(nullptr);
    HHOOK hook = g_hook.exchange(nullptr);
    if (hook != nullptr) UnhookWindowsHookEx(hook);
  }
  return TRUE;
}
