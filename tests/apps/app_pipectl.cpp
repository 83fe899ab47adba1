// Sends one command to a checked process's control pipe:
//   pipectl <pid> <command>     the command text and its zero byte
//   pipectl <pid> <a>+<b>       two commands, each with its zero byte, in
//                               one write
//   pipectl <pid> --junk        128 bytes without a zero byte
//   pipectl <pid> --acl         prints the pipe's access list: "aces <n>
//                               user-only <0|1>" (1: one entry, allowing the
//                               current user)
// Exit status 0 when the bytes were written, 1 when the pipe could not be
// opened, 2 on bad arguments.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string name = std::string("\\\\.\\pipe\\hnx_controller_") + argv[1];
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 200 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileA(name.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeA(name.c_str(), 1000);
      else Sleep(50);
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("cannot open %s: %lu\n", name.c_str(), GetLastError());
    return 1;
  }
  if (std::strcmp(argv[2], "--acl") == 0) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &dacl, nullptr, &sd);
    CloseHandle(h);
    if (rc != ERROR_SUCCESS || !dacl) {
      std::printf("no access list (%lu)\n", rc);
      return 1;
    }
    HANDLE token = nullptr;
    unsigned char user[256];
    DWORD len = 0;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    bool userOnly = false;
    if (token && GetTokenInformation(token, TokenUser, user, sizeof user, &len) &&
        dacl->AceCount == 1) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      if (GetAce(dacl, 0, reinterpret_cast<void**>(&ace)) &&
          ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
        userOnly = EqualSid(reinterpret_cast<PSID>(&ace->SidStart),
                            reinterpret_cast<TOKEN_USER*>(user)->User.Sid) != 0;
    }
    std::printf("aces %u user-only %d\n", dacl->AceCount, userOnly ? 1 : 0);
    LocalFree(sd);
    return 0;
  }
  char buf[128];
  DWORD len;
  if (std::strcmp(argv[2], "--junk") == 0) {
    std::memset(buf, 'p', sizeof buf);
    std::memcpy(buf, "stop", 4);
    len = sizeof buf;
  } else {
    // "a+b": both commands, each with its zero byte, in one write.
    len = static_cast<DWORD>(std::strlen(argv[2]) + 1);
    if (len > sizeof buf) return 2;
    std::memcpy(buf, argv[2], len);
    for (DWORD i = 0; i < len; ++i)
      if (buf[i] == '+') buf[i] = 0;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(h, buf, len, &written, nullptr);
  FlushFileBuffers(h);
  CloseHandle(h);
  return ok && written == len ? 0 : 1;
}
