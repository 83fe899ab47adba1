// The parent of a process tree: starts treekid.exe and treeother.exe from
// its own folder, one after the other, prints their exit statuses and leaks
// a block of 333 bytes; exit status 7.
//   tree                  the two children
//   tree <program>...     these programs instead (full paths)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static void* g_leak;

static DWORD runChild(const std::string& folder, const char* name) {
  std::string path = folder.empty() ? std::string(name) : folder + name;
  std::string cmd = "\"" + path + "\" from-parent";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(path.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start %s (%lu)\n", name, GetLastError());
    return 1000;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

int main(int argc, char** argv) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string folder(self);
  folder.erase(folder.find_last_of('\\') + 1);
  g_leak = std::malloc(333);
  g_leak = nullptr;
  std::printf("parent starts\n");
  std::fflush(stdout);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) std::printf("parent: %s %lu\n", argv[i], runChild("", argv[i]));
    return 7;
  }
  DWORD a = runChild(folder, "treekid.exe");
  DWORD b = runChild(folder, "treeother.exe");
  std::printf("parent: treekid %lu treeother %lu\n", a, b);
  return 7;
}
