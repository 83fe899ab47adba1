// The leak scan and the report context with its analysis passes.
#include "leak_reporter.h"

#include "report_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

// ================================================================ scan ====

LeakScanner::LeakScanner() : buckets_(kBuckets) {}

LeakScanner::~LeakScanner() {}

// Files a record under bits 3 to 15 of its address, so 0x12345678 goes to bucket 0x5678 >> 3 =
// 0xACF. When the bucket cannot grow, the record stays out of every bucket. The scan then never
// finds it and never sorts it into the reachable or unreachable set, which is why the report is
// incomplete.
void LeakScanner::file(LeakBlockRecord* r) {
  std::vector<LeakBlockRecord*>& b = buckets_[(r->address & 0xFFFF) >> 3];
  try {
    b.push_back(r);
  } catch (const std::bad_alloc&) {
    if (printCallback_)
      printCallback_("An out of memory condition occurred while we were constructing leak "
                     "report.  The report will be incomplete.\n");
  }
}

// Throws away everything from the last scan before filing this table's records. Each record's
// reached flag is cleared here, so a block reached in an earlier scan starts out unreached.
void LeakScanner::prepare(const LeakBlockTable& table) {
  for (std::vector<LeakBlockRecord*>& b : buckets_) b.clear();
  // addressMask_ ends up holding the bits that no record address has set, so a word with any of
  // them cannot be a record address. With records at 0x1000 and 0x2008 the mask is ~0x3008: the
  // word 0x1008 passes and is looked up, while 0x4000 is rejected at once. With an empty table the
  // mask stays all ones, so every nonzero word is rejected.
  addressMask_ = ~0ull;
  reachable_.clear();
  unreachable_.clear();
  worklist_.clear();
  forgetRegions();
  for (const auto& e : table) {
    LeakBlockRecord* r = e.second;
    r->reached = 0;
    addressMask_ &= ~r->address;
    file(r);
  }
}

// Describes the region VirtualQuery reports for addr. The region counts as readable when it is
// committed, has neither guard nor no-access set, and has one of the readable protections. Fails
// when the query fails or when the region does not reach past addr.
bool LeakScanner::queryRegion(uint64_t addr, Region& r) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<const void*>(addr), &mbi, sizeof mbi) != sizeof mbi)
    return false;
  r.base = reinterpret_cast<uint64_t>(mbi.BaseAddress);
  r.end = r.base + mbi.RegionSize;
  const DWORD readableProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                    PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                                    PAGE_EXECUTE_WRITECOPY;
  r.readable = mbi.State == MEM_COMMIT && (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0 &&
               (mbi.Protect & readableProtections) != 0;
  return r.end > addr;
#else
  // Without the query, isReadable passes only ranges already held in regions_.
  return false;  // native builds know no memory map; tests describe their own
#endif
}

// Succeeds only when every byte of [start, start + size) lies in readable regions; a range whose
// end wraps past 2^64 fails. regions_ is keyed by region end, so upper_bound finds the one region
// that could hold at. A miss asks the system and caches the answer. For start 0x1000, size 0x3000
// and readable regions [0, 0x2000) and [0x2000, 0x5000), the loop takes two steps and returns
// true.
bool LeakScanner::isReadable(uint64_t start, uint64_t size) {
  uint64_t end = start + size;
  if (end < start) return false;
  uint64_t at = start;
  while (at < end) {
    auto it = regions_.upper_bound(at);  // first region ending after at
    if (it == regions_.end() || it->second.base > at) {
      Region r;
      if (!queryRegion(at, r) || r.base > at || r.end <= at) return false;
      it = regions_.emplace(r.end, r).first;
    }
    if (!it->second.readable) return false;
    at = it->second.end;
  }
  return true;
}

// Treats each word as a candidate pointer. Only a word equal to a block's start address marks that
// block, so a pointer into the middle of a block does not reach it. A block enters the worklist
// once, when its reached flag is first set.
void LeakScanner::scanWords(const uint64_t* p, uint64_t n) {
  const uint64_t mask = addressMask_;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t w = p[i];
    if (w == 0 || (w & mask) != 0) continue;
    std::vector<LeakBlockRecord*>& b = buckets_[(w & 0xFFFF) >> 3];
    // Buckets of up to 8 records are searched with a linear pass.
    if (b.size() <= 8) {
      for (LeakBlockRecord* r : b) {
        if (r->address == w && !r->reached) {
          r->reached = 1;
          worklist_.push_back(r);
        }
      }
      continue;
    }
    // A crowded bucket (blocks on page boundaries share address bits 3 to
    // 15): its records were filed in ascending address order, so search it.
    auto it = std::lower_bound(b.begin(), b.end(), w,
                               [](const LeakBlockRecord* r, uint64_t a) { return r->address < a; });
    if (it != b.end() && (*it)->address == w && !(*it)->reached) {
      (*it)->reached = 1;
      worklist_.push_back(*it);
    }
  }
}

