// The fast unwinder with its caches, the stack walker over the symbol
// engine, and the decoding of a return address into its call instruction.
#ifndef HNX_SHADOW_STACK_UNWIND_H
#define HNX_SHADOW_STACK_UNWIND_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "shadow_stack.h"

// ------------------------------------------------------------ call sites

// What the call-site decoder needs: whether an address lies outside every
// loaded module, and a read of code bytes that fails instead of faulting.
struct CallSiteEnv {
    bool (*isUnloadedAddress)(uint64_t address);
    bool (*readCode)(uint64_t address, void* out, size_t size);
};
// The environment getCallSite uses; the tool installs the module list and
// guarded reads at start-up. By default every address counts as unloaded.
extern CallSiteEnv g_callSiteEnv;

// The address of the call instruction before a return address.
uint64_t getCallSite(uint64_t returnAddress);
uint64_t getCallSite(uint64_t returnAddress, const CallSiteEnv& env);

#ifdef HNX_IN_TOOL
#include <windows.h>
#include <dbghelp.h>

#include "zov_client.h"

// ------------------------------------------------------------ stack walker

class CHNStackWalker {
  public:
    virtual void initFirstFrame(const LEVEL_ZOVCLIENT::REG_CONTEXT* context) = 0;
    virtual bool nextFrame() = 0;
    virtual uint64_t getPC() = 0;
    virtual uint64_t getStackPointer() = 0;
    virtual uint64_t getFramePointer() = 0;
    virtual uint32_t getThreadId() = 0;
    virtual ~CHNStackWalker() {}
    virtual bool isCommittedPage(uint64_t address) = 0;
};

class CHNDbgHelpStackWalker : public CHNStackWalker {
  public:
    CHNDbgHelpStackWalker();
    ~CHNDbgHelpStackWalker() override;
    void initFirstFrame(const LEVEL_ZOVCLIENT::REG_CONTEXT* context) override;
    bool nextFrame() override;
    uint64_t getPC() override { return m_frame.AddrPC.Offset; }
    uint64_t getStackPointer() override { return m_frame.AddrStack.Offset; }
    uint64_t getFramePointer() override { return m_frame.AddrFrame.Offset; }
    uint32_t getThreadId() override { return m_threadId; }
    bool isCommittedPage(uint64_t address) override;
    // The frame pointer register of the frame reached (the walk restores
    // it); the given value when the symbol engine never ran.
    uint64_t getContextFramePointer(uint64_t otherwise) const {
        return m_contextFilled ? m_context->Rbp : otherwise;
    }

  private:
    bool walkOnce();
    void fillContext();
    HANDLE m_thread;
    const LEVEL_ZOVCLIENT::REG_CONTEXT* m_source;
    bool m_contextFilled;
    uint32_t m_threadId;
    STACKFRAME64 m_frame;
    CONTEXT* m_context;  // 16-byte aligned copy
    alignas(16) unsigned char m_contextStorage[sizeof(CONTEXT) + 16];
    uint64_t m_stackLimit;
};

// Reads a stack word only when it lies in the current thread's committed
// stack; false instead of a fault for anything else.
bool readStackWord(uint64_t address, uint64_t& value);
// Reads any memory of the process without faulting.
bool guardedRead(uint64_t address, void* out, size_t size);
// Walks the calling thread's stack from a context saved at a routine's
// entry (or at a return address) by the functions' unwind data alone,
// without the client lock or the unwinder's caches (for a thread that must
// not wait for that lock); return addresses, innermost first, at most max.
// Ends at the first frame without usable unwind data.
size_t walkStackUncached(const LEVEL_ZOVCLIENT::REG_CONTEXT* ctxt, uint64_t returnAddress, uint64_t* pcs,
                         size_t max);
// Forgets the pages of [low, high) remembered as readable: called when an
// image there is unloaded, before its pages may go.
void forgetReadablePages(uint64_t low, uint64_t high);

// ------------------------------------------------------------- fast unwind

struct UnwindCachedFrame {
    uint64_t sp;
    uint64_t pc;
    uint64_t guard;  // the stack word at sp - 8 when cached
};

// How a frame whose code is at pc finds its caller, read once from the
// function's unwind data: the caller's stack pointer is base + spOffset
// (base: the frame's stack pointer, or its frame pointer when the function
// keeps one), the return address is the word just below it, and the
// caller's frame pointer is the frame's own or the word at slot base +
// fpOffset. Return addresses never lie in a prolog or an epilog, so one rule
// holds for every visit of the same pc.
struct UnwindRule {
    uint64_t pc;  // 0: empty slot
    int32_t spOffset;
    int32_t fpOffset;
    uint64_t callSite;  // getCallSite(pc), 0 until asked
    uint8_t known;      // 0: the function has no usable unwind data
    uint8_t spFromFp;
    uint8_t fpSaved;
    uint8_t fpSlotFromFp;
};

// The outcome of a walk against a thread's cached frames.
struct UnwindWalk {
    size_t top = 0;               // cached frames that stay
    uint32_t climb = 0;           // levels to climb from base first
    StackId base = kRootStackId;  // the stack the kept frames were interned as
    size_t foundCount = 0;        // new frames, in the entry's found buffer
    uint64_t returnAddress = 0;   // the call's return address as the walk took it
    uint32_t steps = 0;           // taken by unwind rules, for the statistics
};

