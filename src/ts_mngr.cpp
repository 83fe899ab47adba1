// The tool's clock and thread table.
#include "ts_mngr.h"

namespace {
uint64_t g_timerStart = 0;
CHNTimer* g_timer = nullptr;
CHNThreadManager* g_threadManager = nullptr;
}  // namespace

CHNTimer* CHNTimer::instance() {
  if (g_timer == nullptr) {
    readTimeStampCounter(&g_timerStart);
    g_timer = new CHNTimer();
  }
  return g_timer;
}
uint64_t CHNTimer::elapsed() const {
  uint64_t now;
  readTimeStampCounter(&now);
  return now - g_timerStart;
}

CHNThreadManager::CHNThreadManager() {}
CHNThreadManager::~CHNThreadManager() {}
CHNThreadManager* CHNThreadManager::instance() {
  if (g_threadManager == nullptr) g_threadManager = new CHNThreadManager();
  return g_threadManager;
}
CHNThreadManager* CHNThreadManager::existing() { return g_threadManager; }
void CHNThreadManager::registerThreadEvent(int32_t, uint32_t) {}
void CHNThreadManager::setThreadStack(uint32_t, uint32_t, uint32_t, uint32_t) {}
void CHNThreadManager::setThreadName(uint32_t, const char*) {}
void CHNThreadManager::setThreadNameW(uint32_t, const wchar_t*) {}
void CHNThreadManager::storeThreadName(uint32_t, const std::string&) {}
void CHNThreadManager::registerPipeThread(uint32_t tid) { pipeTid = tid; }
void CHNThreadManager::stampThreadEnds() {}
void CHNThreadManager::getThreadsByBirth(std::map<uint64_t, ThreadRecord*>&) {}
void CHNThreadManager::loadHelper() {}
ThreadRecord* CHNThreadManager::findOrAdd(uint32_t, bool*) { return nullptr; }
void destroyThreadManager() {
  delete g_threadManager;
  g_threadManager = nullptr;
}
const char* getHelperDllName() { return "hnxhelper.dll"; }