// Scans only whole words: a size of 20 gives 2 words, so the last 4 bytes are not read. When any
// part of the whole-word range is unreadable, none of it is scanned.
void LeakScanner::scanRange(uint64_t start, uint64_t size) {
  uint64_t words = size >> 3;
  if (words == 0) return;
  if (!isReadable(start, words * 8)) return;
  bytesScanned_ += words * 8;
  if ((start & 7) == 0) {
    scanWords(reinterpret_cast<const uint64_t*>(start), words);
    return;
  }
  // Unaligned range: copy a chunk at a time.
  uint64_t buf[512];
  const unsigned char* src = reinterpret_cast<const unsigned char*>(start);
  while (words > 0) {
    uint64_t n = std::min<uint64_t>(words, 512);
    std::memcpy(buf, src, n * 8);
    scanWords(buf, n);
    src += n * 8;
    words -= n;
  }
}

// Reachability runs in two phases: the root ranges first, then the bytes of each reached block,
// until no new block turns up.
void LeakScanner::scan(const LeakBlockTable& table) {
  prepare(table);
  std::map<uint64_t, uint64_t>* roots = getRootRanges();
  // A null copy (allocation failure) means no roots: nothing is reached, and every block lands in
  // the unreachable set.
  if (roots) {
    for (const auto& r : *roots) scanRange(r.first, r.second);
    delete roots;
  }
  // Blocks are scanned in the order they were reached. r is a copy of the pointer, so appends made
  // by scanRange while it runs leave it intact. The entry is removed only after its block has been
  // scanned.
  while (!worklist_.empty()) {
    LeakBlockRecord* r = worklist_.front();
    scanRange(r->address, r->size);
    worklist_.pop_front();
  }
  // Each filed record goes into exactly one of the two sets, keyed by its call site.
  for (const std::vector<LeakBlockRecord*>& b : buckets_)
    for (LeakBlockRecord* r : b)
      (r->reached ? reachable_ : unreachable_).emplace(r->callSite, r);
  // The cached region descriptions are dropped, so the next scan queries the memory map afresh.
  forgetRegions();
  onScanDone();
}

// Keeps only the leaks whose call site still appears in live. For each kept record, the keys are
// trimmed to those that live still holds for that site; when the key counts already match, the
// keys are left alone. The reachable set is thinned only when alsoReachable is true.
void LeakScanner::collectLeaks(const CTWKCallSiteMap& live, bool alsoReachable) {
  auto thin = [&](LeakSet& set) {
    for (auto it = set.begin(); it != set.end();) {
      auto site = live.find(it->first);
      if (site == live.end()) {
        it = set.erase(it);
        continue;
      }
      LeakBlockRecord* r = it->second;
      if (r->keys.size() != site->second.size()) {
        for (auto k = r->keys.begin(); k != r->keys.end();) {
          if (site->second.count(k->first)) ++k;
          else k = r->keys.erase(k);
        }
      }
      ++it;
    }
  };
  thin(unreachable_);
  if (alsoReachable) thin(reachable_);
}

// Turns the chosen set into groups. Each key of each record becomes a group key with count 1, the
// record's total size, its stack and its thread, and a key met again adds one to the count. Two
// records at one call site with equal size, stack and thread give one group with count 2 and the
// time stamp of the first record seen.
void LeakScanner::groupByCallSite(CTWKCallSiteMap& target, bool reachable) const {
  const LeakSet& set = reachable ? reachable_ : unreachable_;
  for (const auto& e : set) {
    CTWKCallSiteEntries& entries = target[e.first];
    const LeakBlockRecord* r = e.second;
    for (const auto& k : r->keys) {
      CTWKCallsiteStackKey key{1, r->totalSize, k.first.stackId,
                               k.first.threadId};
      auto it = entries.find(key);
      if (it != entries.end()) {
        it->second.count += 1;
      } else {
        CTWKCallsiteStack v;
        v.count = 1;
        v.timeStamp = r->timeStamp;
        entries.emplace(key, v);
      }
    }
  }
}

// Ranges are keyed by start, and emplace keeps an existing entry: a second range with the same
// start leaves the first size in place.
void CHNLeakScanner::addRootRange(uint64_t start, uint64_t size) {
  rootRanges_.emplace(start, size);
}

void CHNLeakScanner::removeRootRange(uint64_t start) { rootRanges_.erase(start); }

// Hands scan a heap copy of the ranges, or null when allocation fails; scan deletes the copy after
// use.
std::map<uint64_t, uint64_t>* CHNLeakScanner::getRootRanges() {
  return new (std::nothrow) std::map<uint64_t, uint64_t>(rootRanges_);
}

