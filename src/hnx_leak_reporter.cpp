// The collection controller and its control pipe.
#include "hnx_leak_reporter.h"

#include <cstring>

#ifdef _WIN32
#include <cstdlib>
#include <new>
#include <vector>

#include <windows.h>
#include <psapi.h>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "leak_reporter.h"
#include "status_log.h"
#include "tool_log.h"
#include "ts_mngr.h"
#include "zov_client.h"
#endif

namespace {
const struct {
  const char* text;
  CHNPipeCommand command;
} kCommands[] = {{"resume", kPipeResume}, {"pause", kPipePause}, {"stop", kPipeStop}};
}  // namespace

CHNPipeCommand parsePipeCommand(const unsigned char* buffer, size_t bytesRead) {
  if (!buffer) return kPipeNone;
  for (const auto& c : kCommands) {
    size_t n = std::strlen(c.text);
    if (bytesRead < n || std::memcmp(buffer, c.text, n) != 0) continue;
    // The command's zero byte, when the client sent it, must follow the text;
    // a client that sent the bare text alone is understood as well.
    if (bytesRead == n || buffer[n] == 0) return c.command;
  }
  return kPipeNone;
}

size_t CHNPipeCommandStream::feed(const unsigned char* bytes, size_t count, CHNPipeCommand* out,
                                  size_t maxOut) {
  size_t found = 0;
  if (!bytes) return 0;
  auto emit = [&](const char* text, size_t n) {
    for (const auto& c : kCommands)
      if (std::strlen(c.text) == n && std::memcmp(c.text, text, n) == 0) {
        if (found < maxOut) out[found++] = c.command;
        return true;
      }
    return false;
  };
  auto couldStart = [](const char* text, size_t n) {
    for (const auto& c : kCommands)
      if (n <= std::strlen(c.text) && std::memcmp(c.text, text, n) == 0) return true;
    return false;
  };
  bool skipping = false;  // inside text that is no command, up to its zero byte
  for (size_t i = 0; i < count; ++i) {
    unsigned char b = bytes[i];
    if (b == 0) {
      if (!skipping) emit(pending_, pendingLength_);
      skipping = false;
      pendingLength_ = 0;
      continue;
    }
    if (skipping) continue;
    pending_[pendingLength_++] = static_cast<char>(b);
    if (!couldStart(pending_, pendingLength_)) {
      skipping = true;
      pendingLength_ = 0;
    }
  }
  // A command text that ends the read without its zero byte stands as it is;
  // a shorter start of one waits for the next read. Text that is no command
  // ends with the read: the next read starts afresh.
  if (pendingLength_ > 0 && emit(pending_, pendingLength_)) pendingLength_ = 0;
  return found;
}

bool memoryRatioLow(uint64_t pagefileUsage, uint64_t limit, uint64_t* ratio) {
  uint64_t perMille = limit / 1000;
  uint64_t r = perMille ? (pagefileUsage / 100) / perMille : 0;
  if (ratio) *ratio = r;
  return r > 8;
}

std::string controllerPipeName(uint32_t processId) {
  return "\\\\.\\pipe\\hnx_controller_" + std::to_string(processId);
}

#ifdef _WIN32

namespace {

CHNController* g_controller = nullptr;

void logLine(const char* text) { CHNLogger::instance()->write(text); }

// A security descriptor whose only entry gives the current user full access
// to the pipe; nobody else may open it.
struct OwnerOnlySecurity {
  SECURITY_ATTRIBUTES sa{};
  SECURITY_DESCRIPTOR sd{};
  std::vector<unsigned char> tokenUser;
  std::vector<unsigned char> acl;
  bool ok = false;

  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    if (len == 0) {
      CloseHandle(token);
      return;
    }
    tokenUser.resize(len);
    BOOL got = GetTokenInformation(token, TokenUser, tokenUser.data(), len, &len);
    CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl.resize(aclSize);
    PACL pacl = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(pacl, aclSize, ACL_REVISION)) return;
    if (!AddAccessAllowedAce(pacl, ACL_REVISION, GENERIC_ALL, sid)) return;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return;
    if (!SetSecurityDescriptorDacl(&sd, TRUE, pacl, FALSE)) return;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    ok = true;
  }
};

void runCommand(CHNPipeCommand c) {
  CHNController* ctl = CHNController::instance();
  if (!ctl) return;
  switch (c) {
    case kPipeResume: ctl->resume(); break;
    case kPipePause: ctl->pause(); break;
    case kPipeStop: ctl->stop(); break;
    default: break;
  }
}

bool verbose() { return CHNCmdLineParser::instance() && CHNCmdLineParser::instance()->isVerbose(); }

}  // namespace

unsigned long __stdcall pipeServerThread(void*) {
  std::string name = controllerPipeName(GetCurrentProcessId());
  OwnerOnlySecurity security;
  if (!security.ok) {
    // Without a descriptor that admits only this user the pipe would take the
    // default one; it is not created at all.
    CHNLogger::instance()->print("ERROR: CreateNamedPipe failed with error %d",
                                 static_cast<int>(GetLastError()));
    return 0;
  }
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  HANDLE pipe = CreateNamedPipeA(name.c_str(), openMode, pipeMode | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 0, 0, 1000, &security.sa);
  if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Systems that predate the remote-client flag refuse it; their pipes are
    // local-only anyway when the descriptor admits only this user.
    pipe = CreateNamedPipeA(name.c_str(), openMode, pipeMode, 1, 0, 0, 1000, &security.sa);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    CHNLogger::instance()->print("ERROR: CreateNamedPipe failed with error %d",
                                 static_cast<int>(GetLastError()));
    return 0;
  }
  const char* failure = nullptr;
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      failure = "ERROR: ConnectNamedPipe failed with error %d";
      break;
    }
    unsigned char buffer[128];
    std::memset(buffer, 0, sizeof buffer);
    CHNPipeCommandStream stream;
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      if (got == 0) continue;
      // Two quick writes may arrive in one read: every command runs, in order.
      CHNPipeCommand commands[sizeof buffer];
      size_t n = stream.feed(buffer, got, commands, sizeof buffer);
      for (size_t i = 0; i < n; ++i) runCommand(commands[i]);
    }
    if (!DisconnectNamedPipe(pipe)) {
      failure = "ERROR: DisconnectNamedPipe failed with error %d";
      break;
    }
  }
  CHNLogger::instance()->print(failure, static_cast<int>(GetLastError()));
  CloseHandle(pipe);
  return 0;
}

