// The allocation handler: records of live blocks, released blocks, repeated
// releases, open handles and thread stacks, and the control of the trie's
// growth. Every entry point runs with the client lock held by its caller.
#include "allocation_handler.h"
#include "deferred_list.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <new>

#include "shadow_stack_unwind.h"

#ifdef HNX_IN_TOOL
#include "book_env.h"
#include "cl_parser.h"
#include "leak_reporter.h"
#include "module_list.h"
#include "symbols.h"
#include "ts_mngr.h"
#endif

CHNHandlerEnv g_handlerEnv;
// About 40 MB of released-block records at most.
size_t CHNAllocationHandler::freedBlocksLimit = 262144;

namespace {


const uint64_t kCheckEvery = 100000;

// A missing hook counts as running, so the handler records by default; a missing verbose hook
// counts as quiet.
bool running() { return g_handlerEnv.isRunning == nullptr || g_handlerEnv.isRunning(); }
bool verbose() { return g_handlerEnv.isVerbose != nullptr && g_handlerEnv.isVerbose(); }
// Without a depth hook the depth is taken as 7, which is above 1, so captureStack and
// prepareCapture still try a walk in the tool.
int32_t stackDepth() { return g_trieHooks.getStackDepth ? g_trieHooks.getStackDepth() : 7; }
uint32_t runningThreads() { return g_handlerEnv.runningThreads ? g_handlerEnv.runningThreads() : 0; }
// Returns 0 unless the environment both enables time stamps and supplies the hook, so every
// record's timeStamp is 0 when either is missing.
uint64_t now() { return g_handlerEnv.timeStamps && g_handlerEnv.timeStamp ? g_handlerEnv.timeStamp() : 0; }

// Formats up to five numbers into one 512-byte line; snprintf cuts longer output short. Without a
// log hook nothing is formatted at all.
void logLine(const char* format, unsigned long long a = 0, unsigned long long b = 0, unsigned long long c = 0,
             unsigned long long d = 0, unsigned long long e = 0) {
    if (g_handlerEnv.log == nullptr) return;
    char line[512];
    std::snprintf(line, sizeof line, format, a, b, c, d, e);
    g_handlerEnv.log(line);
}

// With memory management on, the trie's nodes come from and go back to the private allocator
// through these two hooks.
void* heapAllocate(uint64_t size) { return custom_new(size, g_memoryAllocator); }
// Reports false instead of failing when no allocator exists or the deletion throws, so the caller
// learns the node was not taken back.
bool heapRelease(void* node) {
    if (g_memoryAllocator == nullptr) return false;
    try {
        custom_delete(node, g_memoryAllocator);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns 0 without a counter hook, so trace records then carry a zero stamp.
uint64_t rawTimeStamp() { return g_handlerEnv.readTimeStampCounter ? g_handlerEnv.readTimeStampCounter() : 0; }

void reportDumpFailure(const char* text) {
    if (g_handlerEnv.reportError != nullptr) g_handlerEnv.reportError(text);
}

// An id with no entry in the map is left as it is.
void remapOne(StackId& id, const std::map<StackId, StackId>& remap) {
    auto it = remap.find(id);
    if (it != remap.end()) id = it->second;
}

}  // namespace

// ------------------------------------------------------------- lifecycle

CHNAllocationHandler* CHNAllocationHandler::s_instance = nullptr;
// Head of the lock-free list of deferred records, pushed by threads that do not hold the client
// lock and emptied by applyDeferredList.
std::atomic<void*> CHNAllocationHandler::s_deferredHead{nullptr};
// Number of forgetReleasedLater calls in progress plus filled slots the applier has not taken yet;
// the applier scans the slots only while it is above zero.
std::atomic<int32_t> CHNAllocationHandler::s_forgetPending{0};
// Set when an address found no free slot; the next application then drops every released block
// instead of that one address.
std::atomic<bool> CHNAllocationHandler::s_forgetOverflow{false};
// Raised once any release is kept for double-deallocation checking, and reset when a handler is
// created.
std::atomic<bool> CHNAllocationHandler::s_keepsReleased{false};

// If the batch buffer cannot be had, the capacity drops to 0 and addAllocationSized drops every
// trace record rather than writing through a null cursor.
CHNAllocationHandler::CHNAllocationHandler(bool stacks) : stacksEnabled(stacks), liveBlocks(g_handlerEnv.timeStamps) {
    batch.buffer = static_cast<ObjectRecord*>(::operator new(sizeof(ObjectRecord) * batch.capacity, std::nothrow));
    batch.cursor = batch.buffer;
    if (batch.buffer == nullptr) batch.capacity = 0;
#ifdef HNX_IN_TOOL
    unwindCache = new CHNUnwindCache();
#endif
    // The starting handle count is read only in verbose mode.
    if (verbose() && g_handlerEnv.processHandleCount != nullptr) startingHandleCount = g_handlerEnv.processHandleCount();
    // Each private-heap block is one trie node in size; the hooks send all node traffic there
    // until the destructor clears them.
    if (g_handlerEnv.useMemoryManagement) {
        g_memoryAllocator = new CHNMemoryAllocator(sizeof(CTWKSSTreeNode));
        g_trieHooks.allocate = heapAllocate;
        g_trieHooks.release = heapRelease;
    }
}

// The trace dumps are written first, while the batch buffer still exists. The trie is cleared
// before the allocator is deleted because its nodes go back to that allocator, and the hooks are
// reset after it is gone.
CHNAllocationHandler::~CHNAllocationHandler() {
    writeTraceDumps();
    liveBlocks.clear();
    freedBlocks.clear();
    doubleFrees.clear();
#ifdef HNX_IN_TOOL
    delete unwindCache;
#endif
    unwindCache = nullptr;
    // The trie's nodes go back to the private heap before it is released.
    trie.clear();
    if (g_memoryAllocator != nullptr) {
        delete g_memoryAllocator;
        g_memoryAllocator = nullptr;
    }
    g_trieHooks.allocate = nullptr;
    g_trieHooks.release = nullptr;
    ::operator delete(batch.buffer);
}

// A second call does nothing while an instance exists. Trace mode is set after construction, and
// setFileNames then removes any old dump files with the same base name.
void createAllocationHandler(const std::string& baseName, bool trace, bool stacks) {
    if (CHNAllocationHandler::s_instance != nullptr) return;
#ifdef HNX_IN_TOOL
    installBookEnvironment();
#endif
    CHNAllocationHandler::s_keepsReleased.store(false, std::memory_order_relaxed);
    CHNAllocationHandler::s_instance = new CHNAllocationHandler(stacks);
    CHNAllocationHandler::s_instance->traceMode = trace;
    CHNAllocationHandler::s_instance->setFileNames(baseName);
}

// Deleting the instance writes the trace dumps through the destructor; the pointer is cleared so
// that createAllocationHandler can build a new one.
void destroyAllocationHandler() {
    delete CHNAllocationHandler::s_instance;
    CHNAllocationHandler::s_instance = nullptr;
}

// ------------------------------------------------------------ trace dumps

void CHNAllocationHandler::setFileNames(const std::string& baseName) {
    // Any file left under these names is removed, because flushObjects only appends and the first
    // batch must start an empty file.
    objectDumpName = baseName + ".hno";
    std::remove(objectDumpName.c_str());
    moduleDumpName = baseName + ".hnm";
    std::remove(moduleDumpName.c_str());
}

// Writes a three-byte header, then the count as four bytes lowest first, then the raw records; a
// count of 300 (0x12C) gives the bytes 0x2C, 0x01, 0, 0. Returns false if any write failed.
bool ObjectBatch::write(std::ostream& out) const {
    const unsigned char head[3] = {0xFE, 0xCA, 2};
    out.write(reinterpret_cast<const char*>(head), 3);
    const unsigned char n[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    out.write(reinterpret_cast<const char*>(n), 4);
    if (count != 0) out.write(reinterpret_cast<const char*>(buffer), std::streamsize(sizeof(ObjectRecord)) * count);
    return !out.fail();
}

// Without force this writes only in trace mode with a full batch. The offset before the write is
// kept so that a failed write can be cut back to it.
void CHNAllocationHandler::flushObjects(bool force) {
    if (!force && !(traceMode && batch.count >= batch.capacity)) return;
    bool ok = false;
    std::streamoff before = -1;
    {
        std::ofstream out(objectDumpName, std::ios::binary | std::ios::app);
        if (out.is_open()) {
            // Seeking to the end makes tellp report the current length of the file, which is the
            // offset a failed batch is cut back to.
            out.seekp(0, std::ios::end);
            before = out.tellp();
            ok = before >= 0 && batch.write(out);
            out.flush();
            out.close();
            // The result is checked again after close, because bytes still buffered are written
            // out only then and a failure can show up only at that point.
            ok = ok && !out.fail();
        }
    }
    if (!ok) {
        // The batches written before stay: only this one's bytes go, so that
        // the file still reads as whole batches.
        if (before >= 0) {
            std::error_code ignored;
            std::filesystem::resize_file(objectDumpName, static_cast<uintmax_t>(before), ignored);
        }
        reportDumpFailure("hnx - insufficient disk space for writing object information\n");
        if (g_handlerEnv.log != nullptr)
            g_handlerEnv.log(("ERROR: Failed to write " + std::to_string(batch.count) + " object records to " +
                              objectDumpName + "; the records written before are kept")
                                 .c_str());
    }
    // The batch is emptied whether or not it was written, so the records of a failed batch are
    // dropped and not tried again.
    batch.count = 0;
    batch.cursor = batch.buffer;
}

void CHNAllocationHandler::writeTraceDumps() {
    // The flag keeps the dumps from being written twice, for example by an explicit call followed
    // by the destructor.
    if (!traceMode || m_traceDumpsWritten) return;
    m_traceDumpsWritten = true;
    flushObjects(true);
    writeModuleDump();
}

void CHNAllocationHandler::writeModuleDump() {
    // Without a module-writing hook the module file stays as setFileNames left it, that is,
    // removed.
    if (g_handlerEnv.writeModules == nullptr) return;
    bool ok;
    {
        std::ofstream out(moduleDumpName, std::ios::binary | std::ios::trunc);
        ok = out.is_open() && g_handlerEnv.writeModules(out);
    }
    if (!ok) {
        // Opening again with truncation leaves an empty module file in place of partial output.
        std::ofstream empty(moduleDumpName, std::ios::binary | std::ios::trunc);
        reportDumpFailure("hnx - insufficient disk space for writing modules list\n");
        if (g_handlerEnv.log != nullptr)
            g_handlerEnv.log(("ERROR: Failed to write the module list to " + moduleDumpName).c_str());
    }
}

// --------------------------------------------------------------- stacks

StackId CHNAllocationHandler::internStack(const CTWKShadowStack& frames) { return trie.insert(frames, kRootStackId, 0); }

namespace {
// The call site of a return address: remembered per address in the tool.
inline uint64_t callSiteOf(uint64_t returnAddress) {
#ifdef HNX_IN_TOOL
    // Inside the tool the call site of each return address is looked up once and then taken from a
    // cache.
    return cachedCallSite(returnAddress);
#else
    return getCallSite(returnAddress);
#endif
}
}  // namespace

// A direct-mapped table: the product shifted right by 52 keeps its top 12 bits, an index from 0 to
// 4095. A different address that lands on the same slot overwrites it.
StackId CHNAllocationHandler::internCallSite(uint64_t returnAddress) {
    // The same one-frame stack as a capture without a walk: remembered per
    // return address in the same table (every release pays this with
    // double-deallocation checking on).
    SiteStack& cached = m_siteStacks[size_t((returnAddress * 0x9E3779B97F4A7C15ull) >> 52)];
    // Address 0 is never served from the table, because cleared slots hold address 0 with the root
    // stack.
    if (cached.returnAddress == returnAddress && returnAddress != 0) return cached.stack;
    CTWKShadowStack& one = m_oneFrame;  // no heap traffic per call
    one.clear();
    one.push(callSiteOf(returnAddress));
    // The one-frame stack hangs off the root with a climb of 0, the same key captureStack uses for
    // a stack with no walk.
    StackId stack = trie.insert(one, kRootStackId, 0);
    cached = SiteStack{returnAddress, stack};
    return stack;
}

// In the tool, with stacks enabled, a depth above 1, a context and an unwind cache, the frames
// come from the cache's walk as a base stack, a climb count and program counters. In every other
// case the result is the one-frame stack of the call site, shared with internCallSite through
// m_siteStacks.
StackId CHNAllocationHandler::captureStack(uint64_t* returnAddress, const HNXContext* context) {
    // The frame buffers are the handler's own (client lock held), or the
    // thread's own while the unwinder is there: no heap traffic per capture.
    CTWKShadowStack* buffer = &m_frames;
    StackId base = kRootStackId;
    uint32_t climb = 0;
    bool unwound = false;
#ifdef HNX_IN_TOOL
    UnwindCacheEntry* entry = nullptr;
    if (stacksEnabled && stackDepth() > 1 && context != nullptr && unwindCache != nullptr) {
        const std::vector<uint64_t>& pcs = unwindCache->unwind(base, climb, *returnAddress, context, entry);
        if (entry != nullptr) buffer = &entry->shadow;
        buffer->clear();
        // Each walked address is turned into its call site before it enters the shadow stack.
        for (uint64_t pc : pcs) buffer->push(callSiteOf(pc));
        // A walk that found nothing (no symbol engine, an unreadable first
        // frame) still leaves the call site itself.
        unwound = !buffer->empty() || base != kRootStackId || climb != 0;
    }
#endif
    CTWKShadowStack& frames = *buffer;
    // The buffer is cleared only when nothing was walked, because an unwound buffer already holds
    // the frames.
    if (!unwound) frames.clear();
    StackId stack;
    if (!unwound) {
        // The stack of the call site alone, remembered per return address
        // until a compaction renumbers the stacks.
        SiteStack& cached = m_siteStacks[size_t((*returnAddress * 0x9E3779B97F4A7C15ull) >> 52)];
        if (cached.returnAddress == *returnAddress && cached.returnAddress != 0) {
            stack = cached.stack;
        } else {
            frames.push(callSiteOf(*returnAddress));
            stack = trie.insert(frames, kRootStackId, 0);
            cached = SiteStack{*returnAddress, stack};
        }
    } else {
        // A walk that adds no frames and climbs nothing yields the base stack itself, with no trie
        // insert and no setStackId.
        if (frames.empty() && climb == 0) return base;
        stack = trie.insert(frames, base, climb);
    }
#ifdef HNX_IN_TOOL
    // The cache entry learns the id it produced, so a later identical walk can be answered from
    // the cache.
    if (unwound && unwindCache != nullptr) unwindCache->setStackId(entry, stack);
#endif
    return stack;
}

// Returns whether a walk was prepared in the unwind cache. It never prepares one in trace mode or
// outside the tool; endCapture discards what was prepared.
bool CHNAllocationHandler::prepareCapture(uint64_t returnAddress, const HNXContext* context) {
#ifdef HNX_IN_TOOL
    if (traceMode || !stacksEnabled || context == nullptr || unwindCache == nullptr || stackDepth() <= 1) return false;
    unwindCache->prepare(returnAddress, context);
    return true;
#else
    (void)returnAddress;
    (void)context;
    return false;
#endif
}

void CHNAllocationHandler::endCapture() {
#ifdef HNX_IN_TOOL
    if (unwindCache != nullptr) unwindCache->discardPrepared();
#endif
}

void CHNAllocationHandler::resolveNewStacks() { trie.resolveNewStacks(); }

// Every site-cache slot goes back to address 0 with the root stack, so no return address is served
// from the table until it is captured again. In the tool the unwind rules are dropped too.
void CHNAllocationHandler::forgetCodeCaches() {
    std::fill(m_siteStacks.begin(), m_siteStacks.end(), SiteStack{0, kRootStackId});
#ifdef HNX_IN_TOOL
    forgetUnwindRules();
#endif
}

// Only the calling thread's entry in the unwind cache is dropped.
void CHNAllocationHandler::dropThreadStackCache() {
#ifdef HNX_IN_TOOL
    if (unwindCache != nullptr) unwindCache->dropCurrentThread();
#endif
}

// The stack is returned even when the environment has no hook to store it.
StackId CHNAllocationHandler::recordThreadStack(uint64_t returnAddress, uint32_t threadId, const HNXContext* context,
                                                uint32_t kind, uint32_t creatorThreadId) {
    StackId stack = captureStack(&returnAddress, context);
    if (g_handlerEnv.setThreadStack != nullptr) g_handlerEnv.setThreadStack(threadId, stack, kind, creatorThreadId);
    return stack;
}

// ---------------------------------------------------------------- blocks

void CHNAllocationHandler::countRegistration() {
    // After every 100001 registrations (the count must exceed 100000), checkMemory decides whether
    // to compact and how deeply. The counter restarts whether or not a compaction ran.
    ++registrationsSinceCheck;
    ++totalAllocations;
    if (registrationsSinceCheck > kCheckEvery) {
        bool deep = false;
        if (checkMemory(deep)) compact(deep);
        registrationsSinceCheck = 0;
    }
}

// Releases force a shallow compaction after every 100001 of them, with no memory check.
void CHNAllocationHandler::countRelease() {
    ++releasesSinceCompaction;
    ++totalDeallocations;
    if (releasesSinceCompaction > kCheckEvery) {
        compact(false);
        releasesSinceCompaction = 0;
    }
}

void CHNAllocationHandler::addAllocation(uint64_t count, uint64_t elementSize, uint64_t block, uint64_t returnAddress,
                                         uint32_t threadId, const HNXContext* context) {
    // An address handed out with a count of 0 leaves no live record. It is still dropped from the
    // released blocks so that its later release is not taken for a repeated one, and the deferred
    // records are applied first so that an older release of the address cannot be remembered after
    // this forget.
    if (count == 0) {
        // Not recorded, but the address is handed out again all the same.
        if (block != 0 && !freedBlocks.empty()) {
            applyDeferred();
            forgetFreed(block);
        }
        return;
    }
    // A product beyond 64 bits has no block; should one be handed out all the
    // same, it is recorded as large as can be told.
    uint64_t size = elementSize != 0 && count > UINT64_MAX / elementSize ? UINT64_MAX : count * elementSize;
    addAllocationSized(size, block, returnAddress, threadId, context);
}

void CHNAllocationHandler::addAllocationSized(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                                              const HNXContext* context) {
    // Block 0 is never recorded. Trace mode takes no stack at all: each record carries the raw
    // return address, a raw time stamp and a size cut to 32 bits, and a full batch is flushed.
    if (block == 0 || !running()) return;
    if (traceMode) {
        if (batch.buffer == nullptr) return;
        *batch.cursor++ = ObjectRecord{block, returnAddress, rawTimeStamp(), saturate32(size), threadId};
        ++batch.count;
        if (batch.count >= batch.capacity) flushObjects(false);
        return;
    }
    // Deferred records are applied first so that older events reach the tables before this one.
    applyDeferred();
    insertLive(size, block, returnAddress, threadId, context);
}

void CHNAllocationHandler::insertLive(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                                      const HNXContext* context) {
    AllocationRecord record{returnAddress, size, kRootStackId, threadId, now()};
    // A block handed out again is no longer a released one, whoever freed it.
    forgetFreed(block);
    record.stackId = captureStack(&record.returnAddress, context);
    liveBlocks.insert(block, record);
    countRegistration();
}

// A live block whose stack its thread walked (innermost first).
void CHNAllocationHandler::insertLiveWalked(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId,
                                            const uint64_t* pcs, uint32_t count) {
    AllocationRecord record{returnAddress, size, kRootStackId, threadId, now()};
    forgetFreed(block);
    CTWKShadowStack& frames = m_frames;
    frames.clear();
    // The walked addresses are innermost first, so they are pushed from the last to the first,
    // giving the outermost frame first.
    for (uint32_t i = count; i > 0; --i) frames.push(callSiteOf(pcs[i - 1]));
    record.stackId = internStack(frames);
    liveBlocks.insert(block, record);
    countRegistration();
}

void CHNAllocationHandler::removeAllocation(uint64_t block) {
    if (!running()) return;
    applyDeferred();
    // A block that was not live is ignored: it is neither counted nor remembered as released.
    if (!liveBlocks.erase(block)) return;
    countRelease();
}

// ------------------------------------------------------- deferred records

namespace {

// The four kinds of event a thread can set aside without the client lock; the applier takes them
// in the order they were pushed.
enum DeferredKind : uint8_t { kDeferredAllocation, kDeferredRelease, kDeferredTake, kDeferredSettle };

// Each record is owned by the list until applyDeferredList deletes it together with its pcs array.
struct DeferredRecord {
    DeferredRecord* next;
    uint64_t block;
    uint64_t size;
    uint64_t returnAddress;
    uint32_t threadId;
    DeferredKind kind;
    bool keepReleased;
    bool released;  // of a settle: the reallocation released the old block
    // Owned by the record and freed with it; null with pcCount 0 when there was no walk or its
    // copy failed.
    uint64_t* pcs = nullptr;  // of an allocation: its walked stack, innermost first
    uint32_t pcCount = 0;
};

}  // namespace

// A list pushed without a lock, newest first; taken whole by the applier.
void CHNAllocationHandler::pushDeferred(void* record) {
    pushDeferredNode(s_deferredHead, static_cast<DeferredRecord*>(record));
}

void CHNAllocationHandler::deferAllocation(uint64_t size, uint64_t block, uint64_t returnAddress, uint32_t threadId) {
    if (block == 0 || !running()) return;
    // Allocated without throwing; when memory runs out the event is dropped and never recorded.
    DeferredRecord* r = new (std::nothrow)
        DeferredRecord{nullptr, block, size, returnAddress, threadId, kDeferredAllocation, false, false};
    if (r != nullptr) pushDeferred(r);
}

void CHNAllocationHandler::deferAllocationWalked(uint64_t size, uint64_t block, uint64_t returnAddress,
                                                 uint32_t threadId, const uint64_t* pcs, uint32_t count) {
    if (block == 0 || !running()) return;
    DeferredRecord* r = new (std::nothrow)
        DeferredRecord{nullptr, block, size, returnAddress, threadId, kDeferredAllocation, false, false};
    if (r == nullptr) return;
    // If the copy of the walked frames cannot be allocated, the record still goes on the list with
    // pcCount 0, and the applier then records the one-frame stack of the return address.
    if (count != 0 && (r->pcs = new (std::nothrow) uint64_t[count]) != nullptr) {
        std::copy(pcs, pcs + count, r->pcs);
        r->pcCount = count;
    }
    pushDeferred(r);
}

// A release kept aside with keepReleased will be remembered: from now on an
// address handed out unrecorded must be forgotten (see forgetReleasedLater),
// also before the applier has run.
void CHNAllocationHandler::deferRelease(uint64_t block, bool keepReleased, uint64_t returnAddress) {
    if (block == 0 || !running()) return;
    if (keepReleased) s_keepsReleased.store(true, std::memory_order_relaxed);
    DeferredRecord* r = new (std::nothrow)
        DeferredRecord{nullptr, block, 0, returnAddress, 0, kDeferredRelease, keepReleased, false};
    if (r != nullptr) pushDeferred(r);
}

// A take moves the live record into m_deferredTakes when applied; a later settle decides whether
// the block was really released or is live again.
void CHNAllocationHandler::deferTake(uint64_t block, bool keepReleased, uint64_t returnAddress) {
    if (block == 0 || !running()) return;
    if (keepReleased) s_keepsReleased.store(true, std::memory_order_relaxed);
    DeferredRecord* r =
        new (std::nothrow) DeferredRecord{nullptr, block, 0, returnAddress, 0, kDeferredTake, keepReleased, false};
    if (r != nullptr) pushDeferred(r);
}

// A settle is queued even when the handler is not running, so that the applier can still drop its
// pending take.
void CHNAllocationHandler::deferSettle(uint64_t block, bool released) {
    if (block == 0) return;
    DeferredRecord* r = new (std::nothrow) DeferredRecord{nullptr, block, 0, 0, 0, kDeferredSettle, false, released};
    if (r != nullptr) pushDeferred(r);
}

// Addresses to drop from the released blocks, kept aside by threads that
// may neither wait for the client lock nor allocate (the allocation would
// come back here). A slot holds an address or 0; an address goes to one of a
// few slots from its hash on. A bit per slot, set once the slot is filled,
// leads the applier to the filled slots alone; the count tells it whether
// to look at all.
namespace {
const size_t kForgetSlots = 4096;
const size_t kForgetProbes = 16;
std::atomic<uint64_t> g_forgetSlots[kForgetSlots];
std::atomic<uint64_t> g_forgetFilled[kForgetSlots / 64];
}  // namespace

// Never allocates and never waits. The pending count is raised before probing so that the applier
// knows to look. A newly stored address keeps its count raised until the applier takes the slot.
void CHNAllocationHandler::forgetReleasedLater(uint64_t block) {
    if (block == 0) return;
    // Every released block is forgotten at the next application anyway.
    if (s_forgetOverflow.load(std::memory_order_acquire)) return;
    s_forgetPending.fetch_add(1, std::memory_order_acq_rel);
    // The address is hashed without its low four bits, and the top 12 bits of the product pick the
    // start. From a start of 4090 the 16 probes are 4090 to 4095 and then 0 to 9.
    size_t start = static_cast<size_t>((block >> 4) * 0x9E3779B97F4A7C15ull >> 52) % kForgetSlots;
    bool stored = false;
    for (size_t i = 0; i < kForgetProbes; ++i) {
        uint64_t expected = 0;
        size_t at = (start + i) % kForgetSlots;
        std::atomic<uint64_t>& slot = g_forgetSlots[at];
        if (slot.compare_exchange_strong(expected, block, std::memory_order_acq_rel)) {
            // The bit is set only after the address is in place, so the applier never takes a bit
            // whose slot has not yet been filled.
            g_forgetFilled[at / 64].fetch_or(uint64_t(1) << (at % 64), std::memory_order_acq_rel);
            return;
        }
        if (expected == block) {  // already waiting (its bit set, also if its filler is not there yet)
            g_forgetFilled[at / 64].fetch_or(uint64_t(1) << (at % 64), std::memory_order_acq_rel);
            stored = true;
            break;
        }
    }
    // Already waiting, or every slot it may take is taken (no holder of the
    // client lock for that many unrecorded allocations). In the latter case the address
    // cannot be kept: the applier forgets every released block instead (a
    // repeated release of an older block may go unseen, but no release of
    // the program is ever taken for a repeated one).
    if (!stored) s_forgetOverflow.store(true, std::memory_order_release);
    // Only the duplicate and overflow paths give back their count here; a fresh store leaves it
    // for the applier.
    s_forgetPending.fetch_sub(1, std::memory_order_acq_rel);
}

// Applies the deferred list first, then the addresses handed out unrecorded, so that the releases
// come before the forgets that must follow them.
void CHNAllocationHandler::applyDeferredRecords() {
    applyDeferredList();
    // The addresses handed out unrecorded. Each is applied after every
    // record kept aside before it: a release of the address was kept aside
    // before the original freed the block, and the block was freed before it
    // was handed out again, so once an address is read here, the list holds
    // any such release (also one pushed while the list above was applied):
    // apply the list again first. Otherwise a late release would remember the
    // address as released while it is in use, and its owner's release would
    // be taken for a repeated one.
    if (s_forgetOverflow.exchange(false, std::memory_order_acq_rel)) {
        applyDeferredList();
        // After an overflow, every released block is dropped, because the addresses that were lost
        // cannot be told apart.
        freedBlocks.clear();
    }
    if (s_forgetPending.load(std::memory_order_acquire) > 0) {
        // A slot filled after its bit was taken here sets the bit again and
        // is applied by the next holder; its filler still counts as pending
        // until then.
        for (size_t word = 0; word < kForgetSlots / 64; ++word) {
            if (g_forgetFilled[word].load(std::memory_order_relaxed) == 0) continue;
            // Exchanging the whole word with 0 takes all of its bits at once; a slot filled
            // afterwards sets its bit again for the next holder.
            uint64_t bits = g_forgetFilled[word].exchange(0, std::memory_order_acq_rel);
            while (bits != 0) {
                // The count of trailing zeros gives the lowest set bit, and bits &= bits - 1
                // clears it. A word of 0b1010 gives slot word*64+1, then word*64+3.
                size_t at = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                uint64_t block = g_forgetSlots[at].exchange(0, std::memory_order_acq_rel);
                // A bit can outlive its address when a duplicate filler sets it again after this
                // loop emptied the slot; such a slot is skipped without lowering the count.
                if (block == 0) continue;
                s_forgetPending.fetch_sub(1, std::memory_order_acq_rel);
                // Only needed when records arrived during this loop, so each forget still follows
                // every release pushed before it.
                if (s_deferredHead.load(std::memory_order_acquire) != nullptr) applyDeferredList();
                forgetFreed(block);
            }
        }
    }
}

void CHNAllocationHandler::applyDeferredList() {
    // The whole list is taken at once, oldest first. When the handler is not running or is in
    // trace mode, records are freed without effect, except that settles still drop their pending
    // takes.
    DeferredRecord* ordered = takeDeferredOldestFirst<DeferredRecord>(s_deferredHead);
    bool collect = running() && !traceMode;
    while (ordered != nullptr) {
        DeferredRecord* r = ordered;
        ordered = r->next;
        if (collect) {
            switch (r->kind) {
                case kDeferredRelease: {
                    AllocationRecord record;
                    // A release counts only when the block was live; it is remembered only when
                    // keepReleased asked for it.
                    if (liveBlocks.erase(r->block, &record)) {
                        if (r->keepReleased) {
                            // The release's own call site (the record keeps
                            // the allocation's return address).
                            record.stackId = internCallSite(r->returnAddress);
                            rememberFreed(r->block, record);
                        }
                        countRelease();
                    }
                    break;
                }
                case kDeferredAllocation:
                    // A record with a walked stack keeps that stack; one without a walk gets the
                    // one-frame stack of its return address, since no context survives the
                    // deferral.
                    if (r->pcCount != 0)
                        insertLiveWalked(r->size, r->block, r->returnAddress, r->threadId, r->pcs, r->pcCount);
                    else
                        insertLive(r->size, r->block, r->returnAddress, r->threadId, nullptr);
                    break;
                case kDeferredTake: {
                    AllocationRecord record;
                    if (liveBlocks.erase(r->block, &record)) {
                        // The compaction count is kept with the record so that a later settle can
                        // tell whether its stack id still names the same stack.
                        m_deferredTakes[r->block] = DeferredTake{record, compactions};
                        if (r->keepReleased) {
                            AllocationRecord released = record;
                            released.stackId = internCallSite(r->returnAddress);
                            rememberFreed(r->block, released);
                        }
                    }
                    break;
                }
                case kDeferredSettle:
                    settleDeferredTake(r->block, r->released);
                    break;
            }
        } else if (r->kind == kDeferredSettle) {
            // With no collection, the pending take is discarded without touching any table.
            m_deferredTakes.erase(r->block);
        }
        // Both the frame array and the record are freed on every path, including records that were
        // skipped.
        delete[] r->pcs;
        delete r;
    }
}

// A settle without a matching take does nothing. A released block only counts its release now,
// since any released entry was already made at the take; otherwise the block becomes live again.
void CHNAllocationHandler::settleDeferredTake(uint64_t block, bool released) {
    auto it = m_deferredTakes.find(block);
    if (it == m_deferredTakes.end()) return;  // the block was not live at the take
    DeferredTake take = it->second;
    m_deferredTakes.erase(it);
    if (released) {
        countRelease();
        return;
    }
    // Not released after all: no released block, and live again. (Nobody
    // else can have been handed the address: the block was never freed.)
    forgetFreed(block);
    // A block already live again keeps its newer record.
    if (!liveBlocks.contains(block)) {
        // A compaction in between renumbered the stacks: keep the call site.
        if (take.generation != compactions) take.record.stackId = internCallSite(take.record.returnAddress);
        liveBlocks.insert(block, take.record);
    }
}

// Marks that released blocks are now kept, then stores the record within freedBlocksLimit; the
// warning is logged at most once per handler, on the first true result from remember.
void CHNAllocationHandler::rememberFreed(uint64_t block, const AllocationRecord& record) {
    if (!s_keepsReleased.load(std::memory_order_relaxed)) s_keepsReleased.store(true, std::memory_order_relaxed);
    if (freedBlocks.remember(block, record, freedBlocksLimit) && !m_freedLimitLogged) {
        m_freedLimitLogged = true;
        logLine("Warning: more than %llu released blocks kept for double-deallocation checking; "
                "the oldest are forgotten",
                static_cast<unsigned long long>(freedBlocksLimit));
    }
}

void CHNAllocationHandler::forgetFreed(uint64_t block) { freedBlocks.erase(block); }

// Returns false only for a repeated release. A live block is removed and remembered under its
// release's call site; an address that is neither live nor remembered is ignored and not counted.
bool CHNAllocationHandler::removeAllocationChecked(uint64_t block, uint64_t returnAddress, uint32_t threadId,
                                                   const HNXContext* context) {
    if (!running()) return true;
    applyDeferred();
    AllocationRecord record;
    if (liveBlocks.erase(block, &record)) {
        record.stackId = internCallSite(returnAddress);
        rememberFreed(block, record);
        countRelease();
        return true;
    }
    auto freed = freedBlocks.find(block);
    if (freed == freedBlocks.end()) return true;
    // Pairs this release, whose size is 0, with the first release's record; unlike the first
    // release, it gets a full captured stack.
    CHNRepeatedRelease repeated{{returnAddress, 0, kRootStackId, threadId, now()}, freed->second};
    repeated.stackId = captureStack(&repeated.returnAddress, context);
    // The released entry is kept, so a third release of the same block is reported as well, in the
    // same list.
    doubleFrees[block].push_back(repeated);
    return false;
}

// Moves the live record out to the caller without counting a release; releaseTaken or restoreTaken
// finishes the job. Returns false for block 0, when not running, or when the block was not live.
bool CHNAllocationHandler::takeAllocation(uint64_t block, AllocationRecord* record, bool keepReleased,
                                          uint64_t returnAddress) {
    if (block == 0 || !running()) return false;
    applyDeferred();
    if (!liveBlocks.erase(block, record)) return false;
    if (keepReleased) {
        AllocationRecord released = *record;
        released.stackId = internCallSite(returnAddress);
        rememberFreed(block, released);
    }
    return true;
}

// Finishes a take by counting the release, remembering it under this call site when asked to.
void CHNAllocationHandler::releaseTaken(uint64_t block, AllocationRecord record, bool keepReleased,
                                        uint64_t returnAddress) {
    applyDeferred();
    if (keepReleased) {
        record.stackId = internCallSite(returnAddress);
        rememberFreed(block, record);
    }
    countRelease();
}

// The caller supplies the compaction count from the time of the take; a mismatch means the stack
// id is stale.
void CHNAllocationHandler::restoreTaken(uint64_t block, AllocationRecord record, uint64_t generation) {
    applyDeferred();
    // Not released after all (the block was live at the take, so a released
    // entry of it is the take's own).
    forgetFreed(block);
    // A compaction in between renumbered the stacks: keep the call site.
    if (generation != compactions) record.stackId = internCallSite(record.returnAddress);
    liveBlocks.insert(block, record);
}

bool CHNAllocationHandler::hasOutstanding() {
    applyDeferred();
    // Outstanding means trace records not yet flushed, live blocks, or handle registrations and
    // releases whose counts differ.
    return batch.count != 0 || !liveBlocks.empty() || handleRegistrations != handleReleases;
}

void CHNAllocationHandler::clearAllocations() {
    applyDeferred();
    liveBlocks.clear();
}

void CHNAllocationHandler::forEachLiveBlock(
    const std::function<void(uint64_t block, const AllocationRecord&)>& visit) {
    applyDeferred();
    // Visits the blocks in the order sorted() gives, after the deferred records have been applied.
    for (const auto& kv : liveBlocks.sorted()) visit(kv.first, kv.second);
}

void CHNAllocationHandler::groupByCallSite(CTWKCallSiteMap& map, bool deleteRecords) {
    applyDeferred();
    for (const auto& kv : liveBlocks.sorted()) map.addRecord(kv.second);
    // With deleteRecords the live blocks are dropped after grouping; the grouped map keeps its own
    // copies.
    if (deleteRecords) liveBlocks.clear();
}

// --------------------------------------------------------------- handles

CHandleMap& CHNAllocationHandler::mapForType(uint32_t type) {
    // Every type outside the named ones and the GDI range, module handles included, goes to the
    // kernel map.
    if (type == kHandleTypeCriticalSection) return criticalSections;
    if (type == kHandleType35) return type35Handles;
    if (type == kHandleTypeWindow) return windowHandles;
    if (type >= kHandleTypeGdiFirst && type <= kHandleTypeGdiLast) return gdiHandles;
    return kernelHandles;
}

// A module handle that is already present only gains a reference and keeps its first stack. Any
// other handle found again is logged in verbose mode and then replaced. A stack other than
// kNoStackId is used as given, with no capture.
StackId CHNAllocationHandler::registerHandle(uint64_t returnAddress, uint32_t threadId, uint64_t handle, uint32_t type,
                                             const HNXContext* context, StackId stack) {
    if (!running()) return stack;
    CHandleMap& map = mapForType(type);
    auto it = map.find(handle);
    if (it != map.end()) {
        HandleRecord& old = it->second;
        if (type == kHandleTypeModule) {
            ++old.refCount;
            return old.stackId;
        }
        if (verbose()) {
            if (old.type == type)
                logLine("ERROR: register the same handle %p of type=%d:\n\t old_tid=%d, new_tid=%d",
                        (unsigned long long)handle, type, old.threadId, threadId);
            else
                logLine("ERROR: register the same handle %p with different types:\n\t old_type=%d, new_type=%d;\n\t"
                        "old_tid=%d, new_tid=%d",
                        (unsigned long long)handle, old.type, type, old.threadId, threadId);
        }
    }
    HandleRecord record{returnAddress, threadId, handle, type, stack, now(), 1};
    if (stack == kNoStackId) record.stackId = captureStack(&record.returnAddress, context);
    map[handle] = record;
    ++handleRegistrations;
    countRegistration();
    return record.stackId;
}

// A handle with more than one reference loses one; the entry goes only when its count reaches 1 or
// less.
bool CHNAllocationHandler::releaseFromMap(CHandleMap& map, uint64_t handle) {
    auto it = map.find(handle);
    if (it == map.end()) return false;
    if (it->second.refCount <= 1)
        map.erase(it);
    else
        --it->second.refCount;
    return true;
}

void CHNAllocationHandler::unregisterHandle(uint64_t handle, uint32_t typeHint) {
    if (!running()) return;
    bool found;
    // A typed hint is looked up in its own map first and then in the kernel map; any other hint
    // looks only at the kernel map.
    if (typeHint == kHandleTypeCriticalSection || typeHint == kHandleType35 || typeHint == kHandleTypeWindow ||
        (typeHint >= kHandleTypeGdiFirst && typeHint <= kHandleTypeGdiLast))
        found = releaseFromMap(mapForType(typeHint), handle) || releaseFromMap(kernelHandles, handle);
    else
        found = releaseFromMap(kernelHandles, handle);
    if (!found) {
        // A release of an unknown handle is counted apart and does not trigger a compaction check.
        ++undefinedHandleReleases;
        return;
    }
    ++handleReleases;
    countRelease();
}

uint32_t CHNAllocationHandler::getHandleType(uint64_t handle) const {
    auto it = kernelHandles.find(handle);
    // Only the kernel map is consulted; a handle missing from it reports kHandleTypeDuplicated.
    return it == kernelHandles.end() ? kHandleTypeDuplicated : it->second.type;
}

// ------------------------------------------------------- growth control

bool CHNAllocationHandler::checkMemory(bool& deep) {
    // Above 5,000,000 trie nodes or on a low-memory signal a deep compaction is asked for; above
    // 1,000,000 a shallow one.
    if (verbose()) {
        logLine("== Number of collected stacks: %u", trie.nodeCount());
        logLine("== Number of running threads: %u", runningThreads());
        logLine("== Total allocations: %llu\n== Total deallocations: %llu", totalAllocations, totalDeallocations);
    }
    deep = false;
    if (g_handlerEnv.isMemoryLow != nullptr && g_handlerEnv.isMemoryLow()) {
        deep = true;
        return true;
    }
    if (trie.nodeCount() > 5000000) {
        deep = true;
        return true;
    }
    if (trie.nodeCount() > 1000000) return true;
    // Otherwise, with more than 20 running threads the depth is halved, but never below 1: a depth
    // of 7 becomes 3, and 3 or 2 become 1.
    int32_t depth = stackDepth();
    if (depth > 1 && runningThreads() > 20 && g_trieHooks.setStackDepth != nullptr)
        g_trieHooks.setStackDepth(depth / 2 > 1 ? depth / 2 : 1);
    return false;
}

// Every id still held gets a key in remap, initially mapped to the root. trie.compact renumbers
// them, and each holder then rewrites its ids through the map.
void CHNAllocationHandler::compact(bool deep) {
    if (verbose()) logLine("CHNAllocationHandler::compact(%d)", deep ? 1 : 0);
    applyDeferred();
    ++compactions;
    std::map<StackId, StackId> remap;
    liveBlocks.collectStacks(remap);
    // Released blocks: up to the bound, mostly of a few release call sites;
    // an id like the one before is not looked up again.
    StackId previous = kNoStackId;
    // Consecutive entries with the same id skip the lookup; an id that comes back later is simply
    // emplaced again and ignored.
    for (const auto& kv : freedBlocks)
        if (kv.second.stackId != previous) remap.emplace(previous = kv.second.stackId, kRootStackId);
    for (const auto& kv : doubleFrees)
        for (const CHNRepeatedRelease& r : kv.second) {
            remap.emplace(r.stackId, kRootStackId);
            remap.emplace(r.firstRelease.stackId, kRootStackId);
        }
    for (CHandleMap* m : {&kernelHandles, &windowHandles, &gdiHandles, &type35Handles, &criticalSections})
        m->collectStacks(remap);
    if (g_handlerEnv.collectThreadStacks != nullptr) g_handlerEnv.collectThreadStacks(remap);
    // "No stack" stays "no stack"; the root and unknown ids become the root
    // (0), which no real stack carries.
    remap.erase(kNoStackId);
    trie.compact(remap, deep);
    // Added back after the trie has renumbered, so that holders of kNoStackId keep it.
    remap[kNoStackId] = kNoStackId;
    // The site cache holds ids of the old numbering and is emptied so none of them is served
    // again.
    std::fill(m_siteStacks.begin(), m_siteStacks.end(), SiteStack{0, kRootStackId});

    liveBlocks.remapStacks(remap);
    // from and to remember the last id looked up, so a run of released blocks with the same
    // release site costs one map lookup.
    StackId from = kNoStackId, to = kNoStackId;
    for (auto& kv : freedBlocks) {
        StackId& id = kv.second.stackId;
        if (id != from) {
            from = id;
            to = id;
            remapOne(to, remap);
        }
        id = to;
    }
    for (auto& kv : doubleFrees)
        for (CHNRepeatedRelease& r : kv.second) {
            remapOne(r.stackId, remap);
            remapOne(r.firstRelease.stackId, remap);
        }
    for (CHandleMap* m : {&kernelHandles, &windowHandles, &gdiHandles, &type35Handles, &criticalSections})
        m->remapHandleStacks(remap);
    if (g_handlerEnv.remapThreadStacks != nullptr) g_handlerEnv.remapThreadStacks(remap);
#ifdef HNX_IN_TOOL
    // The per-thread frames name stacks of the old numbering: drop them.
    if (unwindCache != nullptr) {
        // A deep compaction empties the unwind cache and leaves fast mode; a shallow one drops
        // only the per-thread frames.
        if (deep) {
            unwindCache->clear();
            unwindCache->setFastMode(false);
        } else {
            unwindCache->dropThreadFrames();
        }
    }
#endif
    // The private heap gets a chance to give back space freed by the trie's compaction.
    if (g_handlerEnv.useMemoryManagement && g_memoryAllocator != nullptr) g_memoryAllocator->cleanup();
}

#ifdef HNX_IN_TOOL
// ------------------------------------------------------ export for the scan

void CHNAllocationHandler::exportAllocations(std::map<uint64_t, LeakBlockRecord*>& table, bool deleteRecords) {
    applyDeferred();
    for (const auto& kv : liveBlocks.sorted()) {
        if (table.count(kv.first) != 0) continue;
        const AllocationRecord& r = kv.second;
        LeakBlockRecord* b = new LeakBlockRecord();
        b->address = kv.first;
        b->size = r.size;
        b->callSite = getCallSite(r.returnAddress);
        b->reached = 0;
        b->totalSize = r.size;
        b->blockCount = 1;
        b->timeStamp = r.timeStamp;
        b->keys[CTWKCallsiteStackKey{1, r.size, r.stackId, r.threadId}] = 1;
        table[kv.first] = b;
    }
    if (deleteRecords) liveBlocks.clear();
}

// ---------------------------------------------------- internal-table dump

namespace {

// Collects delimited fields into one wide line. Each byte becomes one wchar_t, with no locale
// conversion, so only single-byte text comes out as written.
struct DumpLine {
    std::wostream& out;
    std::wstring delimiter;
    std::wstring text;
    bool first = true;

    DumpLine(std::wostream& o, const std::wstring& d) : out(o), delimiter(d) {}
    DumpLine& field(const std::string& s) {
        if (!first) text += delimiter;
        first = false;
        for (unsigned char c : s) text += wchar_t(c);
        return *this;
    }
    DumpLine& u(uint64_t v) { return field(std::to_string(static_cast<unsigned long long>(v))); }
    DumpLine& s(int64_t v) { return field(std::to_string(static_cast<long long>(v))); }
    // A closing delimiter ends the line with an empty last field; the line is flushed on every
    // write.
    void end(bool closingDelimiter = false) {
        if (closingDelimiter) text += delimiter;
        out << text << L"\n";
        out.flush();
    }
};

std::wstring dumpDelimiter() {
    std::wstring d;
    // The delimiter is widened byte by byte, the same way as the fields.
    for (const char* p = CHNCmdLineParser::instance()->getCsvDelimiter(); *p; ++p) d += wchar_t(static_cast<unsigned char>(*p));
    return d;
}

void title(std::wostream& out, const wchar_t* text) {
    out << text << L"\n";
    out.flush();
}

void dumpStack(std::wostream& out, const std::wstring& delim, const CTWKShadowStackMap& trie, StackId id) {
    CTWKShadowStack frames;
    // A stack the trie cannot produce writes nothing, not even its title.
    if (!trie.getStack(id, frames, 0)) return;
    title(out, L"\tCTWKShadowStack");
    DumpLine(out, delim).u(id).end();
    for (const TWKSSEntry& e : frames) {
        title(out, L"\tTWKSSEntry");
        DumpLine(out, delim).u(e.address).u(e.offset).u(e.moduleId).u(0).end();
    }
}

// Writes at most the parser's depth of frames, starting from the last entry and working back: with
// 10 frames and a depth of 4, the frames at 9, 8, 7 and 6. A depth of 0 or less writes nothing,
// and frames whose symbol lookup fails are skipped.
void dumpStackSymbols(std::wostream& out, const std::wstring& delim, const CTWKShadowStackMap& trie, StackId id) {
    CTWKShadowStack frames;
    if (!trie.getStack(id, frames, 0)) return;
    int32_t depth = CHNCmdLineParser::instance()->getStackDepth();
    size_t n = frames.size();
    size_t limit = depth > 0 ? std::min(n, size_t(depth)) : 0;
    for (size_t k = 0; k < limit; ++k) {
        const TWKSSEntry& e = frames[n - 1 - k];
        SymbolInfo info;
        if (!CHNSymbols::instance()->lookup(e.offset, e.moduleId, info)) continue;
        DumpLine(out, delim).u(e.offset).u(e.moduleId).field(info.name).field(info.file).s(int32_t(info.line)).end();
    }
}

}  // namespace

void CHandleMap::dumpStacks(std::wostream& out, const CTWKShadowStackMap& trie) const {
    std::wstring delim = dumpDelimiter();
    for (const auto& kv : *this) dumpStack(out, delim, trie, kv.second.stackId);
}

void CHandleMap::dumpSymbols(std::wostream& out, const CTWKShadowStackMap& trie) const {
    std::wstring delim = dumpDelimiter();
    for (const auto& kv : *this) dumpStackSymbols(out, delim, trie, kv.second.stackId);
}

void CHandleMap::dumpRecords(std::wostream& out) const {
    std::wstring delim = dumpDelimiter();
    for (const auto& kv : *this) {
        const HandleRecord& r = kv.second;
        DumpLine(out, delim)
            .u(kv.first)
            .u(r.returnAddress)
            .u(r.handle)
            .u(r.stackId)
            .u(r.threadId)
            .s(int32_t(r.type))
            .u(r.timeStamp)
            .end(true);
    }
}

// Writes the sections in a fixed order: modules, stacks, call-site groups, symbols, root ranges,
// the allocation table, handle records and threads. It stops after the modules when no handler
// exists.
void dumpTables(CHNReportContext* context, std::wostream& out) {
    std::wstring delim = dumpDelimiter();
    CHNModuleList* modules = CHNModuleList::instance();
    if (modules != nullptr) {
        title(out, L"\tModules");
        for (uint32_t id = 1; id <= modules->modules.size(); ++id) {
            auto it = modules->modules.find(id);
            if (it == modules->modules.end()) continue;
            DumpLine(out, delim).field(it->second.name).u(it->second.low).u(it->second.high).end();
        }
    }
    CHNAllocationHandler* handler = CHNAllocationHandler::instance();
    if (handler == nullptr) return;
    const CTWKShadowStackMap& trie = handler->trie;
    CTWKCallSiteMap groups;
    // Grouping with false leaves the live blocks in place for the export below.
    handler->groupByCallSite(groups, false);
    // The handle maps are copied, so every section below reads the same snapshot.
    CHandleMap kernel = handler->kernelHandles, window = handler->windowHandles, gdi = handler->gdiHandles,
               type35 = handler->type35Handles, critical = handler->criticalSections;

    title(out, L"\tCHNAllocationHandler");
    title(out, L"\tCTWKShadowStackMap");
    for (const auto& site : groups)
        for (const auto& e : site.second) dumpStack(out, delim, trie, e.first.stackId);
    for (const CHandleMap* m : {&kernel, &window, &gdi, &critical, &type35}) m->dumpStacks(out, trie);

    title(out, L"\tCTWKCallSiteMap");
    for (const auto& site : groups) {
        title(out, L"\t\tCTWKCallSiteMap-entry");
        DumpLine(out, delim).u(site.first).end();
        for (const auto& e : site.second) {
            title(out, L"\t\t\tCTWKCallsiteStackKey");
            DumpLine(out, delim).s(e.first.kind).u(e.first.size).u(e.first.stackId).u(e.first.threadId).end();
            title(out, L"\t\t\tCTWKCallsiteStack");
            DumpLine(out, delim).u(e.second.count).u(e.second.timeStamp).end();
            for (const auto& pair : e.second.entries) {
                title(out, L"\t\t\t\tCTWKCallsiteStack-entry");
                DumpLine(out, delim).u(pair.first).u(pair.second).end();
            }
        }
    }

    title(out, L"\tCHNSymbols");
    for (const auto& site : groups)
        for (const auto& e : site.second) dumpStackSymbols(out, delim, trie, e.first.stackId);
    for (const CHandleMap* m : {&kernel, &window, &gdi, &type35, &critical}) m->dumpSymbols(out, trie);

    // The range map is returned on the heap and deleted here once written.
    std::map<uint64_t, uint64_t>* ranges = context != nullptr ? context->scanner().getRootRanges() : nullptr;
    if (ranges != nullptr) {
        title(out, L"\tReadWriteSections");
        for (const auto& r : *ranges) DumpLine(out, delim).u(r.first).u(r.second).end();
        delete ranges;
    }

    std::map<uint64_t, LeakBlockRecord*> table;
    // The export only fills the table; every entry is deleted after it is written.
    handler->exportAllocations(table, false);
    if (!table.empty()) {
        title(out, L"\tAllocationTable");
        for (const auto& kv : table) {
            const LeakBlockRecord* b = kv.second;
            title(out, L"\tAllocationEntry");
            DumpLine(out, delim)
                .u(kv.first)
                .u(b->callSite)
                .u(b->address)
                .s(b->reached)
                .u(b->size)
                .s(int32_t(b->blockCount))
                .u(b->totalSize)
                .end();
            title(out, L"\t\tAllocationStack");
            for (const auto& k : b->keys) DumpLine(out, delim).u(k.first.size).u(k.first.stackId).u(k.first.threadId).u(k.second).end();
        }
    }
    for (auto& kv : table) delete kv.second;

    // Handle records are written only when resource-leak checking is on.
    if (CHNCmdLineParser::instance()->checkResourceLeaks()) {
        title(out, L"\tCHandleMap");
        for (const CHandleMap* m : {&kernel, &window, &gdi, &type35, &critical}) m->dumpRecords(out);
    }

    title(out, L"\tCHNThreadManager");
    CHNThreadManager* threads = CHNThreadManager::existing();
    if (threads != nullptr) {
        for (const auto& kv : threads->getThreads()) {
            const ThreadRecord* r = kv.second;
            // Each thread line ends with a closing delimiter, like the handle records.
            DumpLine(out, delim).u(r->birth).u(r->death).u(r->tid).u(r->birthStack).u(r->deathStack).end(true);
        }
    }
}
#endif