#if defined(_WIN32) && !defined(HNX_STANDALONE)
// ======================================================= report context ====

#include <cstdio>
#include <iostream>
#include <list>
#include <set>
#include <vector>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "file_loader.h"
#include "hnx_leak_reporter.h"
#include "module_list.h"
#include "show_report.h"
#include "symbols.h"
#include "tool_log.h"
#include "tool_utils.h"
#include "ts_mngr.h"
#include "zov_client.h"

namespace {

// The report context singleton, made by createInstance and freed by destroyInstance.
CHNReportContext* g_context = nullptr;
// The suffix of the next result file name; 0 means no suffix.
int32_t g_resultCounter = 0;
// In verbose mode the result file naming is logged only once per run.
bool g_resultNameLogOnce = true;

CHNCmdLineParser* cfg() { return CHNCmdLineParser::instance(); }
// Unlike the other callers of cfg(), this one works when there is no parser.
bool verbose() { return cfg() && cfg()->isVerbose(); }
void logWrite(const std::string& s) { CHNLogger::instance()->write(s.c_str()); }

// frames is cleared first, so a failed fetch leaves it empty.
bool fetchStack(StackId id, CTWKShadowStack& frames, uint64_t maxDepth) {
  frames.clear();
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  return h && h->stacks().getStack(id, frames, maxDepth);
}

std::string moduleName(uint32_t id) {
  CHNModuleList* l = CHNModuleList::instance();
  return l ? l->getModuleName(id) : kUnknownModule;
}

// The writers read the rest of the tool through the report environment.
void installReportEnv() {
  // Each callback looks up its singleton at call time, so the writers always see the tool's
  // current state. The module and freed-block callbacks return failure or 0 when no module list or
  // allocation handler exists.
  CHNReportEnv& env = reportEnv();
  env.getStack = [](StackId id, CTWKShadowStack& f) { return fetchStack(id, f, 0); };
  env.moduleName = moduleName;
  env.moduleCount = []() -> uint32_t {
    CHNModuleList* l = CHNModuleList::instance();
    return l ? static_cast<uint32_t>(l->modules.size()) : 0;
  };
  env.moduleRange = [](uint32_t id, uint64_t& low, uint64_t& high) {
    CHNModuleList* l = CHNModuleList::instance();
    const ModuleRecord* m = l ? l->getModule(id) : nullptr;
    if (!m) return false;
    low = m->low;
    high = m->high;
    return true;
  };
  env.lookupSymbol = [](uint32_t offset, uint32_t moduleId, CHNFrameSymbol& out) {
    SymbolInfo s;
    if (!CHNSymbols::instance()->lookup(offset, moduleId, s)) return false;
    out.routine = s.name;
    out.file = s.file;
    out.line = s.line;
    return true;
  };
  env.isExcludedModule = [](const std::string& n) {
    return CHNFileLoader::instance()->isExcludedModule(n);
  };
  // Copies the record kept for a freed address into out; fails when that address has no record.
  env.findFreedBlock = [](uint64_t address, CHNFreedBlock& out) {
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    if (!h) return false;
    auto it = h->freedBlocks.find(address);
    if (it == h->freedBlocks.end()) return false;
    out.threadId = it->second.threadId;
    out.stack = it->second.stackId;
    out.returnAddress = it->second.returnAddress;
    out.size = it->second.size;
    out.timeStamp = it->second.timeStamp;
    return true;
  };
  env.elapsed = []() { return CHNTimer::instance()->elapsed(); };
  env.log = logWrite;
  env.verbose = verbose;
  env.aggregateByStacks = []() { return cfg()->aggregateByStacks(); };
  env.reportFormatVersion = []() { return cfg()->getReportFormatVersion(); };
  env.initialStackDepth = []() { return cfg()->getInitialStackDepth(); };
}

// Lines about the filter files go to the log at every load, and to the
// console once per run: a fault the user made is seen where the run is.
void filterLog(const std::string& line) {
  logWrite(line);
  // The set is allocated and never freed, so it outlives the static destructors run at exit. Only
  // lines starting with "Warning: " reach stderr, and each distinct text only once.
  static std::set<std::string>* shown = new std::set<std::string>();
  if (line.compare(0, 9, "Warning: ") == 0 && shown->insert(line).second) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

// ---- filter files from the knobs ----

void CHNFileLoader::buildDefaultLists() {
  CHNFilterDefaults d;
  CHNCmdLineParser* c = cfg();
  d.ignoreSystemLibraries = c->ignoreSystemLibraries();
  if (d.ignoreSystemLibraries) {
    char buf[260];
    UINT n = GetSystemDirectoryA(buf, sizeof buf);
    // GetSystemDirectoryA returns 0 on failure and the needed size when the buffer is too small,
    // so the folder is kept only when it fit.
    if (n > 0 && n < sizeof buf) d.systemDir = buf;
    n = GetSystemWindowsDirectoryA(buf, sizeof buf);
    if (n > 0 && n < sizeof buf) d.windowsDir = buf;
  }
  const std::list<std::string>& mods = c->getExcludedModules();
  d.excludedModules.assign(mods.begin(), mods.end());
  const std::list<std::string>& dirs = c->getExcludedDirs();
  d.excludedDirs.assign(dirs.begin(), dirs.end());
  buildDefaultLists(d);
}

// Only this suppression name gets the fallback to the copy shipped with the tool, further below.
const char kDefaultSuppressionFile[] = "win.sup";

void loadFilterFiles() {
  CHNFileLoader* l = CHNFileLoader::instance();
  bool v = verbose();
  l->setLog(filterLog, v);
  // Each report reads the files afresh: the rules of the last load are
  // replaced, never added to.
  l->clear();
  // The default lists are built right after clear, so every load includes them.
  l->buildDefaultLists();
  CHNCmdLineParser* c = cfg();
  // Progress lines reach the log only in verbose mode; warnings go through filterLog regardless.
  auto say = [&](const std::string& s) {
    if (v) logWrite(s);
  };
  // A file that cannot be read is looked for once more at its fallback
  // place; both attempts are logged.
  // A file the user named that is not there, or a folder given in its
  // place, is warned about; the default names are looked for quietly.
  auto load = [&](const std::string& path, auto fallback, auto init, const char* loaded,
                  const char* loadedAgain, const char* failed, const char* knob, bool named) {
    // The first failure reason is read here, before the fallback attempt can replace it.
    if (init(path)) {
      say(loaded + path);
      return true;
    }
    std::string why = l->lastOpenFailure();
    say(failed + path);
    std::string f = fallback(path);
    bool found = init(f);
    say((found ? loadedAgain : failed) + f);
    // A warning needs the file to be missing at both places, and either the user set the knob or
    // the first failure had a reason other than "not found". An absent default include file stays
    // quiet; an absent file the user named is warned about.
    if (!found && (named || why != "not found"))
      filterLog(std::string("Warning: ") + knob + " \"" + path + "\": " + why + "; its rules are not applied");
    return found;
  };
  auto configFallback = [](const std::string& p) { return getConfigFallbackPath(p); };
  // The exclude and include files fall back to getConfigFallbackPath; the suppression file falls
  // back to a path joined with the configuration folder.
  load(c->getExcludeFile(), configFallback, [&](const std::string& p) { return l->initFilterFile(p, true); },
       "Loaded exclude file: ", "Loaded exclude file: ", "Failed CHNFileLoader::initExcludeFile(): ",
       "-exclude-file", hnx_knobs::KnobExcludeFile.SetCount() > 0);
  load(c->getIncludeFile(), configFallback, [&](const std::string& p) { return l->initFilterFile(p, false); },
       "loaded include file: ", "Loaded include file: ", "Failed CHNFileLoader::initIncludeFile(): ",
       "-include-file", hnx_knobs::KnobIncludeFile.SetCount() > 0);
  bool suppressions =
      load(c->getSuppressionFile(), [&](const std::string& p) { return joinFilterPath(p, c->getConfigDir(), true); },
           [&](const std::string& p) { return l->initSuppressionFile(p); }, "loaded suppression file: ",
           "Loaded suppression file: ", "Failed CHNFileLoader::initSuppressionFile(): ", "-suppression-file",
           hnx_knobs::KnobSuppressionFile.SetCount() > 0);
  // The default suppression file (what the system keeps on purpose) ships
  // with the tool, in the configuration folder beside the tool's own folder:
  // read from there when neither place above holds it.
  std::string toolDir;
  // Only the default suppression name gets this third try, and only when getFrameworkDir succeeds.
  // Its outcome is logged in verbose mode and never warned about.
  if (!suppressions && c->getSuppressionFile() == kDefaultSuppressionFile && getFrameworkDir(toolDir)) {
    std::string shipped = joinFilterPath(kDefaultSuppressionFile, toolDir + ".." + "\\" + "config", true);
    say((l->initSuppressionFile(shipped) ? "Loaded suppression file: " : "Failed CHNFileLoader::initSuppressionFile(): ") +
        shipped);
  }
}

// ---- the context ----

CHNReportContext* CHNReportContext::createInstance() {
  // Creates the context once; later calls return the same object. Allocation failure leaves it
  // null. instance() is null before creation and after destroyInstance.
  if (!g_context) g_context = new (std::nothrow) CHNReportContext();
  return g_context;
}

CHNReportContext* CHNReportContext::instance() { return g_context; }

void CHNReportContext::destroyInstance() {
  delete g_context;
  g_context = nullptr;
}

// The report environment is installed before any writer exists. Without a parser, the XML writer
// is chosen.
CHNReportContext::CHNReportContext() : processId_(GetCurrentProcessId()) {
  installReportEnv();
  std::vector<std::string> dirs = defaultSystemDirs();
  if (cfg() && !cfg()->isXmlOutput())
    writer_ = new CHNTextReportWriter(dirs);
  else
    writer_ = new CHNXmlReportWriter(dirs);
}

// The context owns the records of the last leak check and frees them here.
CHNReportContext::~CHNReportContext() {
  delete writer_;
  for (LeakBlockRecord* r : records_) delete r;
}

std::string CHNReportContext::getToolDescription() { return "Show memory leaks in the program"; }

std::string CHNReportContext::getToolBanner() { return getToolBannerText(); }

// Builds <dir>\<base>_<pid>[_<counter>]<ext>, where base loses any folder part and ext is empty
// when a trace is collected. With dir C:\out, log name logs\leaks and pid 1234, the first name is
// C:\out\leaks_1234 plus the extension. Once a call advances the counter, later names end in
// _1234_1, then _1234_2.
std::string CHNReportContext::getResultFileName(bool advanceCounter) {
  CHNCmdLineParser* c = cfg();
  std::string dir = toBackslashes(c->getResultDir());
  std::string base = toBackslashes(c->getLogFileName());
  size_t bs = base.rfind('\\');
  if (bs != std::string::npos) base = base.substr(bs + 1);
  std::string ext = c->collectTrace() ? std::string() : writer_->fileExtension();
  std::string name = dir + "\\" + base + "_" + std::to_string(processId_);
  if (g_resultCounter != 0) name += "_" + std::to_string(g_resultCounter);
  name += ext;
  if (c->isVerbose() && g_resultNameLogOnce) {
    g_resultNameLogOnce = false;
    logWrite("Result dir: " + c->getResultDir() + "; file name: " + c->getLogFileName() +
             "; result file: " + name);
  }
  if (advanceCounter) ++g_resultCounter;
  return name;
}

// Low memory turns off reachability analysis for the rest of the run, because the flag is set on
// the parser. The check then counts as run, without any scan.
bool CHNReportContext::checkLeaksAtExit() {
  CHNCmdLineParser* c = cfg();
  CHNController* ctl = CHNController::instance();
  if (ctl && ctl->isMemoryLow()) c->setNoReachableAnalysis(true);
  if (c->noReachableAnalysis()) {
    leakCheckRan_ = true;
    return true;
  }
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (!h) {
    if (verbose()) logWrite("Error: Failed to get CHNAllocationHandler");
    return false;
  }
  LeakBlockTable table;
  h->exportAllocations(table, false);
  scanner_.setPrintCallback(logCallback);
  scanner_.scan(table);
  // The sets refer to this check's records; the previous check's go now.
  for (LeakBlockRecord* r : records_) delete r;
  records_.clear();
  records_.reserve(table.size());
  // The context takes ownership of the exported records; the table itself is gone at return.
  for (const auto& e : table) records_.push_back(e.second);
  leakCheckRan_ = true;
  if (verbose())
    logWrite("Leak check: " + std::to_string(table.size()) + " blocks, " +
             std::to_string(scanner_.unreachableSet().size()) + " unreachable");
  return true;
}

// Clearing leakCheckRan_ makes the next report run a fresh leak check.
void CHNReportContext::clearLeakGroups() {
  reportGroups_.clear();
  leakCheckRan_ = false;
}

// With aggregation by stacks the key's size alone counts; otherwise size times count. A group of 5
// blocks of 32 bytes reports 32 or 160.
uint64_t CHNReportContext::reportedSize(const CTWKCallsiteStackKey& key,
                                        const CTWKCallsiteStack& value) const {
  return cfg()->aggregateByStacks() ? uint64_t(key.size) : uint64_t(key.size) * value.count;
}

// Writes one complete report to stream, or to the result file when stream is null, and returns the
// analysis result. Returns false when the writer refuses to begin the report.
bool CHNReportContext::showFinalReport(std::wostream* stream) {
  CHNCmdLineParser* c = cfg();
  if (verbose()) logWrite("=== Show final report ===");
  // The filter files are read again for every report.
  loadFilterFiles();
  // A report needs a leak check of the moment; when none ran since the
  // collected data were last cleared (the exit path did not pass the
  // process-exit replacement), run it now, while memory is still whole.
  if (!c->noReachableAnalysis() && !leakCheckRan_) {
    // The lock is held for the whole export and scan.
    ZOV_LockClient();
    checkLeaksAtExit();
    ZOV_UnlockClient();
  }
  // The counter is left as it is here.
  std::string name = getResultFileName(false);
  CHNReportFile* own = nullptr;
  if (!stream) {
    own = new CHNReportFile();
    own->open(name);
    stream = own;
  }
  if (c->dumpData()) {
    std::wofstream dump;
    // The dump is written next to the report, under its name plus "_dump".
    openUtf8OutputFile(&dump, name + "_dump", false);
    dumpTables(this, dump);
    dump.close();
  }
  writer_->setStream(stream);
  bool result = false;
  // Only text reports get the banner at their head.
  if (!c->isXmlOutput()) {
    writer_->put(getToolBanner());
    writer_->newline();
  }
  if (writer_->beginReport()) {
    leaksReported_ = false;
    if (c->getReportFormatVersion() > 1) reportThreads();
    // Taken before the analysis, this decides between the "check not run" and "no leaks" endings.
    bool checkRan = leakCheckRan_ || c->noReachableAnalysis();
    result = c->noReachableAnalysis() ? analyzeWithoutReachability() : analyzeLeaks();
    if (!checkRan)
      writer_->reportCheckNotRun();
    else if (!leaksReported_)
      writer_->reportNoLeaks();
    writer_->endReport();
  }
  // The writer is pointed back at the console before the owned file is deleted, so it never keeps
  // a pointer to a freed stream.
  writer_->setStream(&std::wcout);
  if (own) {
    own->close();
    delete own;
  }
  return result;
}

// Reports unreachable leaks first. When reachable leaks are shown, it then reports the reachable
// ones and, after them, the unreachable groups that the filter set aside. Resource and
// double-deallocation findings come last. Each later step runs whatever the earlier results were.
bool CHNReportContext::analyzeLeaks() {
  scanner_.setPrintCallback(logCallback);
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (!h) {
    if (verbose()) logWrite("Error: Failed to get CHNAllocationHandler");
    return false;
  }
  CHNCmdLineParser* c = cfg();
  writer_->beginLeakSection();
  CTWKCallSiteMap live;
  h->groupByCallSite(live, false);
  // Trims the scan's sets to the call sites that the allocation handler currently groups.
  scanner_.collectLeaks(live, c->showReachableLeaks());
  reportGroups_.clear();
  scanner_.groupByCallSite(reportGroups_, false);
  // When reachable leaks are shown, excluded unreachable groups are moved into remainingGroups_
  // instead of being dropped.
  filterAndAggregateStacks(true);
  if (c->aggregateByStacks()) {
    if (verbose()) logWrite("Aggregating stacks in unreachable leaks");
    reportGroups_.aggregate();
  }
  bool r = reportLeakGroups();
  if (c->showReachableLeaks()) {
    writer_->beginReachableSection();
    // reportReachable(true) filters without moving anything, so remainingGroups_ still holds what
    // the unreachable pass set aside.
    r = reportReachable(true) || r;
    if (!remainingGroups_.empty()) {
      reportGroups_.clear();
      // The set-aside groups are reported as they stand, with no second filter pass.
      for (const auto& e : remainingGroups_) reportGroups_[e.first] = e.second;
      remainingGroups_.clear();
      if (c->aggregateByStacks()) {
        if (verbose()) logWrite("Aggregating stacks in remaining leaks");
        reportGroups_.aggregate();
      }
      r = reportLeakGroups() || r;
    }
  }
  if (c->checkResourceLeaks()) r = reportResourceSummary(this) || r;
  bool d = reportDoubleDeallocations();
  return r || d;
}

// Without a scan, every live allocation counts as a leak, grouped by the allocation handler.
// Double deallocations are written but do not affect the result.
bool CHNReportContext::analyzeWithoutReachability() {
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (!h) {
    if (verbose()) logWrite("Error: Failed to get CHNAllocationHandler");
    return false;
  }
  reportGroups_.clear();
  h->groupByCallSite(reportGroups_, true);
  filterAndAggregateStacks(true);
  if (cfg()->aggregateByStacks()) {
    if (verbose()) logWrite("Aggregating stacks");
    reportGroups_.aggregate();
  }
  writer_->beginLeakSection();
  bool r = reportLeakGroups();
  reportDoubleDeallocations();
  return r;
}

// For unreachable groups the filter moves excluded entries aside; for reachable groups it does
// not.
bool CHNReportContext::reportReachable(bool reachable) {
  reportGroups_.clear();
  scanner_.groupByCallSite(reportGroups_, reachable);
  filterAndAggregateStacks(!reachable);
  if (cfg()->aggregateByStacks()) {
    if (verbose())
      logWrite(reachable ? "Aggregating stacks in reachable leaks"
                         : "Aggregating stacks in unreachable leaks");
    reportGroups_.aggregate();
  }
  return reportLeakGroups();
}

namespace {
// Points into reportGroups_, so it stays valid only until reportGroups_ changes. The filter builds
// its result in a separate map and swaps only after its loop.
struct GroupRef {
  uint64_t callSite;
  const CTWKCallsiteStackKey* key;
  const CTWKCallsiteStack* value;
  uint64_t size;
};
}  // namespace

// Rebuilds reportGroups_ without zero-size or excluded groups. With sortBySize the largest groups
// are handled first, and the stable sort keeps map order among equal sizes. The first group to
// take a key supplies its value; later groups with that key only add their count and entries.
void CHNReportContext::filterAndAggregateStacks(bool moveExcluded) {
  CHNCmdLineParser* c = cfg();
  std::vector<GroupRef> order;
  for (const auto& site : reportGroups_)
    for (const auto& e : site.second)
      order.push_back(GroupRef{site.first, &e.first, &e.second, reportedSize(e.first, e.second)});
  if (c->sortBySize())
    std::stable_sort(order.begin(), order.end(),
                     [](const GroupRef& a, const GroupRef& b) { return a.size > b.size; });
  // Stacks are cut to the initial depth only when the recorded depth is greater.
  bool cut = c->getStackDepth() > c->getInitialStackDepth();
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  CTWKCallSiteMap filtered;
  for (const GroupRef& g : order) {
    if (g.size == 0) continue;
    bool pathExcluded = false;
    bool excluded = excludeLeak(pathExcluded, g.key->stackId, false);
    // Excluded groups are set aside only when reachable leaks are shown and the exclusion did not
    // come from the path; otherwise they are dropped. Path-excluded groups are dropped in either
    // mode.
    if (excluded && moveExcluded) {
      if (c->showReachableLeaks() && !pathExcluded) remainingGroups_[g.callSite][*g.key] = *g.value;
      continue;
    }
    if (pathExcluded) continue;
    CTWKCallsiteStackKey key = *g.key;
    // Cutting gives a group a new stack id for its first initial-depth frames, so groups whose
    // stacks differ only deeper merge. Two groups with counts 3 and 2, equal cut stacks, equal
    // size and the same thread become one group with count 5.
    if (cut && h) {
      CTWKShadowStack frames;
      if (h->stacks().getStack(key.stackId, frames,
                               static_cast<uint64_t>(c->getInitialStackDepth())))
        key.stackId = h->internStack(frames);
    }
    CTWKCallSiteEntries& entries = filtered[g.callSite];
    auto it = entries.find(key);
    if (it != entries.end()) {
      it->second.count += g.value->count;
      it->second.entries.insert(g.value->entries.begin(), g.value->entries.end());
    } else {
      entries.emplace(key, *g.value);
    }
  }
  reportGroups_.swap(filtered);
  // Stacks interned while cutting are resolved once, after the swap.
  if (cut && h) h->resolveNewStacks();
}

// Returns true only when the writer accepted every group it was given, and also when there were no
// groups. leaksReported_ is set when any group was accepted.
bool CHNReportContext::reportLeakGroups() {
  bool result = true;
  auto one = [&](uint64_t callSite, const CTWKCallsiteStackKey& key,
                 const CTWKCallsiteStack& value) {
    if (reportedSize(key, value) == 0) return;
    bool m = writer_->reportLeakGroup(callSite, key, value);
    leaksReported_ = leaksReported_ || m;
    result = result && m;
  };
  // The filtered map is ordered by key, so the size order has to be rebuilt here.
  if (cfg()->sortBySize()) {
    std::vector<GroupRef> order;
    for (const auto& site : reportGroups_)
      for (const auto& e : site.second)
        order.push_back(
            GroupRef{site.first, &e.first, &e.second, reportedSize(e.first, e.second)});
    std::stable_sort(order.begin(), order.end(),
                     [](const GroupRef& a, const GroupRef& b) { return a.size > b.size; });
    for (const GroupRef& g : order) one(g.callSite, *g.key, *g.value);
  } else {
    for (const auto& site : reportGroups_)
      for (const auto& e : site.second) one(site.first, e.first, e.second);
  }
  return result;
}

// Examines the last depth frames of the stack, from index last down to first: 10 frames with depth
// 4 examine 9 to 6. Only the verdict on frame last decides the result; the other frames feed
// allExcluded. A stack that cannot be fetched, or a depth of 0 or less, excludes nothing.
bool CHNReportContext::excludeLeak(bool& pathExcluded, StackId stack, bool handleFlag) {
  pathExcluded = false;
  CTWKShadowStack frames;
  if (!fetchStack(stack, frames, 0)) return false;
  CHNCmdLineParser* c = cfg();
  size_t n = frames.size();
  size_t depth = c->getStackDepth() > 0 ? static_cast<size_t>(c->getStackDepth()) : 0;
  size_t first = n > depth ? n - depth : 0;
  if (n == 0 || first >= n) return false;
  size_t last = n - 1;
  bool excluded = false, allExcluded = true;
  size_t fortranFrames = 0;
  CHNFileLoader* loader = CHNFileLoader::instance();
  bool v = verbose();
  for (size_t j = last + 1; j-- > first;) {
    std::string name = moduleName(frames[j].moduleId);
    bool innermost = j == last;
    // Frames whose module name contains libkestormd are counted and kept out of allExcluded.
    if (name.find("libkestormd") != std::string::npos) {
      ++fortranFrames;
      if (v) CHNLogger::instance()->print("excludeLeak: stack with fortran module: %s", name.c_str());
      continue;
    }
    bool frameExcluded = false;
    // A frame is excluded by module when it is not of interest, when its module is on the exclude
    // list, or when its module is unknown and no managed runtime has been seen.
    if (!isExecutableOfInterest(name) || loader->isExcludedModule(name) ||
        (name == kUnknownModule && !c->managedRuntimeSeen())) {
      frameExcluded = true;
      if (innermost) {
        excluded = true;
        if (v) logWrite("Module excluded from analysis: " + name);
      }
    } else {
      // Only folder or system-module exclusion sets pathExcluded; module and function exclusion do
      // not.
      frameExcluded = loader->isExcludedDir(name);
      if (innermost) {
        excluded = frameExcluded;
        // With handleFlag, the folder part of the module name is also checked as a system
        // location.
        if (!excluded && handleFlag) {
          size_t bs = name.rfind('\\');
          if (bs != std::string::npos) excluded = writer_->isSystemModule(name.substr(0, bs));
        }
        if (excluded) {
          if (v)
            CHNLogger::instance()->print("Module in this path is excluded from analysis: %s",
                                         name.c_str());
          pathExcluded = true;
        }
      }
    }
    // Function exclusion needs a symbol for the frame, and it is tried only for frames not already
    // excluded.
    if (!frameExcluded) {
      SymbolInfo s;
      if (CHNSymbols::instance()->lookup(frames[j].offset, frames[j].moduleId, s, false) &&
          loader->isExcludedFunction(name, s.name)) {
        frameExcluded = true;
        if (innermost) {
          excluded = true;
          if (v) logWrite("Function excluded from analysis: " + s.name + " (module " + name + ")");
        }
      }
    }
    allExcluded = allExcluded && frameExcluded;
  }
  // When libkestormd frames were seen, the stack is excluded only if every other examined frame
  // was excluded and at least one examined frame was not libkestormd. With 4 frames examined, one
  // libkestormd and three excluded, it is excluded; with all 4 libkestormd it is included.
  // pathExcluded then takes the same verdict.
  if (fortranFrames > 0) {
    if (allExcluded && fortranFrames != last - first + 1) {
      if (v) logWrite("Exclude stack with fortran entry");
      excluded = true;
    } else {
      if (v) logWrite("Include previously excluded stack");
      excluded = false;
    }
    pathExcluded = excluded;
  }
  return excluded;
}

// Without a context, nothing is excluded.
bool excludeLeak(CHNReportContext* context, bool& pathExcluded, StackId stack, bool handleFlag) {
  if (!context) {
    pathExcluded = false;
    return false;
  }
  return context->excludeLeak(pathExcluded, stack, handleFlag);
}

// Threads are written only to XML reports, in the order of getThreadsByBirth's keys. The result is
// true either way.
bool CHNReportContext::reportThreads() {
  if (!cfg()->isXmlOutput()) return true;
  std::map<uint64_t, ThreadRecord*> byBirth;
  CHNThreadManager::instance()->getThreadsByBirth(byBirth);
  for (const auto& t : byBirth) writer_->reportThread(t.second);
  return true;
}

// Reports each repeated release whose stack is not excluded, paired with the release it repeated.
// Returns true in every case, including when the check is off or there is no allocation handler.
bool CHNReportContext::reportDoubleDeallocations() {
  if (!cfg()->checkDoubleDeallocation()) return true;
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (!h) return true;
  for (const auto& e : h->doubleFrees) {
    for (const CHNRepeatedRelease& r : e.second) {
      bool ignored = false;
      if (excludeLeak(ignored, r.stackId, false)) continue;
      // The release this one repeated, as it stood then.
      CHNFreedBlock first;
      first.threadId = r.firstRelease.threadId;
      first.stack = r.firstRelease.stackId;
      first.returnAddress = r.firstRelease.returnAddress;
      first.size = r.firstRelease.size;
      first.timeStamp = r.firstRelease.timeStamp;
      writer_->reportInvalidDeallocation(e.first, r.threadId, r.stackId, r.returnAddress, &first);
    }
  }
  return true;
}

// force writes the banner even for XML output. Nothing is written when there is no context or
// writer.
void printBanner(CHNReportContext* context, bool force) {
  if (!context || !context->writer()) return;
  if (!force && cfg()->isXmlOutput()) return;
  context->writer()->put(getToolBannerText());
  context->writer()->newline();
}

#endif  // _WIN32
