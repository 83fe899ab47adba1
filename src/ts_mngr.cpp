// The tool's clock and its table of the application's threads.
#include "ts_mngr.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "cl_parser.h"
#include "probes_prof.h"
#include "res_probes.h"
#include "tool_utils.h"
#include "tool_log.h"
#include "zov_client.h"

namespace {

// Ticks of the time-stamp counter read when the timer is first created; elapsed() subtracts it, so
// every time stored in the thread table counts from that first call.
uint64_t g_timerStart = 0;
CHNTimer* g_timer = nullptr;
// Created by instance() and cleared by destroyThreadManager(); existing() returns it without
// creating it, so it is null before the first instance() and after teardown.
CHNThreadManager* g_threadManager = nullptr;

bool verbose() { return CHNCmdLineParser::instance()->isVerbose(); }

// The first call creates the timer, which fixes the zero point for every later time.
uint64_t now() { return CHNTimer::instance()->elapsed(); }

// Wide text to the C runtime's multibyte form in a 4096-byte buffer, at most
// 1024 bytes of it kept; false when it cannot be converted.
bool narrowName(const wchar_t* wide, std::string* out) {
  if (wide == nullptr) return false;
  char buffer[4096];
  // wcstombs converts at most 1024 bytes and does not add a terminator when it stops at that
  // limit, so the length n, not a terminator, marks the end. It returns (size_t)-1 when a
  // character has no multibyte form.
  size_t n = wcstombs(buffer, wide, 1024);
  if (n == static_cast<size_t>(-1)) return false;
  if (n > 1024) n = 1024;
  out->assign(buffer, n);
  return true;
}

}  // namespace

// ================================================================ timer

CHNTimer* CHNTimer::instance() {
  if (g_timer == nullptr) {
    readTimeStampCounter(&g_timerStart);
    g_timer = new CHNTimer();
  }
  return g_timer;
}

uint64_t CHNTimer::elapsed() const {
  uint64_t t;
  readTimeStampCounter(&t);
  return t - g_timerStart;
}

// ======================================================= thread manager

CHNThreadManager::CHNThreadManager() { mainTid = GetCurrentThreadId(); }

CHNThreadManager::~CHNThreadManager() {
  for (auto& entry : threads) delete entry.second;
  threads.clear();
}

CHNThreadManager* CHNThreadManager::instance() {
  // The pointer is checked again under the client lock, so two first callers create only one
  // manager.
  if (g_threadManager == nullptr) {
    ZOV_LockClient();
    if (g_threadManager == nullptr) {
      g_threadManager = new CHNThreadManager();
      // The thread that first calls instance() becomes mainTid and gets its birth record at once.
      g_threadManager->registerThreadEvent(1, g_threadManager->mainTid);
    }
    ZOV_UnlockClient();
  }
  return g_threadManager;
}

CHNThreadManager* CHNThreadManager::existing() { return g_threadManager; }

// Callers hold the client lock. A new record starts with all times 0 and all stacks 0xFFFFFFFF,
// and the map owns it until teardown.
ThreadRecord* CHNThreadManager::findOrAdd(uint32_t tid, bool* created) {
  auto it = threads.find(tid);
  if (it != threads.end()) {
    *created = false;
    return it->second;
  }
  ThreadRecord* r = new ThreadRecord();
  r->tid = tid;
  threads[tid] = r;
  *created = true;
  return r;
}

void CHNThreadManager::registerThreadEvent(int32_t type, uint32_t tid) {
  if (tid == 0) tid = GetCurrentThreadId();
  // Events of the pipe thread never enter the table. Events that arrive before registerPipeThread
  // are recorded.
  if (tid == pipeTid) return;
  // For example, type 3 counts as a birth and type 2 as a death.
  bool birth = type == 1 || type == 3;
  if (verbose()) {
    CHNLogger::instance()->print(birth ? "registerThreadEvent: set birth for %u" : "registerThreadEvent: set death for %u",
                                 tid);
  }
  ZOV_LockClient();
  bool created;
  ThreadRecord* r = findOrAdd(tid, &created);
  if (birth) {
    // Only the first birth is stamped, but every birth event still increments runningThreads. When
    // a death was already recorded, it is stamped again so that death is not earlier than birth.
    if (r->birth == 0) {
      r->birth = now();
      if (r->death != 0) {
        if (verbose()) CHNLogger::instance()->print("Error: thread birth after death: tid=%u", tid);
        r->death = now();
      }
    }
    ++runningThreads;
  } else {
    if (r->death == 0) {
      // A death without a birth first gets a birth of now, which keeps birth no later than death.
      // Each death stamps only once, and the counter stops at 0.
      if (r->birth == 0) {
        if (verbose()) CHNLogger::instance()->print("Error: thread death before birth: tid=%u", tid);
        r->birth = now();
      }
      r->death = now();
    }
    if (runningThreads > 0) --runningThreads;
  }
  ZOV_UnlockClient();
}

