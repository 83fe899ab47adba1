// Blocks allocated at the end of known call chains and kept (leaked), for
// the stack checks of the bookkeeping: each chain notes the return address
// of every level and prints them with the block, innermost first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define LEVEL extern "C" __declspec(dllexport) __attribute__((noinline))

namespace {
void* g_rets[8];
volatile int g_sink = 0;

void show(const char* chain, void* block, int levels) {
    std::printf("app: %s block %p", chain, block);
    for (int i = 0; i < levels; ++i) std::printf(" %p", g_rets[i]);
    std::printf("\n");
}
}  // namespace

LEVEL void* deepest(size_t n) {
    g_rets[0] = __builtin_return_address(0);
    return malloc(n);
}
LEVEL void* middle(size_t n) {
    g_rets[1] = __builtin_return_address(0);
    void* p = deepest(n);
    g_sink = g_sink + 1;
    return p;
}
LEVEL void* outer(size_t n) {
    g_rets[2] = __builtin_return_address(0);
    void* p = middle(n);
    g_sink = g_sink + 1;
    return p;
}

LEVEL __attribute__((optimize("omit-frame-pointer"))) void* noFrame(size_t n) {
    g_rets[0] = __builtin_return_address(0);
    volatile char pad[64];
    pad[0] = 1;
    return static_cast<char*>(malloc(n + pad[0] * 0));
}
LEVEL void* noFrameCaller(size_t n) {
    g_rets[1] = __builtin_return_address(0);
    void* p = noFrame(n);
    g_sink = g_sink + 1;
    return p;
}

// Code without a frame pointer may keep anything in rbp: here the address of
// a global, no stack address, while malloc runs.
LEVEL __attribute__((optimize("omit-frame-pointer"))) void* otherRbp(size_t n) {
    g_rets[0] = __builtin_return_address(0);
    register uintptr_t junk asm("rbp") = reinterpret_cast<uintptr_t>(&g_sink);
    asm volatile("" : "+r"(junk));
    void* p = malloc(n);
    asm volatile("" : : "r"(junk));
    return p;
}
LEVEL void* otherRbpCaller(size_t n) {
    g_rets[1] = __builtin_return_address(0);
    void* p = otherRbp(n);
    g_sink = g_sink + 1;
    return p;
}

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (int i = 0; i < 2; ++i) show("chain", outer(40 + i), 3);
    show("noframe", noFrameCaller(72), 2);
    show("otherrbp", otherRbpCaller(88), 2);
    std::printf("app: done\n");
    return 0;
}
