// Helper for the wrapper test: exits with the status given, or crashes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "crash") == 0) {
        volatile int *p = nullptr;
        *p = 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "echo") == 0) {
        std::printf("echo:%s\n", argc > 2 ? argv[2] : "");
        return 0;
    }
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
