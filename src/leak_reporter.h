// The leak scan (which live blocks the program can still reach) and the
// report context that turns what the tool collected into a report.
#ifndef HNX_LEAK_REPORTER_H
#define HNX_LEAK_REPORTER_H

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "callsite_grouping.h"
#include "shadow_stack.h"

// One live block as the scan sees it.
struct LeakBlockRecord {
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t callSite = 0;
  uint8_t reached = 0;
  uint64_t totalSize = 0;
  uint32_t blockCount = 1;
  uint64_t timeStamp = 0;
  std::map<CTWKCallsiteStackKey, uint32_t> keys;
};

// Block address -> record, ascending.
typedef std::map<uint64_t, LeakBlockRecord*> LeakBlockTable;

typedef void (*LeakPrintCallback)(const char* format, ...);

// The generic mark engine: block table, worklist, the two result sets.
class LeakScanner {
 public:
  static const size_t kBuckets = 8192;

  LeakScanner();
  virtual ~LeakScanner();
  virtual bool isIncremental() const { return false; }
  virtual void onScanDone() {}
  virtual std::map<uint64_t, uint64_t>* getRootRanges() = 0;

  void setPrintCallback(LeakPrintCallback cb) { printCallback_ = cb; }
  void prepare(const LeakBlockTable& table);
  void scanRange(uint64_t start, uint64_t size);
  void scan(const LeakBlockTable& table);
  void collectLeaks(const CTWKCallSiteMap& live, bool alsoReachable);
  void groupByCallSite(CTWKCallSiteMap& target, bool reachable) const;

  typedef std::multimap<uint64_t, LeakBlockRecord*> LeakSet;
  const LeakSet& reachableSet() const { return reachable_; }
  const LeakSet& unreachableSet() const { return unreachable_; }
  uint64_t addressMask() const { return addressMask_; }
  // Bytes read by the scans since construction (statistics, benchmarks).
  uint64_t bytesScanned() const { return bytesScanned_; }

  // One memory region as the system reports it.
  struct Region {
    uint64_t base = 0;
    uint64_t end = 0;      // one past the last byte
    bool readable = false; // committed, accessible, no guard page
  };

 protected:
  // Describes the region that holds addr; false when the query fails.
  virtual bool queryRegion(uint64_t addr, Region& r);
  // True when every byte of [start, start + size) lies in readable regions;
  // regions are queried once per scan and kept.
  bool isReadable(uint64_t start, uint64_t size);
  void forgetRegions() { regions_.clear(); }

 private:
  void file(LeakBlockRecord* r);
  void scanWords(const uint64_t* p, uint64_t n);

  LeakPrintCallback printCallback_ = nullptr;
  uint64_t addressMask_ = ~0ull;
  std::vector<std::vector<LeakBlockRecord*>> buckets_;
  std::deque<LeakBlockRecord*> worklist_;
  LeakSet reachable_;
  LeakSet unreachable_;
  std::map<uint64_t, Region> regions_;  // by end address
  uint64_t bytesScanned_ = 0;
};

// The engine with the root ranges (writable sections of the loaded modules).
class CHNLeakScanner : public LeakScanner {
 public:
  CHNLeakScanner() {}
  ~CHNLeakScanner() override {}
  void addRootRange(uint64_t start, uint64_t size);
  void removeRootRange(uint64_t start);
  std::map<uint64_t, uint64_t>* getRootRanges() override;
  size_t rootRangeCount() const { return rootRanges_.size(); }

 private:
  std::map<uint64_t, uint64_t> rootRanges_;
};

#ifdef _WIN32

class CHNReportWriter;

class CHNReportContext {
 public:
  static CHNReportContext* createInstance();
  static CHNReportContext* instance();
  static void destroyInstance();
  virtual ~CHNReportContext();

  std::string getResultFileName(bool advanceCounter = false);
  bool showFinalReport(std::wostream* stream = nullptr);
  bool checkLeaksAtExit();
  void clearLeakGroups();
  bool analyzeLeaks();
  bool analyzeWithoutReachability();
  bool reportReachable(bool reachable);
  void filterAndAggregateStacks(bool moveExcluded);
  bool reportLeakGroups();
  bool excludeLeak(bool& pathExcluded, StackId stack, bool handleFlag);
  bool reportThreads();
  bool reportDoubleDeallocations();
  static std::string getToolDescription();
  static std::string getToolBanner();

  CHNLeakScanner& scanner() { return scanner_; }
  CHNLeakScanner* getScanner() { return &scanner_; }
  CHNReportWriter* writer() { return writer_; }
  uint32_t processId() const { return static_cast<uint32_t>(processId_); }
  bool leaksReported() const { return leaksReported_; }
  void setLeaksReported() { leaksReported_ = true; }
  // Whether a leak check ran since the collected data were last cleared.
  bool leakCheckRan() const { return leakCheckRan_; }

 private:
  CHNReportContext();
  uint64_t reportedSize(const CTWKCallsiteStackKey& key, const CTWKCallsiteStack& value) const;

  CTWKCallSiteMap reportGroups_;
  CTWKCallSiteMap remainingGroups_;
  uint64_t processId_;
  bool leaksReported_ = false;
  bool leakCheckRan_ = false;
  CHNLeakScanner scanner_;
  CHNReportWriter* writer_ = nullptr;
  std::vector<LeakBlockRecord*> records_;  // of the last leak check
};

// The report's exclusion test of one stack (also used by the handle report).
bool excludeLeak(CHNReportContext* context, bool& pathExcluded, StackId stack, bool handleFlag);
// The handle section of the final report (res_probes.cpp).
bool reportResourceSummary(CHNReportContext* context);

#endif  // _WIN32

#endif