// A walk made by a thread before it takes the client lock (see
// CHNUnwindCache::prepare), with what it was made from: taken over by the
// capture of the same call under the lock when nothing changed meanwhile.
struct PreparedWalk {
    bool valid = false;
    const void* context = nullptr;
    uint64_t returnAddressIn = 0;
    uint64_t generation = 0;
    int32_t depth = 0;
    UnwindWalk walk;
};

// One thread's cached frames, and its own buffers for a walk: touched by
// that thread alone, so that a walk does not pull lines another processor
// wrote last. When every thread's frames are dropped (a compaction
// renumbered the stacks), the cache's generation moves on, and each thread
// drops its own frames when it next finds its generation behind.
struct UnwindCacheEntry {
    std::vector<UnwindCachedFrame> frames;  // outermost first
    StackId stackId = kRootStackId;
    uint64_t generation = 0;                // of frames and stackId
    std::vector<UnwindCachedFrame> found;   // the frames a walk found, innermost first
    std::vector<uint64_t> pcs;              // what unwind hands back
    CTWKShadowStack shadow;                 // the frames the handler interns
    PreparedWalk prepared;
    // Unwind rules read by this thread outside the client lock,
    // direct-mapped by pc, valid for one generation of the rules.
    std::vector<UnwindRule> rules;
    uint64_t rulesGeneration = 0;
    // Rules read that way (with and without usable data), not yet in the
    // statistics.
    uint32_t rulesKnown = 0;
    uint32_t rulesUnknown = 0;
};

class CHNUnwindCache {
  public:
    CHNUnwindCache();
    ~CHNUnwindCache();
    // New frames' program counters outermost first, the stack they continue
    // (base) and the levels to climb from it first. The vector is the
    // calling thread's own, valid until its next walk; entry is the
    // thread's entry (null after a walk of the symbol engine alone), whose
    // frame buffer the handler uses and whose stack it sets (setStackId).
    std::vector<uint64_t>& unwind(StackId& base, uint32_t& climb, uint64_t& returnAddress,
                                  const LEVEL_ZOVCLIENT::REG_CONTEXT* context, UnwindCacheEntry*& entry);
    // Without the client lock: the walk of the calling thread's stack from
    // the context of a call it is about to record, kept for the capture of
    // that call under the lock (unwind), which takes it over when nothing
    // changed meanwhile. Walks only as far as known unwind rules lead; a
    // walk that needs the symbol engine is left to the capture. Only for a
    // thread that has an entry already.
    void prepare(uint64_t returnAddress, const LEVEL_ZOVCLIENT::REG_CONTEXT* context);
    // Forgets the calling thread's prepared walk (its call was not
    // captured).
    void discardPrepared();
    // The stack the thread's cached frames were interned as.
    void setStackId(UnwindCacheEntry* entry, StackId id) {
        if (entry != nullptr && m_fast) entry->stackId = id;
    }
    void dropCurrentThread();
    // Forgets all cached frames and unwind steps.
    void clear();
    // Forgets the cached frames of every thread (their stack ids were
    // renumbered by a compaction); the unwind steps stay.
    void dropThreadFrames();
    void setFastMode(bool on) {
        m_fast = on;
        m_fastShared.store(on, std::memory_order_relaxed);
    }
    bool fastMode() const { return m_fast; }
    void printUnwindStatistics();

  private:
    void unwindSlow(uint64_t& returnAddress, const LEVEL_ZOVCLIENT::REG_CONTEXT* context);
    void unwindWithSymbolEngine(std::vector<uint64_t>& pcs, uint64_t& returnAddress,
                                const LEVEL_ZOVCLIENT::REG_CONTEXT* context);
    bool walk(UnwindCacheEntry& entry, uint64_t pc, uint64_t sp, uint64_t fp, uint64_t returnAddress, int32_t depth,
              bool locked, UnwindWalk& result);
    void commit(UnwindCacheEntry& entry, const UnwindWalk& result, std::vector<uint64_t>& pcs);
    void syncGeneration(UnwindCacheEntry& entry);
    UnwindCacheEntry* slotEntry() const;
    static uint32_t currentThread();
    UnwindCacheEntry& threadEntry(uint32_t tid);
    void forgetThread(uint32_t tid);
    void setThreadSlot(UnwindCacheEntry* entry);
    // The entries by thread; each thread also finds its own through a TLS
    // slot (the map's nodes stay where they are until erased, and only a
    // thread's own end erases its entry).
    std::map<uint32_t, UnwindCacheEntry> m_threads;
    uint32_t m_slot;
    std::vector<uint64_t> m_pcs;  // of a walk of the symbol engine alone
    std::atomic<uint64_t> m_generation{1};  // of every thread's frames
    std::atomic<bool> m_fastShared{true};   // m_fast, for threads without the lock
    bool m_fast;
    bool m_counting;  // the statistics are printed (-log)
};

// The call site of a return address, remembered with its unwind rule
// (client lock held).
uint64_t cachedCallSite(uint64_t returnAddress);
// Forgets the unwind rules and call sites read so far (code unloaded).
void forgetUnwindRules();
#endif

#endif
