// Following child processes. A run started with the launcher's
// -follow_execv switch follows the processes the application creates: the
// client reports each new process through slot 108; the VM builds the
// child's record, asks the tool through slot 90 whether and how the child
// runs under the framework, and then starts the child's own VM with the
// tool, the way the launcher starts the first process. A child the tool
// turns down, a 32-bit child (there is no 32-bit VM) and a child whose
// main thread may already be running run natively.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "vm_internal.h"
#include "zovvm/follow_child.h"
#include "zovvm/launch.h"
#include "zovvm/launch_block.h"

namespace zovvm {

namespace {

// The client's record of a child process (fixed layout shared with it):
// each command line is {count, 4 bytes, array of C strings ending in null}.
struct ArgvVector {
  int32_t argc;
  int32_t pad;
  char** argv;
};
struct ChildProcessInfo {
  int32_t id;
  int32_t pad;
  ArgvVector requested;
  ArgvVector zov;
  ArgvVector full;
  uint8_t changed;
};
static_assert(offsetof(ChildProcessInfo, requested) == 8, "requested command line at 8");
static_assert(offsetof(ChildProcessInfo, zov) == 24, "framework command line at 24");
static_assert(offsetof(ChildProcessInfo, full) == 40, "full command line at 40");
static_assert(offsetof(ChildProcessInfo, changed) == 56, "changed flag at 56");

const int kSlotFollowChild = ZOV_CONTRACT::SLOT_FOLLOW_CHILD_DISPATCHER;

// Event codes of slot 108.
const uint32_t kEventCreateProcess = ZOV_CONTRACT::PROCESS_EVENT_CREATE_PROCESS;
const uint32_t kEventCreateUserProcess = ZOV_CONTRACT::PROCESS_EVENT_CREATE_USER_PROCESS;

bool g_follow = false;
void** g_table = nullptr;
// This process's framework command line (up to and including "--").
std::vector<std::string> g_ownFramework;

std::string Utf8(const wchar_t* w, int length = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, length, &s[0], n, nullptr, nullptr);
  if (length < 0 && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
  w.resize(wcslen(w.c_str()));
  return w;
}

// Splits a command line by the C runtime's rules: blanks separate
// arguments; in quotes they do not; 2n backslashes before a quote give n and
// the quote acts, 2n+1 give n and a literal quote; "" inside quotes is one
// quote. The first argument (the program) ends at the first blank outside
// quotes, its backslashes taken as they are.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> out;
  size_t i = 0, n = line.size();
  // The program name.
  {
    std::wstring arg;
    bool quoted = false;
    for (; i < n; ++i) {
      wchar_t c = line[i];
      if (c == L'"') {
        quoted = !quoted;
      } else if (!quoted && (c == L' ' || c == L'\t')) {
        break;
      } else {
        arg += c;
      }
    }
    out.push_back(arg);
  }
  for (;;) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = line[i];
      if (c == L'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == L'\\') ++slashes, ++i;
        if (i < n && line[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == L' ' || c == L'\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

// The command line the application gave the child, read from the child's
// process parameters (they are in place when the creation returns).
bool ReadChildCommandLine(HANDLE process, std::vector<std::string>* out, std::string* why) {
  typedef LONG(NTAPI * QueryFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  QueryFn query = reinterpret_cast<QueryFn>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess"));
  PROCESS_BASIC_INFORMATION info = {};
  if (query == nullptr || query(process, ProcessBasicInformation, &info, sizeof info, nullptr) != 0) {
    *why = "cannot query the process";
    return false;
  }
  uint64_t params = 0;
  SIZE_T got = 0;
  // PEB: ProcessParameters at 0x20; parameters: CommandLine (a counted
  // UTF-16 text: length, maximum, pointer) at 0x70.
  if (!ReadProcessMemory(process, reinterpret_cast<const uint8_t*>(info.PebBaseAddress) + 0x20, &params,
                         sizeof params, &got) ||
      params == 0) {
    *why = "cannot read the process's parameters";
    return false;
  }
  struct {
    uint16_t length;
    uint16_t maximum;
    uint32_t pad;
    uint64_t buffer;
  } text = {};
  if (!ReadProcessMemory(process, reinterpret_cast<const void*>(params + 0x70), &text, sizeof text, &got) ||
      text.buffer == 0) {
    *why = "cannot read the command line";
    return false;
  }
  std::wstring line(text.length / 2, L'\0');
  if (!line.empty() &&
      !ReadProcessMemory(process, reinterpret_cast<const void*>(text.buffer), &line[0], text.length, &got)) {
    *why = "cannot read the command line";
    return false;
  }
  if (!line.empty())
    for (const std::wstring& arg : SplitCommandLine(line)) out->push_back(Utf8(arg.c_str()));
  return true;
}

std::wstring OwnPath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnPath), &self);
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH * 4);
  return std::wstring(path, n);
}

// Queues the child's VM start on its main thread, which has not run yet.
bool StartChildVm(HANDLE process, HANDLE thread, const std::vector<std::string>& args, std::string* why) {
  std::string tool, vmLog;
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "-t" && i + 1 < args.size()) {
      tool = args[i + 1];
      break;
    }
    if (args[i] == "-vmlog" && i + 1 < args.size()) vmLog = args[++i];
  }
  if (tool.empty()) {
    *why = "the framework command line names no tool (-t)";
    return false;
  }
  // Each process of the tree writes a VM log of its own.
  if (!vmLog.empty()) vmLog += "." + std::to_string(GetProcessId(process));
  std::wstring vmPath = OwnPath();
  std::wstring toolPath = Wide(tool);
  size_t estimate = 4096 + (vmPath.size() + toolPath.size()) * 2 + vmLog.size();
  for (const std::string& a : args) estimate += a.size() + 1;
  void* remote = VirtualAllocEx(process, nullptr, estimate, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  if (remote == nullptr) {
    *why = "cannot allocate memory in the child (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  std::vector<uint8_t> block = BuildLaunchBlock(reinterpret_cast<uint64_t>(remote), vmPath, toolPath, vmLog, args);
  const LaunchBlock* h = reinterpret_cast<const LaunchBlock*>(block.data());
  if (block.size() > estimate ||
      !WriteProcessMemory(process, remote, block.data(), block.size(), nullptr)) {
    *why = "cannot write into the child (error " + std::to_string(GetLastError()) + ")";
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return false;
  }
  PAPCFUNC stub = reinterpret_cast<PAPCFUNC>(static_cast<uint8_t*>(remote) + h->stubOffset);
  if (!QueueUserAPC(stub, thread, reinterpret_cast<ULONG_PTR>(remote))) {
    *why = "cannot queue the VM's start in the child (error " + std::to_string(GetLastError()) + ")";
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return false;
  }
  return true;
}

std::vector<std::string> Strings(const ArgvVector& v) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < v.argc && v.argv != nullptr && v.argv[i] != nullptr; ++i) out.push_back(v.argv[i]);
  return out;
}

