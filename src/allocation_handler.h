// The tool's bookkeeping: live blocks, released blocks, repeated releases,
// open handles and thread stacks, each with an interned call stack.
#ifndef HNX_ALLOCATION_HANDLER_H
#define HNX_ALLOCATION_HANDLER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <ostream>
#include <string>
#include <vector>

#include "allocated_objects.h"
#include "callsite_grouping.h"
#include "released_blocks.h"
#include "shadow_stack.h"
#include "ss_tree.h"

#ifdef HNX_IN_TOOL
#include "zov_client.h"
typedef LEVEL_ZOVCLIENT::REG_CONTEXT HNXContext;
#else
struct HNXContext;
#endif

class CHNUnwindCache;
class CHNReportContext;
struct LeakBlockRecord;

// One allocation of trace mode (32 bytes, as in the object dump).
#pragma pack(push, 1)
struct ObjectRecord {
    uint64_t block;
    uint64_t returnAddress;
    uint64_t timeStamp;
    uint32_t size;
    uint32_t threadId;
};
#pragma pack(pop)
static_assert(sizeof(ObjectRecord) == 32, "object record layout");

struct ObjectBatch {
    uint32_t count = 0;
    uint32_t capacity = 300000;
    ObjectRecord* cursor = nullptr;
    ObjectRecord* buffer = nullptr;
    bool write(std::ostream& out) const;
};

// Handle kinds with maps of their own.
const uint32_t kHandleTypeDuplicated = 4;
const uint32_t kHandleTypeModule = 20;
const uint32_t kHandleTypeCriticalSection = 21;
const uint32_t kHandleTypeWindow = 22;
const uint32_t kHandleTypeGdiFirst = 31;
const uint32_t kHandleTypeGdiLast = 34;
const uint32_t kHandleType35 = 35;


// What the handler needs of the rest of the tool. Defaults (for the unit
// tests): collecting, depth 7, quiet, no threads, memory never low.
struct CHNHandlerEnv {
    bool (*isRunning)() = nullptr;
    bool (*isVerbose)() = nullptr;
    void (*log)(const char* line) = nullptr;
    bool (*isMemoryLow)() = nullptr;
    uint32_t (*runningThreads)() = nullptr;
    uint64_t (*timeStamp)() = nullptr;  // ticks when time stamps are on, else 0
    // Thread records: their birth, death and start stacks.
    void (*collectThreadStacks)(std::map<StackId, StackId>& keys) = nullptr;
    void (*remapThreadStacks)(const std::map<StackId, StackId>& remap) = nullptr;
    void (*setThreadStack)(uint32_t threadId, StackId stack, uint32_t kind, uint32_t creator) = nullptr;
    uint64_t (*readTimeStampCounter)() = nullptr;       // raw, for trace records
    uint32_t (*processHandleCount)() = nullptr;         // handles open at the start
    bool (*writeModules)(std::ostream& out) = nullptr;  // the module dump
    void (*reportError)(const char* text) = nullptr;    // framework error messages
    bool useMemoryManagement = false;
    bool timeStamps = false;
};
extern CHNHandlerEnv g_handlerEnv;

// A repeated release of a block: its own record (call site, full stack,
// thread) and the record of the block's release before it as it stood at
// that moment (the allocation's size, the one-frame stack of the releasing
// call site). The address may be handed out and released again later; the
// report still names the release this one repeated.
struct CHNRepeatedRelease : AllocationRecord {
    AllocationRecord firstRelease;
};

class CHNAllocationHandler {
  public:
    static CHNAllocationHandler* instance() { return s_instance; }

    CHNAllocationHandler(bool stacks);
    ~CHNAllocationHandler();

    void setFileNames(const std::string& baseName);
    void flushObjects(bool force);
    // In trace mode, once: the last batch of the object dump and the module
    // dump (at exit, or earlier when the process is about to end abruptly).
    void writeTraceDumps();

