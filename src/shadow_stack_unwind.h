// The fast unwinder with its caches, the stack walker over the symbol
// engine, and the decoding of a return address into its call instruction.
#ifndef HNX_SHADOW_STACK_UNWIND_H
#define HNX_SHADOW_STACK_UNWIND_H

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

struct UnwindCacheEntry {
    std::vector<UnwindCachedFrame> frames;  // outermost first
    StackId stackId = kRootStackId;
};

class CHNUnwindCache {
  public:
    CHNUnwindCache();
    ~CHNUnwindCache();
    // New frames' program counters outermost first, the stack they continue
    // (base) and the levels to climb from it first.
    void unwind(std::vector<uint64_t>& pcs, StackId& base, uint32_t& climb,
                uint64_t& returnAddress, const LEVEL_ZOVCLIENT::REG_CONTEXT* context);
    void setStackId(StackId id);
    void dropCurrentThread();
    // Forgets all cached frames and unwind steps.
    void clear();
    // Forgets the cached frames of every thread (their stack ids were
    // renumbered by a compaction); the unwind steps stay.
    void dropThreadFrames();
    void setFastMode(bool on) { m_fast = on; }
    bool fastMode() const { return m_fast; }
    void printUnwindStatistics();

  private:
    void unwindWithSymbolEngine(std::vector<uint64_t>& pcs, uint64_t& returnAddress,
                                const LEVEL_ZOVCLIENT::REG_CONTEXT* context);
    UnwindCacheEntry& threadEntry(uint32_t tid);
    void forgetThread(uint32_t tid);
    std::map<uint32_t, UnwindCacheEntry> m_threads;
    UnwindCacheEntry* m_lastEntry = nullptr;
    uint32_t m_lastThread = 0;
    std::vector<UnwindCachedFrame> m_found;
    bool m_fast;
};

// The call site of a return address, remembered with its unwind rule
// (client lock held).
uint64_t cachedCallSite(uint64_t returnAddress);
// Forgets the unwind rules and call sites read so far (code unloaded).
void forgetUnwindRules();
#endif

#endif
