// zov.exe: starts an application with the VM and a tool.
//
//   zov.exe [-vmlog <file>] [-follow_execv] -t <tool.dll> [tool switches] -- <application> [arguments]
//
// With -follow_execv the VM follows the processes the application creates:
// the tool decides for each whether it runs under the VM with the tool.
//
// The application is created suspended; an APC queued to its main thread
// loads zovvm.dll (from this program's folder) and calls ZovVmStart, which
// runs the tool's main before the application's entry point. The launcher
// waits for the application and exits with its exit status.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zovvm/follow_child.h"
#include "zovvm/launch.h"
#include "zovvm/launch_block.h"

namespace {

const int kUsageError = zovvm::kVmStartFailure;

[[noreturn]] void Die(const std::wstring& text) {
  fwprintf(stderr, L"zov: %ls\n", text.c_str());
  fflush(stderr);
  ExitProcess(kUsageError);
}

// A mistake on the command line: the one line says what and how it goes.
[[noreturn]] void DieUsage(const std::wstring& text) {
  Die(text + L" (usage: zov.exe [-vmlog <file>] [-follow_execv] -t <tool.dll> [tool switches] -- "
             L"<application> [arguments])");
}

std::string Utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  return s;
}

// The system's text of an error; its "%1" stands for the file concerned.
std::wstring ErrorText(DWORD code, const std::wstring& file = std::wstring()) {
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring s = buf != nullptr ? buf : L"";
  if (buf != nullptr) LocalFree(buf);
  for (wchar_t& c : s) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  while (!s.empty() && (s.back() == L' ' || s.back() == L'.')) s.pop_back();
  // Inserts other than the file's are dropped.
  for (size_t at = s.find(L'%'); at != std::wstring::npos; at = s.find(L'%', at)) {
    if (at + 1 < s.size() && s[at + 1] >= L'2' && s[at + 1] <= L'9') {
      s.erase(at, 2);
    } else {
      ++at;
    }
  }
  const std::wstring what = file.empty() ? L"the file" : file;
  for (size_t at = s.find(L"%1"); at != std::wstring::npos; at = s.find(L"%1", at + what.size())) {
    s.replace(at, 2, what);
  }
  return L"error " + std::to_wstring(code) + (s.empty() ? L"" : L": " + s);
}

std::wstring FullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, &out[0], nullptr);
  out.resize(n);
  return out;
}

std::wstring OwnFolder() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
  std::wstring s(buf, n);
  size_t slash = s.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : s.substr(0, slash);
}

// The application as CreateProcess would find it: with ".exe" added when it
// has no extension, through the search path.
bool FindApplication(const std::wstring& name, std::wstring* out) {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", sizeof buf / sizeof buf[0], buf, nullptr);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return false;
  DWORD attrs = GetFileAttributesW(buf);
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  *out = buf;
  return true;
}

// Quotes one argument so that the C runtime's parser gives it back as it is.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += c;
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Checks, without running any of its code, that the tool loads as a
// library and exports main.
void CheckTool(const std::wstring& tool) {
  DWORD attrs = GetFileAttributesW(tool.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    Die(L"tool not found: " + tool);
  }
  HMODULE m = LoadLibraryExW(tool.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (m == nullptr) Die(L"cannot load the tool " + tool + L" (" + ErrorText(GetLastError(), tool) + L")");
  bool hasMain = GetProcAddress(m, "main") != nullptr;
  FreeLibrary(m);
  if (!hasMain) Die(L"the tool " + tool + L" exports no main");
}

// Checks that a part of the VM beside the launcher is there, loads as a
// library and has its entry.
void CheckVmPart(const std::wstring& path, const char* entry) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    Die(L"a part of the VM is missing: " + path);
  }
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (m == nullptr) {
    Die(L"cannot load the VM part " + path + L" (" + ErrorText(GetLastError(), path) + L")");
  }
  bool hasEntry = GetProcAddress(m, entry) != nullptr;
  FreeLibrary(m);
  if (!hasEntry) {
    Die(L"the VM part " + path + L" is no VM library (it exports no " +
        std::wstring(entry, entry + strlen(entry)) + L")");
  }
}

void MakeInheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring tool, vmLog;
  int toolAt = -1, appAt = -1;
  const std::wstring followSwitch(zovvm::kFollowChildSwitch,
                                  zovvm::kFollowChildSwitch + strlen(zovvm::kFollowChildSwitch));
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (toolAt < 0 && a == L"-vmlog") {
      if (i + 1 >= argc) DieUsage(L"-vmlog needs a file name");
      vmLog = FullPath(argv[++i]);
    } else if (toolAt < 0 && a == followSwitch) {
      // Passed on in the tool's command line, where the VM finds it.
    } else if (toolAt < 0 && a == L"-t") {
      if (i + 1 >= argc) DieUsage(L"-t needs the tool's file name");
      toolAt = ++i;
      tool = argv[i];
    } else if (toolAt >= 0 && a == L"--") {
      appAt = i + 1;
      break;
    } else if (toolAt < 0 && a == L"--") {
      break;
    } else if (toolAt < 0) {
      DieUsage(L"unknown option " + a);
    }
  }
  if (toolAt < 0) DieUsage(L"no tool given (-t <tool.dll>)");
  if (appAt < 0 || appAt >= argc) DieUsage(L"no application given (-- <application>)");

  tool = FullPath(tool);
  CheckTool(tool);
  std::wstring app;
  if (!FindApplication(argv[appAt], &app)) Die(std::wstring(L"application not found: ") + argv[appAt]);
  std::wstring vmPath = OwnFolder() + L"\\zovvm.dll";
  CheckVmPart(vmPath, "ZovVmStart");
  CheckVmPart(OwnFolder() + L"\\zovvm_core.dll", "ZovVmCoreServices");

  // The tool's main sees the whole command line, with the tool's full path.
  std::vector<std::string> toolArgs;
  for (int i = 0; i < argc; ++i) toolArgs.push_back(Utf8(i == toolAt ? tool : argv[i]));

  std::wstring commandLine = Quote(argv[appAt]);
  for (int i = appAt + 1; i < argc; ++i) commandLine += L" " + Quote(argv[i]);

  MakeInheritable(STD_INPUT_HANDLE);
  MakeInheritable(STD_OUTPUT_HANDLE);
  MakeInheritable(STD_ERROR_HANDLE);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(L'\0');
  // Under Wine a process that dies in the system's own start-up, before
  // any of the program runs, makes the creation fail with an internal
  // error; on a loaded machine that happens now and then. Nothing was
  // started, so the creation is tried again.
  bool created = false;
  for (int attempt = 1;; ++attempt) {
    created = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                             &si, &pi) != FALSE;
    if (created || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) break;
    Sleep(100);
  }
  if (!created) Die(L"cannot start " + app + L" (" + ErrorText(GetLastError(), app) + L")");

  auto abandon = [&](const std::wstring& what) {
    DWORD code = GetLastError();
    TerminateProcess(pi.hProcess, kUsageError);
    Die(what + L" (" + ErrorText(code) + L")");
  };
  size_t estimate = 4096 + (vmPath.size() + tool.size()) * 2 + vmLog.size();
  for (const std::string& a : toolArgs) estimate += a.size() + 1;
  void* remote = VirtualAllocEx(pi.hProcess, nullptr, estimate, MEM_RESERVE | MEM_COMMIT,
                                PAGE_EXECUTE_READWRITE);
  if (remote == nullptr) abandon(L"cannot allocate memory in the application");
  std::vector<uint8_t> block =
      zovvm::BuildLaunchBlock(reinterpret_cast<uint64_t>(remote), vmPath, tool, Utf8(vmLog), toolArgs);
  if (block.size() > estimate) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    abandon(L"launch block too large");
  }
  if (!WriteProcessMemory(pi.hProcess, remote, block.data(), block.size(), nullptr)) {
    abandon(L"cannot write into the application");
  }
  const zovvm::LaunchBlock* h = reinterpret_cast<const zovvm::LaunchBlock*>(block.data());
  PAPCFUNC stub = reinterpret_cast<PAPCFUNC>(static_cast<uint8_t*>(remote) + h->stubOffset);
  if (!QueueUserAPC(stub, pi.hThread, reinterpret_cast<ULONG_PTR>(remote))) {
    abandon(L"cannot queue the VM's start in the application");
  }
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    abandon(L"cannot resume the main thread of " + app);
  }
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
    abandon(L"cannot wait for " + app);
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(pi.hProcess, &status)) {
    Die(L"cannot read the exit status of " + app + L" (" + ErrorText(GetLastError()) + L")");
  }
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}
