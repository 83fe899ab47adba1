// The program of the capture benchmark: a chain of 20 calls that ends in
// benchProbe, which the benchmark's tool replaces and times.
#include <cstdio>

namespace {
volatile int g_sink = 0;
}

// Long enough to take a probe.
extern "C" __declspec(dllexport) __attribute__((noinline)) int benchProbe(int level) {
    g_sink = g_sink + level;
    g_sink = g_sink * 3;
    return level + g_sink * 0;
}

namespace {
__attribute__((noinline)) int chain(int level) {
    if (level == 0) return benchProbe(level);
    int r = chain(level - 1);
    g_sink = g_sink + r;
    return r + 1;
}
}  // namespace

int main() {
    std::printf("chain %d\n", chain(20));
    return 0;
}
