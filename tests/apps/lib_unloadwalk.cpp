// A library that lends the program a stack: unload_walk.exe runs a routine
// on unloadwalk_stack (memory of this image) and unloads the library.
#include <windows.h>

extern "C" {
__declspec(dllexport) __attribute__((aligned(4096))) char unloadwalk_stack[256 * 1024];
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
