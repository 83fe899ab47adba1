// The entry routine of a client library DLL: it starts the C runtime (which
// builds every global of the library) and then registers the library with
// the VM library, which from then on reports thread starts and ends to the
// runtime. At unload the library unregisters before its globals are
// destroyed; at process end it does not unregister.
#include <windows.h>

#include "os_services_windows.h"
#include "zovvm_imports.h"

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

namespace {
volatile LONG g_attached = 0;
volatile bool g_thread_callbacks_enabled = false;
HMODULE g_own_module = nullptr;
}  // namespace

extern "C" {

// Called by the VM library: thread notifications now come from the VM.
void CrtEnableThreadCallbacks() { g_thread_callbacks_enabled = true; }

// Whether the VM has taken over the thread notifications.
BOOL CrtThreadCallbacksEnabled() { return g_thread_callbacks_enabled ? TRUE : FALSE; }

BOOL CrtThreadAttach() { return DllMainCRTStartup(g_own_module, DLL_THREAD_ATTACH, nullptr) ? TRUE : FALSE; }

BOOL CrtThreadDetach() { return DllMainCRTStartup(g_own_module, DLL_THREAD_DETACH, nullptr) ? TRUE : FALSE; }

BOOL WINAPI ModuleEntryPoint(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (g_attached != 0) return TRUE;
        g_attached = 1;
    }
    if ((reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) && g_thread_callbacks_enabled) return TRUE;
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        LEVEL_BASE::InstallVmImportFallback();
        zov_vm_UnRegisterModule(module);
    }
    if (!DllMainCRTStartup(module, reason, reserved)) return FALSE;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    g_own_module = module;
    g_thread_callbacks_enabled = false;
    HMODULE vm = LEVEL_BASE::GetModuleHandleUtf8("zovvm.dll");
    LEVEL_BASE::InstallVmImportFallback();
    zov_vm_RegisterModule(module, &CrtEnableThreadCallbacks, &CrtThreadAttach, &CrtThreadDetach,
                          module == vm ? 1 : 0);
    return TRUE;
}

}  // extern "C"
