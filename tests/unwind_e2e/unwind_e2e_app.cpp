// Known call chains for the unwinder. Every chain ends in a call of
// unwindProbe, which the test tool replaces; each routine of a chain notes
// its own return address, so the tool can print the call sites it expects
// next to the frames it captured. The routines are exported so that the
// tool's symbol cache names them from the export directory.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define EXPORT extern "C" __declspec(dllexport) __attribute__((noinline))
#define NO_FP __attribute__((optimize("omit-frame-pointer")))

namespace {
const int kMaxLevels = 8;
void* g_rets[kMaxLevels];  // innermost first
int g_levels = 0;
volatile int g_sink = 0;

inline void note(void* ret, int level) { g_rets[level] = ret; }
}  // namespace

// Replaced by the tool; the original only checks that it was called.
EXPORT int unwindProbe(int tag, void* const* rets, int count) {
    g_sink += tag + count + (rets != nullptr);
    return tag;
}

// Frame pointers on: main -> fpOuter -> fpMiddle -> fpInner -> probe.
EXPORT int fpInner(int tag) {
    note(__builtin_return_address(0), 0);
    return unwindProbe(tag, g_rets, 3) + 0;
}
EXPORT int fpMiddle(int tag) {
    note(__builtin_return_address(0), 1);
    return fpInner(tag) + 1;
}
EXPORT int fpOuter(int tag) {
    note(__builtin_return_address(0), 2);
    return fpMiddle(tag) + 1;
}

// Frame pointers off.
EXPORT NO_FP int noFpInner(int tag) {
    note(__builtin_return_address(0), 0);
    volatile char pad[40];
    pad[0] = char(tag);
    return unwindProbe(tag, g_rets, 2) + pad[0] * 0;
}
EXPORT NO_FP int noFpOuter(int tag) {
    note(__builtin_return_address(0), 1);
    return noFpInner(tag) + 1;
}

// A leaf routine: no frame of its own, it hands the call on with a jump, so
// the frame above the probe is its caller's call of it.
EXPORT __attribute__((optimize("O2"))) int leafJump(int tag, void* const* rets, int count) {
    return unwindProbe(tag, rets, count);
}
EXPORT int leafCaller(int tag) {
    note(__builtin_return_address(0), 0);
    return leafJump(tag, g_rets, 1) + 1;
}

// A frame that grows with alloca.
EXPORT int allocaInner(int tag, int bytes) {
    note(__builtin_return_address(0), 0);
    char* buffer = static_cast<char*>(alloca(bytes));
    memset(buffer, tag, bytes);
    return unwindProbe(tag, g_rets, 2) + buffer[bytes - 1] * 0;
}
EXPORT int allocaOuter(int tag, int bytes) {
    note(__builtin_return_address(0), 1);
    char* buffer = static_cast<char*>(alloca(bytes));
    buffer[0] = 1;
    return allocaInner(tag, bytes / 2 + 8) + buffer[0] * 0;
}

// A call through a function pointer.
typedef int (*ProbeCaller)(int);
EXPORT int pointerTarget(int tag) {
    note(__builtin_return_address(0), 0);
    return unwindProbe(tag, g_rets, 2) + 1;
}
volatile ProbeCaller g_target = pointerTarget;
EXPORT int pointerCaller(int tag) {
    note(__builtin_return_address(0), 1);
    return g_target(tag) + 1;
}

// Garbage in the frame-pointer chain: the saved frame pointer of this frame
// is overwritten while the probe runs.
EXPORT int garbageFrame(int tag, uintptr_t garbage) {
    note(__builtin_return_address(0), 0);
    void** frame = static_cast<void**>(__builtin_frame_address(0));
    void* saved = frame[0];
    frame[0] = reinterpret_cast<void*>(garbage);
    int r = unwindProbe(tag, g_rets, 0);
    frame[0] = saved;
    return r;
}

// The same call twice from one loop: one stack.
EXPORT int loopCaller(int tag) {
    note(__builtin_return_address(0), 0);
    int r = 0;
    for (int i = 0; i < 2; ++i) r += unwindProbe(tag + i, g_rets, 1);
    return r;
}

extern "C" __declspec(dllexport) int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    int sum = 0;
    sum += fpOuter(1);
    sum += noFpOuter(2);
    sum += leafCaller(3);
    sum += allocaOuter(4, 200);
    sum += pointerCaller(5);
    sum += loopCaller(10);
    // Unreadable, then readable nonsense.
    sum += garbageFrame(20, uintptr_t(0xDEADBEEFDEADBEEFull));
    uintptr_t* junk = static_cast<uintptr_t*>(malloc(4096));
    for (int i = 0; i < 512; ++i) junk[i] = uintptr_t(0x1000) * i + reinterpret_cast<uintptr_t>(junk);
    sum += garbageFrame(21, reinterpret_cast<uintptr_t>(junk + 256));
    free(junk);
    printf("app: done %d\n", sum);
    return 0;
}
