// The application of the launcher tests: prints its arguments, makes the
// number of malloc calls given as its first argument and exits with the
// status given as its second; with a third argument "load" it loads
// version.dll once it runs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  printf("app: argc=%d", argc);
  for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
  printf("\n");
  int n = argc > 1 ? atoi(argv[1]) : 0;
  for (int i = 0; i < n; ++i) {
    void* volatile p = malloc(16 + i);
    free(p);
  }
  if (argc > 3 && strcmp(argv[3], "load") == 0 && LoadLibraryA("version.dll") == nullptr) {
    printf("app: version.dll not loaded\n");
  }
  fflush(stdout);
  return argc > 2 ? atoi(argv[2]) : 0;
}
