// A recording stand-in of zovvm.dll for the loader test: it notes, in order,
// the registration calls it receives and the notes the test DLL sends it, so
// that the test can check what happened when.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string g_events;
BOOL (*g_thread_attach)() = nullptr;
SRWLOCK g_lock = SRWLOCK_INIT;

void Note(const std::string& event) {
    AcquireSRWLockExclusive(&g_lock);
    g_events += event + ";";
    const char* path = getenv("ZOV_FAKEVM_LOG");
    if (path != nullptr) {
        FILE* f = fopen(path, "ab");
        if (f != nullptr) {
            fputs((event + ";").c_str(), f);
            fclose(f);
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
}
}  // namespace

extern "C" {

BOOL fake_RegisterModule(HMODULE module, void (*enable)(), BOOL (*attach)(), BOOL (*detach)(), unsigned char is_vm) {
    Note("register " + std::to_string(int(is_vm)) + (attach && detach ? " callbacks" : " no-callbacks"));
    g_thread_attach = attach;
    // ZOV_FAKEVM_NO_ENABLE: leave the thread notifications to the loader.
    if (enable != nullptr && GetEnvironmentVariableA("ZOV_FAKEVM_NO_ENABLE", nullptr, 0) == 0) enable();
    return TRUE;
}

BOOL fake_UnRegisterModule(HMODULE) {
    Note("unregister");
    return TRUE;
}

HMODULE WINAPI fake_GetModuleHandleW(LPCWSTR name) { return GetModuleHandleW(name); }

BOOL WINAPI fake_InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    Note("critical section " + std::to_string(spin));
    return InitializeCriticalSectionAndSpinCount(cs, spin);
}

void WINAPI fake_DeleteCriticalSection(LPCRITICAL_SECTION cs) { DeleteCriticalSection(cs); }

void FakeVmNote(const char* text) { Note(text); }

const char* FakeVmEvents() { return g_events.c_str(); }

void FakeVmClear() { g_events.clear(); }

// Delivers a thread start to the registered module, as the VM does.
BOOL FakeVmThreadAttach() { return g_thread_attach ? g_thread_attach() : FALSE; }

}  // extern "C"
