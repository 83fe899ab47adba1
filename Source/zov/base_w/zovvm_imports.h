// The functions imported from the VM library zovvm.dll (see
// zovvm_imports.def): the module registration and the Windows-named
// functions the VM supplies in place of the system's.
#ifndef ZOV_BASE_W_ZOVVM_IMPORTS_H
#define ZOV_BASE_W_ZOVVM_IMPORTS_H

#include <windows.h>

extern "C" {
typedef void (*ZOV_ENABLE_THREAD_CALLBACKS_FN)();
typedef BOOL (*ZOV_THREAD_CALLBACK_FN)();

__declspec(dllimport) BOOL zov_vm_RegisterModule(HMODULE module, ZOV_ENABLE_THREAD_CALLBACKS_FN enable,
                                                 ZOV_THREAD_CALLBACK_FN attach, ZOV_THREAD_CALLBACK_FN detach,
                                                 unsigned char is_vm);
__declspec(dllimport) BOOL zov_vm_UnRegisterModule(HMODULE module);
__declspec(dllimport) HMODULE WINAPI zov_vm_GetModuleHandleW(LPCWSTR name);
__declspec(dllimport) BOOL WINAPI zov_vm_InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin);
__declspec(dllimport) void WINAPI zov_vm_DeleteCriticalSection(LPCRITICAL_SECTION cs);
}


namespace LEVEL_BASE {
// Outside the VM (a unit test, a program that links the library directly)
// zovvm.dll is absent: the imports then fall back to kernel32's functions of
// the same name, and the module registration does nothing. Called before
// each first use of an import.
void InstallVmImportFallback();
}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_W_ZOVVM_IMPORTS_H
