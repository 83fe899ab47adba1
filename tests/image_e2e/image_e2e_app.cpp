// Loads the library named on its command line twice and frees it twice,
// printing a line before and after each step; the library's module is
// mapped by the first load and unmapped by the second free only.
#include <windows.h>

#include <cstdio>

namespace {

void Say(const char* text) {
  printf("app: %s\n", text);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Say("usage: image_e2e_app <library>");
    return 2;
  }
  Say("load 1");
  HMODULE first = LoadLibraryA(argv[1]);
  Say("load 2");
  HMODULE second = LoadLibraryA(argv[1]);
  if (first == nullptr || second != first) {
    Say("library not loaded");
    return 3;
  }
  FARPROC answer = GetProcAddress(first, "ImageE2eAnswer");
  printf("app: ImageE2eAnswer at +%llu gives %d\n",
         static_cast<unsigned long long>(reinterpret_cast<char*>(answer) -
                                         reinterpret_cast<char*>(first)),
         reinterpret_cast<int (*)(int)>(answer)(7));
  fflush(stdout);
  Say("free 1");
  FreeLibrary(first);
  Say("free 2");
  FreeLibrary(first);
  Say("done");
  return 0;
}