    // Heap blocks.
    // Count and element size are taken whole (a block may be 4 GiB or more).
    void addAllocation(uint64_t count, uint64_t elementSize, uint64_t block, uint64_t returnAddress,
                       uint32_t threadId, const HNXContext* context);
    // The same with a 64-bit size already multiplied (custom heaps, realloc).
    void addAllocationSized(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                            const HNXContext* context);
    void removeAllocation(uint64_t block);
    bool removeAllocationChecked(uint64_t block, uint64_t returnAddress, uint32_t threadId,
                                 const HNXContext* context);
    // A reallocation takes its old block out before the original runs: the
    // original may free it, and another thread may be handed the address at
    // once. With keepReleased the block is remembered as released at the
    // take already (with the call site of the reallocation), before anyone
    // can be handed its address: a later hand-out forgets it in order. After
    // the call the block is either released (releaseTaken: the release
    // counted, and remembered there only when keepReleased is given then) or,
    // when the call failed, given back as it was (restoreTaken, which also
    // undoes the remembering; generation is compactions at the take).
    bool takeAllocation(uint64_t block, AllocationRecord* record, bool keepReleased = false,
                        uint64_t returnAddress = 0);
    void releaseTaken(uint64_t block, AllocationRecord record, bool keepReleased, uint64_t returnAddress);
    void restoreTaken(uint64_t block, AllocationRecord record, uint64_t generation);
    uint64_t compactions = 0;

    // Records of threads that must not wait for the client lock (a thread
    // inside the system loader, whose lock a holder of the client lock may be
    // waiting for). They are kept aside without any lock, in the order they
    // were made, and the next holder of the client lock applies them before
    // anything else reads or changes the blocks. An allocation is kept aside
    // after the original returned, a release before the original is called,
    // so that a reused address is always seen in its true order. Such
    // records carry the call site only; a release kept aside is never taken
    // for a repeated one (keepReleased: remember it for the check of later
    // releases).
    static void deferAllocation(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId);
    // The same with the stack the thread walked itself (return addresses,
    // innermost first; none: the call site alone).
    static void deferAllocationWalked(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                                      const uint64_t* pcs, uint32_t count);
    static void deferRelease(uint64_t block, bool keepReleased, uint64_t returnAddress = 0);
    // The reallocation's take and its outcome kept aside: the take before
    // the original runs (the old block leaves the live blocks then, and with
    // keepReleased is remembered as released with the call site of the
    // reallocation, as takeAllocation does), the outcome after it returned:
    // released (counted) or given back when the call failed.
    static void deferTake(uint64_t block, bool keepReleased, uint64_t returnAddress);
    static void deferSettle(uint64_t block, bool released);
    static bool hasDeferred() {
        return s_deferredHead.load(std::memory_order_acquire) != nullptr ||
               s_forgetPending.load(std::memory_order_acquire) > 0 ||
               s_forgetOverflow.load(std::memory_order_acquire);
    }
    // An address handed out by an allocation that is seen but not recorded
    // (a nested call, an excluded caller, a block of no size) is no longer a
    // released block: a later release of it is not a repeated one. Kept
    // aside without any lock and without allocating; applied with the other
    // records kept aside. Only needed once a released block is remembered.
    static void forgetReleasedLater(uint64_t block);
    static bool keepsReleased() { return s_keepsReleased.load(std::memory_order_relaxed); }
    // Readies the released-block lookup of the block before the client lock
    // is taken (any thread, no lock).
    void prefetchReleased(uint64_t block) const {
        if (keepsReleased()) freedBlocks.prefetch(block);
    }
    // The same for a holder of the client lock: forgotten at once, after the
    // records kept aside before it.
    void forgetReleased(uint64_t block) {
        applyDeferred();
        forgetFreed(block);
    }
    // Applies the records kept aside (client lock held).
    void applyDeferred() {
        if (hasDeferred()) applyDeferredRecords();
    }

    // Handles.
    StackId registerHandle(uint64_t returnAddress, uint32_t threadId, uint64_t handle, uint32_t type,
                           const HNXContext* context, StackId stack = kNoStackId);
    void unregisterHandle(uint64_t handle, uint32_t typeHint);
    uint32_t getHandleType(uint64_t handle) const;

    // Stacks.
    StackId recordThreadStack(uint64_t returnAddress, uint32_t threadId, const HNXContext* context,
                              uint32_t kind, uint32_t creatorThreadId);
    StackId captureStack(uint64_t* returnAddress, const HNXContext* context);
    // Without the client lock, before an allocation is recorded: the
    // calling thread walks its stack for the capture of that record, which
    // takes the walk over under the lock (when nothing changed meanwhile);
    // true when a walk was kept, which endCapture forgets after the record.
    bool prepareCapture(uint64_t returnAddress, const HNXContext* context);
    void endCapture();
    StackId internStack(const CTWKShadowStack& frames);
    StackId internCallSite(uint64_t returnAddress);
    void resolveNewStacks();
    // Forgets what was learnt per code address (unwind rules, call sites,
    // stacks of call sites): code may be unloaded and other code loaded at
    // its addresses.
    void forgetCodeCaches();
    void dropThreadStackCache();