void CHNThreadManager::setThreadStack(uint32_t tid, uint32_t stack, uint32_t kind, uint32_t creator) {
  if (verbose()) {
    const char* format = kind == 0   ? "setThreadStack: set birth stack id=%u for %u"
                         : kind == 1 ? "setThreadStack: set death stack id=%u for %u"
                                     : "setThreadStack: set start stack id=%u for %u";
    CHNLogger::instance()->print(format, stack, tid);
  }
  ZOV_LockClient();
  bool created;
  ThreadRecord* r = findOrAdd(tid, &created);
  if (creator != 0) r->creator = creator;
  // A new record counts as running. For kind 1 (death) the increment is taken back at once, so the
  // count ends unchanged.
  if (created) {
    ++runningThreads;
    if (kind == 0) {
      r->birthStack = stack;
      r->birth = now();
    } else if (kind == 1) {
      r->deathStack = stack;
      r->death = now();
      if (verbose()) CHNLogger::instance()->print("Error: thread death before birth: tid=%u", tid);
      if (runningThreads > 0) --runningThreads;
    } else {
      r->startStack = stack;
      r->start = now();
    }
  } else {
    // On an existing record the birth time is kept when it is set. A death or start always
    // overwrites its stack and time, and each death decrements runningThreads.
    if (kind == 0) {
      r->birthStack = stack;
      if (r->birth == 0) r->birth = now();
      if (verbose()) CHNLogger::instance()->print("Error: thread death before birth: tid=%u", tid);
    } else if (kind == 1) {
      r->deathStack = stack;
      r->death = now();
      if (runningThreads > 0) --runningThreads;
    } else {
      r->startStack = stack;
      r->start = now();
    }
  }
  ZOV_UnlockClient();
}

bool CHNThreadManager::knowsThread(uint32_t tid) {
  ZOV_LockClient();
  bool known = threads.count(tid) != 0;
  ZOV_UnlockClient();
  return known;
}

uint32_t CHNThreadManager::getStartStack(uint32_t tid) {
  ZOV_LockClient();
  auto it = threads.find(tid);
  // 0xFFFFFFFF covers both an unknown thread and a known thread without a start stack.
  uint32_t stack = it != threads.end() ? it->second->startStack : 0xFFFFFFFFu;
  ZOV_UnlockClient();
  return stack;
}

void CHNThreadManager::setThreadName(uint32_t tid, const char* name) {
  if (name == nullptr) return;
  if (verbose()) CHNLogger::instance()->print("setThreadName: set thread name=%s for %u", name, tid);
  storeThreadName(tid, name);
}

void CHNThreadManager::setThreadNameW(uint32_t tid, const wchar_t* name) {
  if (name == nullptr) return;
  if (verbose()) CHNLogger::instance()->print("setThreadName: set thread name=%S for %u", name, tid);
  std::string narrow;
  // A null or unconvertible name stores nothing; the failure is logged only when verbose.
  if (narrowName(name, &narrow)) {
    storeThreadName(tid, narrow);
  } else if (verbose()) {
    CHNLogger::instance()->print("CHNThreadManager::setThreadNameW: failed to convert string - %S", name);
  }
}

void CHNThreadManager::storeThreadName(uint32_t tid, const std::string& name) {
  ZOV_LockClient();
  bool created;
  ThreadRecord* r = findOrAdd(tid, &created);
  // A name for a thread not seen before creates its record, counted as born now and running.
  if (created) {
    r->birth = now();
    ++runningThreads;
  }
  r->name = name;
  ZOV_UnlockClient();
}

void CHNThreadManager::registerPipeThread(uint32_t tid) {
  if (verbose()) CHNLogger::instance()->print("Register pipe thread: tid=%u", tid);
  // Written without the client lock. registerThreadEvent reads it before taking that lock.
  pipeTid = tid;
}

