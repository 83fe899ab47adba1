// A client library DLL built like the tool: zov_base, its heap routing and
// its entry routine. The loader test checks its version section, its ordinal
// exports, its registration with zovvm.dll and where its heap requests go.
#include <windows.h>

#include <string>
#include <vector>

#include "message.h"
#include "os_services.h"
#include "sc_allocator.h"
#include "util.h"
#include "version.h"

using LEVEL_BASE::SIZE_CLASS_ALLOCATOR;

namespace {
// Tells the VM library (when it listens) that the globals are destroyed.
struct GLOBAL_WITNESS {
    ~GLOBAL_WITNESS() {
        HMODULE vm = GetModuleHandleA("zovvm.dll");
        auto note = vm ? reinterpret_cast<void (*)(const char*)>(GetProcAddress(vm, "FakeVmNote")) : nullptr;
        if (note != nullptr) note("globals destroyed");
    }
} g_witness;

struct alignas(64) WIDE {
    char bytes[64];
};

// Keeps the compiler from leaving out an allocation whose block is unused.
void* volatile g_sink;

uint64_t Client() { return SIZE_CLASS_ALLOCATOR::Instance()->ClientBytes(); }
}  // namespace

LONG g_process_attaches = 0;
LONG g_thread_attaches = 0;

extern "C" {

// Called by the C runtime's start routine for each notification it runs.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) InterlockedIncrement(&g_process_attaches);
    if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&g_thread_attaches);
    return TRUE;
}

__declspec(dllexport) LONG BaseDllProcessAttaches() { return g_process_attaches; }
__declspec(dllexport) LONG BaseDllThreadAttaches() { return g_thread_attaches; }

// Bit i set when heap path i reached the private allocator (its client byte
// count grew by the block's size).
__declspec(dllexport) unsigned BaseDllHeapCheck() {
    unsigned bits = 0;
    uint64_t before = Client();
    int* i = new int(5);
    g_sink = i;
    if (Client() == before + 8) bits |= 1u << 0;
    delete i;

    before = Client();
    {
        std::string s(100, 'x');
        if (Client() == before + 104) bits |= 1u << 1;
    }
    before = Client();
    void* m = malloc(10);
    g_sink = m;
    if (Client() == before + 16 && _msize(m) == 16) bits |= 1u << 2;
    free(m);

    before = Client();
    void* c = calloc(3, 5);
    g_sink = c;
    if (Client() == before + 16) bits |= 1u << 3;
    free(c);

    before = Client();
    void* r = realloc(nullptr, 40);
    g_sink = r;
    if (Client() == before + 40) bits |= 1u << 4;
    free(r);

    before = Client();
    char* d = _strdup("abc");
    g_sink = d;
    if (Client() == before + 8) bits |= 1u << 5;
    free(d);

    before = Client();
    WIDE* w = new WIDE();
    g_sink = w;
    if (Client() > before && reinterpret_cast<uintptr_t>(w) % 64 == 0) bits |= 1u << 6;
    delete w;

    before = Client();
    {
        std::vector<int> v(1000);
        if (Client() == before + 4096) bits |= 1u << 7;
    }
    if (Client() == before) bits |= 1u << 8;
    return bits;
}

__declspec(dllexport) void BaseDllLog(const char* path) {
    LEVEL_BASE::MESSAGE_TYPE::RegisterLogFile(path, false);
    LEVEL_BASE::MessageTypeLog.Message("from the client dll\n", true, 0);
}

}  // extern "C"