    // Reading the live blocks, ascending by address.
    void exportAllocations(std::map<uint64_t, LeakBlockRecord*>& table, bool deleteRecords);
    void forEachLiveBlock(const std::function<void(uint64_t block, const AllocationRecord&)>& visit);
    void groupByCallSite(CTWKCallSiteMap& map, bool deleteRecords);
    // Without the client lock, before taking it: the live-block slot of the
    // block brought towards the processor while the lock is awaited.
    void prefetchBlock(uint64_t block) const { liveBlocks.prefetch(block); }
    bool findLiveBlock(uint64_t block, AllocationRecord& out) {
        applyDeferred();
        return liveBlocks.find(block, out);
    }
    size_t liveBlockCount() {
        applyDeferred();
        return liveBlocks.size();
    }
    bool hasOutstanding();
    void clearAllocations();

    // Growth control.
    bool checkMemory(bool& deep);
    void compact(bool deep);

    CTWKShadowStackMap& stacks() { return trie; }
    const CTWKShadowStackMap& stacks() const { return trie; }

    // Released blocks (double-deallocation checking) are kept up to this
    // many; the oldest go first.
    static size_t freedBlocksLimit;

    ObjectBatch batch;
    CTWKShadowStackMap trie;
    std::string objectDumpName;
    std::string moduleDumpName;
    bool traceMode = false;
    bool stacksEnabled = true;
    CHNLiveBlockMap liveBlocks;
    // Released blocks by address (one lookup per recorded allocation and
    // release while the check is on).
    CHNReleasedBlocks freedBlocks;
    std::map<uint64_t, std::vector<CHNRepeatedRelease>> doubleFrees;
    CHNUnwindCache* unwindCache = nullptr;
    uint64_t releasesSinceCompaction = 0;
    uint64_t registrationsSinceCheck = 0;
    uint64_t totalAllocations = 0;
    uint64_t totalDeallocations = 0;
    CHandleMap kernelHandles;
    CHandleMap windowHandles;
    CHandleMap gdiHandles;
    CHandleMap type35Handles;
    CHandleMap criticalSections;
    uint32_t undefinedHandleReleases = 0;
    uint32_t startingHandleCount = 0;
    uint64_t handleRegistrations = 0;
    uint64_t handleReleases = 0;

  private:
    friend void createAllocationHandler(const std::string&, bool, bool);
    friend void destroyAllocationHandler();
    static CHNAllocationHandler* s_instance;
    // Work kept aside and not applied yet: the list of records (newest
    // first), the count of addresses to forget, and whether some could not
    // be kept; whether a released block was ever remembered.
    static std::atomic<void*> s_deferredHead;
    static std::atomic<int32_t> s_forgetPending;
    static std::atomic<bool> s_forgetOverflow;
    static std::atomic<bool> s_keepsReleased;
    CHandleMap& mapForType(uint32_t type);
    bool releaseFromMap(CHandleMap& map, uint64_t handle);
    void countRegistration();
    void countRelease();
    void applyDeferredRecords();
    void applyDeferredList();
    void settleDeferredTake(uint64_t block, bool released);
    static void pushDeferred(void* record);
    void insertLiveWalked(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                          const uint64_t* pcs, uint32_t count);
    void insertLive(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                    const HNXContext* context);
    void rememberFreed(uint64_t block, const AllocationRecord& record);
    void forgetFreed(uint64_t block);
    void writeModuleDump();
    bool m_traceDumpsWritten = false;
    struct SiteStack {
        uint64_t returnAddress;
        StackId stack;
    };
    std::vector<SiteStack> m_siteStacks = std::vector<SiteStack>(4096, SiteStack{0, kRootStackId});
    CTWKShadowStack m_frames;
    CTWKShadowStack m_oneFrame;
    // Old blocks of reallocations kept aside, taken and not settled yet.
    struct DeferredTake {
        AllocationRecord record;
        uint64_t generation;  // compactions at the take
    };
    std::map<uint64_t, DeferredTake> m_deferredTakes;
    bool m_freedLimitLogged = false;
};

void createAllocationHandler(const std::string& baseName, bool trace, bool stacks);
void destroyAllocationHandler();

// The internal-table dump written beside a final report (knob dump).
void dumpTables(CHNReportContext* context, std::wostream& out);

#endif