void FollowNewProcess(HANDLE process, HANDLE thread, bool suspended) {
  DWORD pid = GetProcessId(process);
  std::string who = "child process " + std::to_string(pid);
  BOOL wow = FALSE;
  if (IsWow64Process(process, &wow) && wow) {
    VmLog("FOLLOW", who + " is a 32-bit process; there is no 32-bit VM, it runs natively\n");
    return;
  }
  if (!suspended) {
    // Its main thread may be running already: too late to start a VM.
    VmLog("FOLLOW", who + " was not created suspended; it runs natively\n");
    return;
  }
  std::vector<std::string> requested;
  std::string why;
  if (!ReadChildCommandLine(process, &requested, &why)) {
    VmComplain(who + ": " + why + "; it runs natively");
    return;
  }
  std::vector<char*> requestedArray;
  for (std::string& s : requested) requestedArray.push_back(&s[0]);
  requestedArray.push_back(nullptr);

  ChildProcessInfo info = {};
  info.id = static_cast<int32_t>(pid);
  info.requested.argc = static_cast<int32_t>(requested.size());
  info.requested.argv = requestedArray.data();
  typedef BOOL (*FollowFn)(ChildProcessInfo*, const char**);
  FollowFn ask = g_table != nullptr ? reinterpret_cast<FollowFn>(g_table[kSlotFollowChild]) : nullptr;
  const char* extra = nullptr;
  BOOL follow = ask != nullptr ? ask(&info, &extra) : FALSE;
  std::string exe = requested.empty() ? std::string() : requested[0];
  if (!follow) {
    VmLog("FOLLOW", who + " (" + exe + ") runs natively, as the tool asked\n");
    return;
  }
  // The framework part the tool set, else this process's own.
  std::vector<std::string> args = info.changed ? Strings(info.zov) : g_ownFramework;
  // The strings of info.zov and info.full belong to the tool's runtime;
  // they stay with it.
  if (args.empty() || args.back() != "--") args.push_back("--");
  if (extra != nullptr && *extra != 0) {
    size_t at = 1;
    while (at < args.size() && args[at] != "-t" && args[at] != "--") ++at;
    args.insert(args.begin() + (at < args.size() ? at : args.size()), extra);
  }
  args.insert(args.end(), requested.begin(), requested.end());
  if (!StartChildVm(process, thread, args, &why)) {
    VmComplain(who + " (" + exe + "): " + why + "; it runs natively");
    return;
  }
  std::string line;
  for (const std::string& a : args) line += " " + a;
  VmLog("FOLLOW", who + " starts under the VM:" + line + "\n");
}

}  // namespace

void InitFollowChild(void** table, int argc, char** argv) {
  g_table = table;
  g_ownFramework.clear();
  bool toolSeen = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    g_ownFramework.push_back(a);
    if (a == "--") break;
    if (i == 0) continue;
    if (!toolSeen && a == "-t") toolSeen = true;
    if (!toolSeen && a == kFollowChildSwitch) g_follow = true;
  }
  if (g_follow) VmLog("FOLLOW", "child processes are followed\n");
}

BOOL __cdecl FollowChildWanted() { return g_follow ? TRUE : FALSE; }

BOOL __cdecl ReportProcessEvent(uint32_t code, BOOL, void* a, void* b, void* c) {
  if (!g_follow) return TRUE;
  if (code == kEventCreateUserProcess) {
    HANDLE* process = static_cast<HANDLE*>(a);
    HANDLE* thread = static_cast<HANDLE*>(b);
    const BOOL* suspended = static_cast<const BOOL*>(c);
    if (process == nullptr || thread == nullptr || *process == nullptr || *thread == nullptr) return TRUE;
    FollowNewProcess(*process, *thread, suspended != nullptr && *suspended);
  } else if (code == kEventCreateProcess) {
    VmLog("FOLLOW", "a process created without its first thread is not followed; it runs natively\n");
  }
  return TRUE;
}

}  // namespace zovvm
