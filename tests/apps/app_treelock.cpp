// Holds the first 10 bytes of a lock file locked while a child runs.
//   treelock <lock file> <program>   prints the child's exit status; 9
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: treelock <lock file> <program>\n");
    return 2;
  }
  // OPEN_ALWAYS creates the lock file if it is missing; the share flags still let other processes
  // open it while the range is locked.
  HANDLE lock = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // LockFile does not wait: if another process holds any of bytes 0..9, it fails and the program
  // returns 1.
  if (lock == INVALID_HANDLE_VALUE || !LockFile(lock, 0, 0, 10, 0)) {
    std::printf("cannot lock %s (%lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::string cmd = std::string("\"") + argv[2] + "\" locked";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(argv[2], &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start %s (%lu)\n", argv[2], GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Unlocking only after the wait keeps the range locked for the child's whole run; the program
  // returns 9 whatever the child's status.
  UnlockFile(lock, 0, 0, 10, 0);
  CloseHandle(lock);
  std::printf("treelock: child %lu\n", code);
  return 9;
}
