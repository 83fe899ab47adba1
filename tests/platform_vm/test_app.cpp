// The application of the launcher tests: prints its arguments, makes the
// number of malloc calls given as its first argument and exits with the
// status given as its second.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  printf("app: argc=%d", argc);
  for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
  printf("\n");
  int n = argc > 1 ? atoi(argv[1]) : 0;
  for (int i = 0; i < n; ++i) {
    void* volatile p = malloc(16 + i);
    free(p);
  }
  fflush(stdout);
  return argc > 2 ? atoi(argv[2]) : 0;
}
