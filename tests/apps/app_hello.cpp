// Allocates and frees; leaks nothing of its own.
#include <cstdio>
#include <cstdlib>
int main(int argc, char** argv) {
  void* p = std::malloc(100);
  std::free(p);
  std::printf("hello %d\n", argc);
  return 3;
}