void CHNThreadManager::stampThreadEnds() {
  ZOV_LockClient();
  // Every record still open gets the same end time t.
  uint64_t t = now();
  for (auto& entry : threads) {
    if (entry.second->death == 0) entry.second->death = t;
  }
  auto it = threads.find(mainTid);
  // The main thread is stamped again with a later time, even when its death was already recorded.
  if (it != threads.end()) it->second->death = now();
  ZOV_UnlockClient();
}

void CHNThreadManager::getThreadsByBirth(std::map<uint64_t, ThreadRecord*>& out) {
  ZOV_LockClient();
  // out is not cleared first. Records that have no birth share key 0, so only one of them is kept.
  for (auto& entry : threads) out[entry.second->birth] = entry.second;
  ZOV_UnlockClient();
}

namespace {

// The system's text for an error code (empty when it has none).
std::string systemMessage(DWORD code) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // text, hence the cast of &text and the LocalFree below.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Loading the helper maps more images, whose callbacks ask again.
bool g_helperLoading = false;

}  // namespace

// Called by the helper for every window destroyed in the process, on the
// thread that destroys it.
void windowDestroyed(uint64_t window) {
  // Under the loader lock the release is queued and the client lock is not taken. Queued releases
  // run at the next call made outside that lock, before that call's own window is released.
  if (loaderLockHeld()) {
    deferWork([](const DeferredWork& w) { releaseHandle(w.v[0], 22); }, DeferredWork{{window, 0, 0, 0}, 0, 0, nullptr});
    return;
  }
  ZOV_LockClient();
  runDeferredWork();
  releaseHandle(window, 22);
  ZOV_UnlockClient();
}

void CHNThreadManager::loadHelper() {
  // Returns at once when the helper is hooked, when a module is already held (even one lacking its
  // entry points), or while a load is in progress.
  if (helperLoaded || helperModule != nullptr || g_helperLoading) return;
  CHNCmdLineParser* config = CHNCmdLineParser::instance();
  if (config == nullptr || !config->checkWindowHandles()) return;
  g_helperLoading = true;
  std::string dir;
  // Without the framework folder only the bare name is passed, so LoadLibraryA searches its usual
  // paths.
  if (!getFrameworkDir(dir)) dir.clear();
  std::string path = dir + getHelperDllName();
  HMODULE module = LoadLibraryA(path.c_str());
  typedef void (*SetCallbackFn)(void (*)(uint64_t));
  typedef void (*SetHookFn)(void*);
  SetCallbackFn setCallback = nullptr;
  SetHookFn setHook = nullptr;
  if (module == nullptr) {
    // Not there (yet): tried again at the next image load.
    CHNLogger::instance()->print("Load hnxhelper library failed: %s", systemMessage(GetLastError()).c_str());
    g_helperLoading = false;
    return;
  }
  // Loaded: whatever it holds, it is not loaded again. The module stays
  // referenced once, and is released at the end.
  helperModule = module;
  // Both entry points are looked up by their decorated C++ export names. The callback is set
  // before the hook is installed, and helperLoaded is set only when both are found.
  if ((setCallback = reinterpret_cast<SetCallbackFn>(GetProcAddress(module, "?setWinCallback@@YAXP6AX_K@Z@Z"))) ==
      nullptr) {
    CHNLogger::instance()->print("Get setWinCallback failed: %s", systemMessage(GetLastError()).c_str());
  } else if ((setHook = reinterpret_cast<SetHookFn>(GetProcAddress(module, "?setWinHook@@YAXPEAX@Z"))) == nullptr) {
    CHNLogger::instance()->print("Get setWinHook failed: %s", systemMessage(GetLastError()).c_str());
  } else {
    setCallback(&windowDestroyed);
    setHook(module);
    helperLoaded = true;
    CHNLogger::instance()->print("Window-destroy helper loaded: %s", path.c_str());
  }
  g_helperLoading = false;
}

void destroyThreadManager() {
  CHNThreadManager* m = g_threadManager;
  if (m == nullptr) return;
  // The records are freed and the map cleared here, so the destructor finds an empty map. The
  // pointer is cleared before the delete, so existing() returns null from then on.
  for (auto& entry : m->threads) delete entry.second;
  m->threads.clear();
  if (m->helperModule != nullptr) FreeLibrary(static_cast<HMODULE>(m->helperModule));
  m->helperModule = nullptr;
  m->runningThreads = 0;
  g_threadManager = nullptr;
  delete m;
}

// Joined to the framework folder, with its trailing backslash, in loadHelper.
const char* getHelperDllName() { return "hnxhelper.dll"; }
