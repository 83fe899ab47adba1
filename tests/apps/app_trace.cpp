// Allocations whose sizes and call site are known, for the trace dumps.
//   trace sites            ten mallocs of 1000..1009 bytes and a calloc of
//                          3 x 8 from traceSite; prints the site's range
//   trace many <n>         n malloc/free pairs of 4099 bytes
//   trace module <dll>     loads and unloads the library
//   trace stale <dir> [-t] starts "trace sites" suspended, leaves stale
//                          dumps named after the child's id in dir (the
//                          trace file names when -t is given, else the
//                          report's base name), resumes it and returns its
//                          exit status
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

__attribute__((noinline)) void* traceSite(size_t size) { return std::malloc(size); }
__attribute__((noinline)) void* traceSiteCalloc() { return std::calloc(3, 8); }
__attribute__((noinline)) void traceSiteEnd() {}

static int sites() {
  void* kept[11];
  for (int i = 0; i < 10; ++i) kept[i] = traceSite(1000 + i);
  kept[10] = traceSiteCalloc();
  std::printf("site %llx %llx\n", (unsigned long long)(uintptr_t)&traceSite,
              (unsigned long long)(uintptr_t)&traceSiteEnd);
  for (void* p : kept) std::free(p);
  return 0;
}

static int many(int n) {
  for (int i = 0; i < n; ++i) {
    void* p = std::malloc(4099);
    std::free(p);
  }
  std::printf("many %d\n", n);
  return 0;
}

static int module(const char* dll) {
  HMODULE m = LoadLibraryA(dll);
  if (m == nullptr) {
    std::printf("cannot load %s\n", dll);
    return 1;
  }
  FreeLibrary(m);
  std::printf("module unloaded\n");
  return 0;
}

static void touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fputs("stale", f);
    std::fclose(f);
  }
}

static int stale(const char* dir) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" sites";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(self, &cmd[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start the child (%lu)\n", GetLastError());
    return 1;
  }
  std::string base = std::string(dir) + "\\trace_" + std::to_string(pi.dwProcessId);
  touch(base + ".hno");
  touch(base + ".hnm");
  std::printf("child %lu\n", pi.dwProcessId);
  std::fflush(stdout);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "sites") == 0) return sites();
  if (argc >= 3 && std::strcmp(argv[1], "many") == 0) return many(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "module") == 0) return module(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "stale") == 0) return stale(argv[2]);
  std::printf("usage: trace sites | many <n> | module <dll> | stale <dir>\n");
  return 2;
}