CHNController* CHNController::instance() {
  if (!g_controller) g_controller = new (std::nothrow) CHNController();
  return g_controller;
}

CHNController::CHNController() {
  running_ = true;
  memoryLimit_ = 0;
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, pipeServerThread, nullptr, 0, &tid);
  if (t) {
    CHNThreadManager::instance()->registerPipeThread(tid);
    CloseHandle(t);
  } else {
    logLine("ERROR: Failed to create thread to serve pipe");
  }
}

namespace {
void clearCollected() {
  if (CHNAllocationHandler* h = CHNAllocationHandler::instance()) h->clearAllocations();
  if (CHNReportContext* c = CHNReportContext::instance()) c->clearLeakGroups();
}
}  // namespace

void CHNController::pause() {
  ZOV_LockClient();
  running_ = false;
  CHNReportContext* ctx = CHNReportContext::instance();
  if (ctx) ctx->checkLeaksAtExit();
  CHNCmdLineParser* c = CHNCmdLineParser::instance();
  if (c && !c->isAnalysisDisabled())
    if (CHNStatusLog* s = CHNStatusLog::instance())
      s->analysisCompleted(c->getApplicationPath().c_str());
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h && h->hasOutstanding()) {
    h->resolveNewStacks();
    if (ctx) {
      ctx->showFinalReport(nullptr);
      pauseReportStands_ = true;
    }
  }
  clearCollected();
  ZOV_UnlockClient();
}

void CHNController::resume() {
  // The flag is tested and set under the lock: of two quick resumes only the
  // first starts a period and writes its status message.
  ZOV_LockClient();
  if (running_) {
    ZOV_UnlockClient();
    return;
  }
  clearCollected();
  running_ = true;
  ZOV_UnlockClient();
  CHNReportContext* ctx = CHNReportContext::instance();
  CHNCmdLineParser* c = CHNCmdLineParser::instance();
  if (CHNStatusLog* s = CHNStatusLog::instance())
    s->analysisStarted(ctx ? ctx->getResultFileName(false).c_str() : "",
                       c ? c->getApplicationPath().c_str() : "",
                       ctx ? ctx->processId() : GetCurrentProcessId());
}

void CHNController::stop() {
  ZOV_LockClient();
  running_ = false;
  if (CHNReportContext* ctx = CHNReportContext::instance()) ctx->checkLeaksAtExit();
  std::exit(-1);
}

void CHNController::finish(bool clear) {
  CHNCmdLineParser* c = CHNCmdLineParser::instance();
  bool analysisOff = !c || c->isAnalysisDisabled();
  if (!analysisOff)
    if (CHNStatusLog* s = CHNStatusLog::instance())
      s->analysisCompleted(c->getApplicationPath().c_str());
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  // The final report is written also when nothing is outstanding, so that the
  // result file created at start-up becomes a complete report saying so;
  // but a report that a pause wrote is not replaced by an empty one (the
  // program ended while paused, or collected nothing after its resume).
  bool outstanding = h && h->hasOutstanding();
  bool keepPauseReport = !outstanding && pauseReportStands_;
  if (keepPauseReport) {
    CHNLogger::instance()->write("Nothing collected since the last pause: its report is kept as the final one");
  } else if (outstanding || !analysisOff) {
    if (h) h->resolveNewStacks();
    if (CHNReportContext* ctx = CHNReportContext::instance()) ctx->showFinalReport(nullptr);
  }
  if (clear) clearCollected();
}

bool CHNController::isMemoryLow() {
  if (memoryLimit_ == 0) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    uint64_t span = reinterpret_cast<uint64_t>(si.lpMaximumApplicationAddress) -
                    reinterpret_cast<uint64_t>(si.lpMinimumApplicationAddress);
    uint64_t phys = 0;
    bool have = false;
    // Called with the client lock held: no library load here, which would
    // need the loader lock that an allocating thread may hold.
    MEMORYSTATUSEX msx;
    std::memset(&msx, 0, sizeof msx);
    msx.dwLength = sizeof msx;
    if (GlobalMemoryStatusEx(&msx)) {
      phys = msx.ullTotalPhys;
      have = true;
    }
    if (!have) {
      MEMORYSTATUS ms;
      std::memset(&ms, 0, sizeof ms);
      ms.dwLength = sizeof ms;
      GlobalMemoryStatus(&ms);
      phys = ms.dwTotalPhys;
    }
    uint64_t scaled = static_cast<uint64_t>(static_cast<double>(phys) * 1.2);
    memoryLimit_ = span < scaled ? span : scaled;
  }
  PROCESS_MEMORY_COUNTERS pmc;
  std::memset(&pmc, 0, sizeof pmc);
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  uint64_t ratio = 0;
  bool low = memoryRatioLow(pmc.PagefileUsage, memoryLimit_, &ratio);
  if (verbose())
    CHNLogger::instance()->print("== Memory consumption ratio: %u", static_cast<unsigned>(ratio));
  return low;
}

#endif  // _WIN32
