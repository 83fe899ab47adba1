/*
 * Keeps the zovvm.dll imports resolvable when that library cannot be loaded, through a delay-load
 * failure hook that a static object's constructor installs. The hook acts only for zovvm.dll. A
 * failed library load is answered with kernel32's handle. A failed lookup of RegisterModule or
 * UnRegisterModule gets a stub that returns FALSE.
 */
#include "zovvm_imports.h"

#include <delayimp.h>

#include <cstring>

namespace LEVEL_BASE {

namespace {
BOOL RegistrationStub() { return FALSE; }

FARPROC WINAPI VmImportFailure(unsigned notify, PDelayLoadInfo info) {
    if (info == nullptr || info->szDll == nullptr || _stricmp(info->szDll, "zovvm.dll") != 0) return nullptr;
    if (notify == dliFailLoadLib) return reinterpret_cast<FARPROC>(GetModuleHandleA("kernel32.dll"));
    if (notify == dliFailGetProc && info->dlp.fImportByName && info->dlp.szProcName != nullptr &&
        (strcmp(info->dlp.szProcName, "RegisterModule") == 0 ||
         strcmp(info->dlp.szProcName, "UnRegisterModule") == 0))
        return reinterpret_cast<FARPROC>(&RegistrationStub);
    return nullptr;
}

struct FALLBACK_INSTALLER {
    FALLBACK_INSTALLER() { InstallVmImportFallback(); }
} g_fallback_installer;
}  // namespace

void InstallVmImportFallback() { __pfnDliFailureHook2 = &VmImportFailure; }

}  // namespace LEVEL_BASE
