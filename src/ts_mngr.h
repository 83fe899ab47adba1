// The tool's clock and its table of the application's threads.
#ifndef HNX_TS_MNGR_H
#define HNX_TS_MNGR_H

#include <cstdint>
#include <map>
#include <string>

#include "cpuinfo.h"

// The clock: time-stamp-counter ticks since the timer's creation.
class CHNTimer {
 public:
  virtual ~CHNTimer() {}
  static CHNTimer* instance();
  uint64_t elapsed() const;
};

struct ThreadRecord {
  uint32_t tid = 0;
  uint32_t creator = 0;
  uint64_t birth = 0;
  uint64_t death = 0;
  uint64_t start = 0;
  uint32_t birthStack = 0xFFFFFFFFu;
  uint32_t deathStack = 0xFFFFFFFFu;
  uint32_t startStack = 0xFFFFFFFFu;
  std::string name;
};

class CHNThreadManager {
 public:
  static CHNThreadManager* instance();
  // The singleton when it exists, without creating it.
  static CHNThreadManager* existing();

  // type 1 or 3: birth; any other: death. tid 0 is the calling thread.
  void registerThreadEvent(int32_t type, uint32_t tid);
  // kind 0 birth, 1 death, any other start; creator 0 when not seen.
  void setThreadStack(uint32_t tid, uint32_t stack, uint32_t kind, uint32_t creator);
  void setThreadName(uint32_t tid, const char* name);
  void setThreadNameW(uint32_t tid, const wchar_t* name);
  void storeThreadName(uint32_t tid, const std::string& name);
  void registerPipeThread(uint32_t tid);
  uint32_t getPipeThreadId() const { return pipeTid; }
  void stampThreadEnds();
  // True when the table holds a record of the thread.
  bool knowsThread(uint32_t tid);
  // The thread's start stack; 0xFFFFFFFF when none was recorded.
  uint32_t getStartStack(uint32_t tid);
  // Ascending birth time; records of equal birth keep the highest tid.
  void getThreadsByBirth(std::map<uint64_t, ThreadRecord*>& out);
  // Loads the window-destroy helper when window handles are checked. A
  // library that cannot be loaded is logged and tried again at the next
  // image load; one that loads is never loaded again, also when it lacks
  // an entry point (logged).
  void loadHelper();

  // Walked by compaction and the internal-table dump with the client lock held.
  std::map<uint32_t, ThreadRecord*>& getThreads() { return threads; }
  uint32_t getMainThreadId() const { return mainTid; }

  bool helperLoaded = false;
  uint32_t mainTid = 0;
  volatile uint32_t pipeTid = 0;
  std::map<uint32_t, ThreadRecord*> threads;
  void* helperModule = nullptr;
  uint32_t runningThreads = 0;

 private:
  CHNThreadManager();
  ~CHNThreadManager();
  ThreadRecord* findOrAdd(uint32_t tid, bool* created);
  friend void destroyThreadManager();
};

void destroyThreadManager();
const char* getHelperDllName();
// The helper's callback: releases a destroyed window from the windows map.
void windowDestroyed(uint64_t window);

#endif
