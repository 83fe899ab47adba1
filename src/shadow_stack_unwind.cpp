// Decoding of call sites from return addresses (portable), and on Windows
// the fast unwinder with its caches and the stack walker over the symbol
// engine. Application memory is never trusted: every read of its stack or
// code goes through a guarded read that ends the walk instead of faulting.
#include "shadow_stack_unwind.h"

namespace {

bool everythingUnloaded(uint64_t) { return true; }
bool noRead(uint64_t, void*, size_t) { return false; }

// A call-form ModRM byte: reg field 2 (call near) or 3 (call far).
inline bool callForm(uint8_t m) {
    uint8_t reg = (m >> 3) & 7;
    return reg == 2 || reg == 3;
}
inline bool hasSib(uint8_t m) { return (m >> 6) != 3 && (m & 7) == 4; }
inline int dispLength(uint8_t m) {
    switch (m >> 6) {
        case 0: return (m & 7) == 5 ? 4 : 0;
        case 1: return 1;
        case 2: return 4;
        default: return 0;
    }
}

}  // namespace

CallSiteEnv g_callSiteEnv = {everythingUnloaded, noRead};

uint64_t getCallSite(uint64_t r) { return getCallSite(r, g_callSiteEnv); }

uint64_t getCallSite(uint64_t r, const CallSiteEnv& env) {
    if (r < 7) return r;
    if (env.isUnloadedAddress(r) || env.isUnloadedAddress(r - 7)) return r - 5;
    uint8_t b[7];  // b[i] is the byte at r - 7 + i
    if (!env.readCode(r - 7, b, sizeof b)) return r - 5;
    auto at = [&](int back) { return b[7 - back]; };  // byte at r - back
    if (at(3) == 0xE8) return r - 3;
    if (at(5) == 0xE8) return r - 5;
    {
        uint8_t m = at(1);
        if (at(2) == 0xFF && callForm(m) && !hasSib(m) && dispLength(m) == 0) return r - 2;
    }
    {
        uint8_t m = at(2);
        if (at(3) == 0xFF && callForm(m) &&
            ((hasSib(m) && dispLength(m) == 0) || (!hasSib(m) && dispLength(m) == 1)))
            return r - 3;
    }
    {
        uint8_t m = at(3);
        if (at(4) == 0xFF && callForm(m) && (m >> 6) == 1 && (m & 7) == 4) return r - 4;
    }
    {
        uint8_t m = at(5);
        if (at(6) == 0xFF && callForm(m) && !hasSib(m) && dispLength(m) == 4) return r - 6;
    }
    {
        uint8_t m = at(6);
        if (at(7) == 0xFF && callForm(m) && hasSib(m)) {
            uint8_t sib = at(5);
            uint8_t mod = m >> 6;
            if (dispLength(m) == 4 || ((sib & 7) == 5 && (mod == 0 || mod == 2))) return r - 7;
        }
    }
    return r - 5;
}

#ifdef HNX_IN_TOOL
#include <atomic>
#include <cstring>

#include "cl_parser.h"
#include "module_list.h"
#include "symbols.h"
#include "thread_block.h"
#include "thread_slot.h"
#include "tool_log.h"

using LEVEL_ZOVCLIENT::REG_CONTEXT;

// ----------------------------------------------------------- guarded reads

namespace {

// Image pages found readable, direct-mapped by page number. A page of a
// loaded module stays readable until the module is unloaded, which the
// module list tells before any code is read; other memory (heap, stacks of
// other threads) may go at any time and is asked for on every read.
// Slots are read and written by any thread without a lock, each as one
// aligned word.
const size_t kPageCacheSize = 512;
std::atomic<uint64_t> g_readablePages[kPageCacheSize];

bool pageReadable(uint64_t page) {
    size_t slot = size_t(page >> 12) & (kPageCacheSize - 1);
    if (g_readablePages[slot].load(std::memory_order_relaxed) == page + 1) return true;
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(page), &mbi, sizeof mbi) == 0) return false;
    if (mbi.State != MEM_COMMIT) return false;
    DWORD p = mbi.Protect;
    if ((p & (PAGE_GUARD | PAGE_NOACCESS)) != 0 || p == 0) return false;
    if (mbi.Type == MEM_IMAGE) g_readablePages[slot].store(page + 1, std::memory_order_relaxed);
    return true;
}

}  // namespace

void forgetReadablePages(uint64_t low, uint64_t high) {
    if (high <= low) return;
    uint64_t first = low & ~uint64_t(0xFFF);
    for (size_t slot = 0; slot < kPageCacheSize; ++slot) {
        uint64_t value = g_readablePages[slot].load(std::memory_order_relaxed);
        if (value == 0) continue;
        uint64_t page = value - 1;
        if (page >= first && page < high) {
            uint64_t expected = value;
            g_readablePages[slot].compare_exchange_strong(expected, 0, std::memory_order_relaxed);
        }
    }
}

bool guardedRead(uint64_t address, void* out, size_t size) {
    if (size == 0) return true;
    if (address == 0 || address + size < address) return false;
    if (address >= LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_STACK_LIMIT) &&
        address + size <= LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_STACK_BASE)) {
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    uint64_t first = address & ~uint64_t(0xFFF), last = (address + size - 1) & ~uint64_t(0xFFF);
    for (uint64_t page = first;; page += 0x1000) {
        if (!pageReadable(page)) return false;
        if (page == last) break;
    }
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
}

// The thread's stack limits come straight from its thread block, without a
// call: the unwinder reads a few words per frame.
bool readStackWord(uint64_t address, uint64_t& value) {
    uint64_t low = LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_STACK_LIMIT);
    uint64_t high = LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_STACK_BASE);
    if (address >= low && address <= high - 8) {
        std::memcpy(&value, reinterpret_cast<const void*>(address), 8);
        return true;
    }
    // Not in this thread's committed stack (a fiber, an alternate stack or a
    // corrupt pointer): read only what the system says is readable.
    return guardedRead(address, &value, 8);
}

// ------------------------------------------------------------------ walker

namespace {

struct FrameKey {
    uint64_t pc, sp, fp;
    bool operator<(const FrameKey& o) const {
        if (pc != o.pc) return pc < o.pc;
        if (sp != o.sp) return sp < o.sp;
        return fp < o.fp;
    }
};
// First frames of the symbol engine's walks, by (pc, sp, fp).
std::map<FrameKey, STACKFRAME64> g_firstFrames;

// What the unwinder did, for the -log statistics: walks made, frames left by
// each way (unwind data, symbol engine), rules read from unwind data (with
// and without usable data), first frames of the symbol engine taken from
// its cache or walked, and cached first frames that did not match a fresh
// walk (with -log every first frame is walked and compared).
struct UnwindStatistics {
    uint64_t walks, stepsByRule, stepsBySymbolEngine, rulesKnown, rulesUnknown;
    uint64_t firstFromCache, firstFromSymbolEngine, fails;
};
UnwindStatistics g_stats{};

bool logEnabled() { return CHNCmdLineParser::instance()->isLogEnabled(); }

BOOL CALLBACK readMemory(HANDLE, DWORD64 base, PVOID buffer, DWORD size, LPDWORD read) {
    if (!guardedRead(base, buffer, size)) return FALSE;
    if (read != nullptr) *read = size;
    return TRUE;
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

CHNDbgHelpStackWalker::CHNDbgHelpStackWalker() : m_thread(nullptr), m_stackLimit(0) {
    // The thread's handle is duplicated when the symbol engine first needs
    // it: most walks are answered from the caches and never call it.
    m_threadId = GetCurrentThreadId();
    std::memset(&m_frame, 0, sizeof m_frame);
    m_context = reinterpret_cast<CONTEXT*>((reinterpret_cast<uintptr_t>(m_contextStorage) + 15) & ~uintptr_t(15));
    m_source = nullptr;
    m_contextFilled = false;
}

CHNDbgHelpStackWalker::~CHNDbgHelpStackWalker() {
    if (m_thread != nullptr) CloseHandle(m_thread);
}

namespace {
// The committed part of the current thread's stack, from its TEB.
bool inThreadStack(uint64_t address, uint64_t* top = nullptr) {
    uint64_t low = LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_STACK_LIMIT);
    uint64_t high = LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_STACK_BASE);
    if (top != nullptr) *top = high;
    return low <= address && address < high;
}
}  // namespace

bool CHNDbgHelpStackWalker::isCommittedPage(uint64_t address) {
    if (inThreadStack(address)) return true;
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) != 0 && mbi.State == MEM_COMMIT;
}

void CHNDbgHelpStackWalker::fillContext() {
    const REG_CONTEXT* ctxt = m_source;
    m_contextFilled = true;
    std::memset(m_context, 0, sizeof(CONTEXT));
    if (ctxt == nullptr) return;
    m_context->ContextFlags = 0x100003;
    m_context->Rax = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RAX);
    m_context->Rcx = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RCX);
    m_context->Rdx = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RDX);
    m_context->Rbx = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RBX);
    m_context->Rsp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSP);
    m_context->Rbp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RBP);
    m_context->Rsi = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSI);
    m_context->Rdi = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RDI);
    m_context->R8 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R8);
    m_context->R9 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R9);
    m_context->R10 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R10);
    m_context->R11 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R11);
    m_context->R12 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R12);
    m_context->R13 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R13);
    m_context->R14 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R14);
    m_context->R15 = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_R15);
    m_context->Rip = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RIP);
    m_context->EFlags = DWORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RFLAGS));
    m_context->SegCs = WORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_CS));
    m_context->SegDs = WORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_DS));
    m_context->SegEs = WORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_ES));
    m_context->SegFs = WORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_FS));
    m_context->SegGs = WORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_GS));
    m_context->SegSs = WORD(ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_SS));
}

bool CHNDbgHelpStackWalker::walkOnce() {
    CHNDbgHelp* dbg = CHNDbgHelp::instance();
    if (!m_contextFilled) fillContext();
    if (m_thread == nullptr &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        m_thread = nullptr;
    // Memory is read through the guarded reader: a corrupt frame ends the
    // walk, never the application.
    return dbg->pStackWalk64(IMAGE_FILE_MACHINE_AMD64, dbg->process, m_thread ? m_thread : GetCurrentThread(), &m_frame, m_context, readMemory,
                             dbg->pSymFunctionTableAccess64, dbg->pSymGetModuleBase64, nullptr) != FALSE;
}

void CHNDbgHelpStackWalker::initFirstFrame(const REG_CONTEXT* ctxt) {
    CHNDbgHelp* dbg = CHNDbgHelp::instance();
    if (dbg->pStackWalk64 == nullptr || !dbg->isLoaded() || ctxt == nullptr) return;
    uint64_t sp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSP);
    uint64_t pc = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RIP);
    std::memset(&m_frame, 0, sizeof m_frame);
    m_frame.AddrPC.Mode = m_frame.AddrFrame.Mode = m_frame.AddrStack.Mode = AddrModeFlat;

    // The walker's context is filled from the given one before the symbol
    // engine first reads it, on every path (also after a cached first frame).
    m_source = ctxt;
    m_contextFilled = false;

    FrameKey key{pc, sp, sp};
    bool logging = logEnabled();
    auto hit = g_firstFrames.find(key);
    bool known = hit != g_firstFrames.end();
    if (known && !logging) {
        m_frame = hit->second;
        uint64_t ret = 0;
        readStackWord(m_frame.AddrFrame.Offset + 8, ret);
        m_frame.AddrReturn.Offset = ret;
    } else {
        m_frame.AddrPC.Offset = pc;
        m_frame.AddrFrame.Offset = sp;
        m_frame.AddrStack.Offset = sp;
        STACKFRAME64 copy = m_frame;
        walkOnce();
        if (m_frame.AddrPC.Offset != copy.AddrPC.Offset || m_frame.AddrStack.Offset != copy.AddrStack.Offset) {
            uint64_t ret = m_frame.AddrReturn.Offset;
            m_frame = copy;
            m_frame.AddrReturn.Offset = ret;
        }
    }
    uint64_t top = 0;
    if (m_stackLimit == 0 && inThreadStack(sp, &top)) m_stackLimit = top;
    if (m_stackLimit == 0) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<void*>(sp), &mbi, sizeof mbi) == 0) return;
        m_stackLimit = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    if (!known) {
        CHNModuleList* modules = CHNModuleList::instance();
        // A cached record gets its return address back from the word above
        // its frame pointer; keep only records for which that holds. Code
        // without a frame pointer keeps anything in that register, and its
        // record, restored that way, would end the walk.
        uint64_t above = 0;
        if (modules != nullptr && modules->getModuleId(pc) != kNoModule && m_frame.AddrFrame.Offset != 0 &&
            m_frame.AddrReturn.Offset != 0 && m_frame.AddrFrame.Offset >= m_frame.AddrStack.Offset &&
            readStackWord(m_frame.AddrFrame.Offset + 8, above) && above == m_frame.AddrReturn.Offset)
            g_firstFrames[key] = m_frame;
    }
    if (!known) {
        ++g_stats.firstFromSymbolEngine;
        return;
    }
    ++g_stats.firstFromCache;
    if (!logging) return;
    const STACKFRAME64& s = hit->second;
    const STACKFRAME64& c = m_frame;
    bool failed = false;
    auto note = [&](bool differs, const char* text) {
        if (!differs) return;
        CHNLogger::instance()->write(text);
        failed = true;
    };
    note(s.AddrPC.Offset != c.AddrPC.Offset, "AddrPC restored is not eq AddrPC from DbgHelp");
    note(s.AddrFrame.Offset != c.AddrFrame.Offset, "AddrFrame restored is not eq AddrFrame from DbgHelp");
    note(s.AddrStack.Offset != c.AddrStack.Offset, "AddrStack restored is not eq AddrStack from DbgHelp");
    {
        uint64_t stored = 0;
        bool readable = isCommittedPage(c.AddrReturn.Offset) && readStackWord(s.AddrFrame.Offset + 8, stored);
        note(readable && c.AddrReturn.Offset != stored, "AddrReturn restored is not eq AddrReturn from DbgHelp");
    }
    note(s.AddrBStore.Offset != c.AddrBStore.Offset, "AddrBStore restored is not eq AddrBStore from DbgHelp");
    note(s.FuncTableEntry != c.FuncTableEntry, "FuncTableEntry restored is not eq FuncTableEntry from DbgHelp");
    note(s.Far != c.Far, "Far restored is not eq Far from DbgHelp");
    note(s.Virtual != c.Virtual, "Virtual restored is not eq Virtual from DbgHelp");
    if (failed) {
        ++g_stats.fails;
        CHNModuleList* modules = CHNModuleList::instance();
        uint32_t offset = 0, module = 0;
        std::string name = "unknown_module";
        if (modules != nullptr) {
            modules->getModuleOffset(pc, offset, module);
            name = modules->getModuleName(modules->getModuleId(pc));
        }
        CHNLogger::instance()->write(("Fail happens in " + name + " RVA: " + hex(offset) + "\n").c_str());
    }
}

bool CHNDbgHelpStackWalker::nextFrame() {
    CHNDbgHelp* dbg = CHNDbgHelp::instance();
    if (dbg->pStackWalk64 == nullptr || !dbg->isLoaded()) return false;
    uint64_t oldPc = m_frame.AddrPC.Offset, oldSp = m_frame.AddrStack.Offset;
    if (!walkOnce()) return false;
    if (m_frame.AddrPC.Offset == oldPc && m_frame.AddrStack.Offset == oldSp && !walkOnce()) return false;
    uint64_t sp = m_frame.AddrStack.Offset;
    if (!(oldSp < sp && sp <= m_stackLimit)) return false;
    MEMORY_BASIC_INFORMATION mbi;
    uint64_t pc = m_frame.AddrPC.Offset;
    if (VirtualQuery(reinterpret_cast<void*>(pc), &mbi, sizeof mbi) == 0) return false;
    uint64_t base = reinterpret_cast<uint64_t>(mbi.BaseAddress);
    return base <= pc && pc <= base + mbi.RegionSize;
}

// ------------------------------------------------------------- fast unwind

CHNUnwindCache::CHNUnwindCache() : m_slot(TlsAlloc()), m_fast(true), m_counting(logEnabled()) {}

CHNUnwindCache::~CHNUnwindCache() {
    if (logEnabled()) printUnwindStatistics();
    if (m_slot != TLS_OUT_OF_INDEXES) TlsFree(m_slot);
}

void CHNUnwindCache::printUnwindStatistics() {
    if (!logEnabled()) return;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    CHNLogger::instance()->print(
        "\nUNWIND INFO:\nwalks %llu\nframes stepped by unwind data %llu\nframes stepped by the symbol engine %llu\n"
        "unwind rules read %llu (without usable data %llu)\nfirst frames from the cache %llu\n"
        "first frames from the symbol engine %llu\nsize of the first-frame cache %llu\nfails %llu\n",
        u(g_stats.walks), u(g_stats.stepsByRule), u(g_stats.stepsBySymbolEngine), u(g_stats.rulesKnown + g_stats.rulesUnknown),
        u(g_stats.rulesUnknown), u(g_stats.firstFromCache), u(g_stats.firstFromSymbolEngine), u(g_firstFrames.size()),
        u(g_stats.fails));
}

uint32_t CHNUnwindCache::currentThread() {
    return static_cast<uint32_t>(LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_THREAD_ID));
}

void CHNUnwindCache::setThreadSlot(UnwindCacheEntry* entry) {
    writeThreadSlot(m_slot, reinterpret_cast<uint64_t>(entry));
}

// The calling thread's entry as its TLS slot names it (null: none yet).
UnwindCacheEntry* CHNUnwindCache::slotEntry() const {
    return reinterpret_cast<UnwindCacheEntry*>(readThreadSlot(m_slot));
}

// The entry of the calling thread (tid is its id): from its TLS slot, or
// found or made in the map and noted there (client lock held).
UnwindCacheEntry& CHNUnwindCache::threadEntry(uint32_t tid) {
    UnwindCacheEntry* entry = slotEntry();
    if (entry == nullptr) {
        // Also the entry of an ended thread whose id was given again (one
        // that was ended from outside, without its own end): nothing it
        // prepared is this thread's.
        entry = &m_threads[tid];
        entry->prepared.valid = false;
        setThreadSlot(entry);
    }
    syncGeneration(*entry);
    return *entry;
}

// Frames of an older generation are dropped by their own thread.
void CHNUnwindCache::syncGeneration(UnwindCacheEntry& entry) {
    uint64_t generation = m_generation.load(std::memory_order_acquire);
    if (entry.generation == generation) return;
    entry.frames.clear();
    entry.stackId = kRootStackId;
    entry.generation = generation;
}

// Only the calling thread's own entry is ever erased (tid is its id).
void CHNUnwindCache::forgetThread(uint32_t tid) {
    setThreadSlot(nullptr);
    m_threads.erase(tid);
}

void CHNUnwindCache::dropCurrentThread() {
    ZOV_LockClient();
    forgetThread(currentThread());
    ZOV_UnlockClient();
}

void CHNUnwindCache::clear() {
    dropThreadFrames();
    g_firstFrames.clear();
    forgetUnwindRules();
}

// Every thread's entry stays where it is (its thread finds it through its
// TLS slot); each thread drops its frames itself (see syncGeneration).
void CHNUnwindCache::dropThreadFrames() { m_generation.fetch_add(1, std::memory_order_acq_rel); }

// ------------------------------------------------------------ unwind rules

namespace {

// pc -> rule, open addressing; used under the client lock only.
std::vector<UnwindRule> g_rules;
size_t g_ruleCount = 0;
// Moves on each time the rules are forgotten: the rules threads keep for
// themselves (UnwindCacheEntry::rules) of an older generation are dropped.
std::atomic<uint64_t> g_ruleGeneration{1};

inline size_t ruleHash(uint64_t pc, size_t mask) { return size_t((pc * 0x9E3779B97F4A7C15ull) >> 20) & mask; }

struct SymbolicValue {
    bool fromFp;
    int64_t offset;
};

// Reads the unwind data of the function holding pc into a rule.
bool computeRule(uint64_t pc, UnwindRule& rule) {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION found = RtlLookupFunctionEntry(pc, &imageBase, nullptr);
    if (found == nullptr || imageBase == 0) return false;
    RUNTIME_FUNCTION function;
    if (!guardedRead(reinterpret_cast<uint64_t>(found), &function, sizeof function)) return false;
    if (pc < imageBase + function.BeginAddress) return false;
    uint64_t offsetInFunction = pc - imageBase - function.BeginAddress;
    SymbolicValue rsp{false, 0};
    SymbolicValue fpSlot{false, 0};
    bool fpSaved = false;
    bool primary = true;
    for (int chain = 0; chain < 32; ++chain) {
        uint64_t info = imageBase + function.UnwindData;
        uint8_t head[4];
        if (!guardedRead(info, head, sizeof head)) return false;
        uint8_t version = head[0] & 7, flags = head[0] >> 3, prologSize = head[1], count = head[2];
        uint8_t frameRegister = head[3] & 15, frameOffset = head[3] >> 4;
        if (version != 1 && version != 2) return false;
        if (primary && offsetInFunction < prologSize) return false;
        uint16_t codes[256 + 8];
        size_t slots = (size_t(count) + 1) & ~size_t(1);
        size_t extra = (flags & UNW_FLAG_CHAININFO) ? sizeof(RUNTIME_FUNCTION) / 2 : 0;
        if (slots + extra > sizeof codes / sizeof codes[0]) return false;
        if (slots + extra != 0 && !guardedRead(info + 4, codes, (slots + extra) * 2)) return false;
        SymbolicValue frame = rsp;
        if (frameRegister == 5) {
            if (fpSaved) return false;  // the frame pointer was already restored by an outer part
            frame = SymbolicValue{true, -16 * int64_t(frameOffset)};
        } else if (frameRegister != 0) {
            return false;
        }
        for (size_t i = 0; i < count;) {
            uint8_t op = (codes[i] >> 8) & 15, opInfo = codes[i] >> 12;
            auto at = [&](size_t k) -> uint64_t { return i + k < count ? codes[i + k] : 0; };
            switch (op) {
                case 0:  // UWOP_PUSH_NONVOL
                    if (opInfo == 5) {
                        fpSaved = true;
                        fpSlot = rsp;
                    }
                    rsp.offset += 8;
                    i += 1;
                    break;
                case 1:  // UWOP_ALLOC_LARGE
                    if (opInfo == 0) {
                        rsp.offset += int64_t(at(1)) * 8;
                        i += 2;
                    } else {
                        rsp.offset += int64_t(at(1) | (at(2) << 16));
                        i += 3;
                    }
                    break;
                case 2:  // UWOP_ALLOC_SMALL
                    rsp.offset += int64_t(opInfo) * 8 + 8;
                    i += 1;
                    break;
                case 3:  // UWOP_SET_FPREG
                    if (frameRegister == 0) return false;
                    rsp = frame;
                    i += 1;
                    break;
                case 4:  // UWOP_SAVE_NONVOL
                    if (opInfo == 5) {
                        fpSaved = true;
                        fpSlot = SymbolicValue{frame.fromFp, frame.offset + int64_t(at(1)) * 8};
                    }
                    i += 2;
                    break;
                case 5:  // UWOP_SAVE_NONVOL_FAR
                    if (opInfo == 5) {
                        fpSaved = true;
                        fpSlot = SymbolicValue{frame.fromFp, frame.offset + int64_t(at(1) | (at(2) << 16))};
                    }
                    i += 3;
                    break;
                case 8:  // UWOP_SAVE_XMM128
                    i += 2;
                    break;
                case 9:  // UWOP_SAVE_XMM128_FAR
                    i += 3;
                    break;
                default:  // machine frames, epilog marks: left to the symbol engine
                    return false;
            }
        }
        if (!(flags & UNW_FLAG_CHAININFO)) break;
        std::memcpy(&function, codes + slots, sizeof function);
        primary = false;
        if (chain == 31) return false;
    }
    int64_t spOffset = rsp.offset + 8;
    if (spOffset <= 0 || spOffset > 0x7FFFFFFF || fpSlot.offset < -0x7FFFFFFF || fpSlot.offset > 0x7FFFFFFF)
        return false;
    rule.spOffset = int32_t(spOffset);
    rule.spFromFp = rsp.fromFp ? 1 : 0;
    rule.fpSaved = fpSaved ? 1 : 0;
    rule.fpSlotFromFp = fpSlot.fromFp ? 1 : 0;
    rule.fpOffset = int32_t(fpSlot.offset);
    return true;
}

UnwindRule& ruleFor(uint64_t pc) {
    if (g_rules.empty()) g_rules.assign(4096, UnwindRule{});
    size_t mask = g_rules.size() - 1;
    for (size_t i = ruleHash(pc, mask);; i = (i + 1) & mask) {
        UnwindRule& r = g_rules[i];
        if (r.pc == pc) return r;
        if (r.pc != 0) continue;
        if (2 * (g_ruleCount + 1) > g_rules.size()) {
            std::vector<UnwindRule> old;
            old.swap(g_rules);
            g_rules.assign(old.size() * 2, UnwindRule{});
            size_t m = g_rules.size() - 1;
            for (const UnwindRule& o : old) {
                if (o.pc == 0) continue;
                size_t k = ruleHash(o.pc, m);
                while (g_rules[k].pc != 0) k = (k + 1) & m;
                g_rules[k] = o;
            }
            return ruleFor(pc);
        }
        r = UnwindRule{};
        r.pc = pc;
        r.known = computeRule(pc, r) ? 1 : 0;
        ++(r.known ? g_stats.rulesKnown : g_stats.rulesUnknown);
        ++g_ruleCount;
        return r;
    }
}

// One step from (pc, sp, fp) to the caller by the rule of pc; false when
// the function has no rule or the frame does not hold up (an unreadable or
// out-of-order stack word ends the walk there).
bool stepByRule(const UnwindRule& rule, uint64_t stackTop, uint64_t& pc, uint64_t& sp, uint64_t& fp) {
    uint64_t base = rule.spFromFp ? fp : sp;
    uint64_t callerSp = base + int64_t(rule.spOffset);
    if (callerSp <= sp || callerSp - sp > 0x4000000) return false;
    // A caller's frame lies within the thread's stack (a frame pointer that
    // holds anything else leads out of it).
    if (stackTop != 0 && callerSp > stackTop) return false;
    uint64_t ret = 0;
    if (!readStackWord(callerSp - 8, ret) || ret == 0) return false;
    uint64_t callerFp = fp;
    if (rule.fpSaved) {
        uint64_t slot = (rule.fpSlotFromFp ? fp : sp) + int64_t(rule.fpOffset);
        if (!readStackWord(slot, callerFp)) return false;
    }
    pc = ret;
    sp = callerSp;
    fp = callerFp;
    return true;
}

}  // namespace

size_t walkStackUncached(const REG_CONTEXT* ctxt, uint64_t returnAddress, uint64_t* pcs, size_t max) {
    if (ctxt == nullptr || max == 0) return 0;
    uint64_t pc = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RIP);
    uint64_t sp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSP);
    uint64_t fp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RBP);
    if (returnAddress != 0 && pc != returnAddress) {  // a context saved at a routine's entry
        pc = returnAddress;
        sp += 8;
    }
    uint64_t stackTop = 0;
    if (!inThreadStack(sp, &stackTop)) stackTop = 0;
    size_t n = 0;
    while (n < max && pc != 0 && sp != 0) {
        pcs[n++] = pc;
        if (n == max) break;
        UnwindRule rule{};
        rule.pc = pc;
        if (!computeRule(pc, rule) || !stepByRule(rule, stackTop, pc, sp, fp)) break;
    }
    return n;
}

uint64_t cachedCallSite(uint64_t returnAddress) {
    UnwindRule& r = ruleFor(returnAddress);
    if (r.callSite == 0) r.callSite = getCallSite(returnAddress);
    return r.callSite;
}

void forgetUnwindRules() {
    g_rules.clear();
    g_ruleCount = 0;
    g_ruleGeneration.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// The rule of pc for a walk without the client lock: from the thread's own
// rules, read from the unwind data when missing there (the same rule the
// shared table holds: it depends on the code alone).
const UnwindRule& localRuleFor(UnwindCacheEntry& entry, uint64_t pc) {
    const size_t kLocalRules = 256;
    uint64_t generation = g_ruleGeneration.load(std::memory_order_acquire);
    if (entry.rules.size() != kLocalRules || entry.rulesGeneration != generation) {
        entry.rules.assign(kLocalRules, UnwindRule{});
        entry.rulesGeneration = generation;
    }
    UnwindRule& r = entry.rules[ruleHash(pc, kLocalRules - 1)];
    if (r.pc != pc) {
        r = UnwindRule{};
        r.pc = pc;
        r.known = computeRule(pc, r) ? 1 : 0;
        ++(r.known ? entry.rulesKnown : entry.rulesUnknown);
    }
    return r;
}

}  // namespace

// The walk from (pc, sp, fp) against the thread's cached frames, which it
// leaves as they are: how many of them stay (top), the levels to climb from
// the stack they were interned as (base), and the new frames, innermost
// first, in the entry's found buffer. Locked: with the client lock held (the
// shared rules, the symbol engine, the statistics). Without it the walk
// gives up (false) where it would need the symbol engine.
bool CHNUnwindCache::walk(UnwindCacheEntry& entry, uint64_t pc, uint64_t sp, uint64_t fp, uint64_t returnAddress,
                          int32_t depth, bool locked, UnwindWalk& result) {
    if (locked && m_counting) ++g_stats.walks;
    // The cached frames and the stack they were interned as go together:
    // without frames there is nothing to continue.
    const std::vector<UnwindCachedFrame>& frames = entry.frames;
    bool fromRoot = frames.empty() || entry.stackId == kRootStackId;
    StackId base = fromRoot ? kRootStackId : entry.stackId;
    size_t top = fromRoot ? 0 : frames.size();
    uint32_t climb = 0;

    // Keep the outer cached frames whose stack words are unchanged.
    size_t kept = 0;
    for (; kept < top; ++kept) {
        const UnwindCachedFrame& f = frames[kept];
        if (kept == 0) {
            uint64_t distance = sp > f.sp ? sp - f.sp : f.sp - sp;
            if (distance > 0x100000 || !inThreadStack(f.sp - 1)) break;
        }
        uint64_t word = 0;
        if (!readStackWord(f.sp - 8, word) || word != f.guard) break;
    }
    if (kept < top) {
        climb = uint32_t(top - kept);
        top = kept;
    }

    if (returnAddress == 0) returnAddress = pc;
    uint64_t stackTop = 0;
    inThreadStack(sp, &stackTop);
    if (!inThreadStack(sp)) stackTop = 0;
    // The frames found, in a buffer of the thread's own: no large frame to
    // probe on every walk.
    if (entry.found.size() < 256) entry.found.resize(256);
    UnwindCachedFrame* found = entry.found.data();
    size_t foundCount = 0;
    bool joined = false;
    uint32_t steps = 0;
    CHNDbgHelpStackWalker* walker = nullptr;
    for (int32_t counter = 0; counter < depth; ++counter) {
        if (pc == 0 || sp == 0) break;
        while (top != 0 && frames[top - 1].sp < sp) {
            --top;
            ++climb;
        }
        if (top != 0 && frames[top - 1].sp == sp && frames[top - 1].pc == pc) {
            joined = true;
            break;
        }
        uint64_t guard = 0;
        if (!readStackWord(sp - 8, guard)) break;
        found[foundCount++] = UnwindCachedFrame{sp, pc, guard};
        // A frame pointer far from the stack pointer means a corrupt chain;
        // a value outside the stack is no frame pointer at all (code built
        // without one keeps anything in that register) and says nothing.
        uint64_t gap = fp > sp ? fp - sp : sp - fp;
        if (gap > 40000 && inThreadStack(fp)) break;
        if (counter + 1 >= depth) break;  // no step needed past the last frame
        const UnwindRule& rule = locked ? ruleFor(pc) : localRuleFor(entry, pc);
        if (rule.known) {
            if (!stepByRule(rule, stackTop, pc, sp, fp)) break;
            ++steps;
            continue;
        }
        if (!locked) return false;
        // Code without unwind data: one step of the symbol engine.
        if (walker == nullptr) walker = new CHNDbgHelpStackWalker();
        alignas(16) REG_CONTEXT scratch;
        std::memset(&scratch, 0, sizeof scratch);
        ZOV_WriteContextRegister(&scratch, ZOV_CONTRACT::CONTEXT_REG_RIP, pc);
        ZOV_WriteContextRegister(&scratch, ZOV_CONTRACT::CONTEXT_REG_RSP, sp);
        ZOV_WriteContextRegister(&scratch, ZOV_CONTRACT::CONTEXT_REG_RBP, fp);
        walker->initFirstFrame(&scratch);
        if (!walker->nextFrame()) break;
        if (m_counting) ++g_stats.stepsBySymbolEngine;
        uint64_t nsp = walker->getStackPointer(), npc = walker->getPC();
        fp = walker->getContextFramePointer(fp);
        sp = nsp;
        pc = npc;
    }
    delete walker;
    if (locked && m_counting) g_stats.stepsByRule += steps;
    // The cached outer frames continue this stack only when the walk reached
    // them. A walk that ended before (a corrupt frame, the depth limit) has
    // not shown what lies between, so its stack is the frames it found.
    if (!joined && top != 0) {
        top = 0;
        base = kRootStackId;
        climb = 0;
    }
    result = UnwindWalk{top, climb, base, foundCount, returnAddress, steps};
    return true;
}

// The walk's outcome made the thread's cached frames (client lock held).
void CHNUnwindCache::commit(UnwindCacheEntry& entry, const UnwindWalk& result, std::vector<uint64_t>& pcs) {
    if (result.base == kRootStackId) entry.stackId = kRootStackId;
    entry.frames.resize(result.top);
    const UnwindCachedFrame* found = entry.found.data();
    for (size_t i = result.foundCount; i > 0; --i) {
        entry.frames.push_back(found[i - 1]);
        pcs.push_back(found[i - 1].pc);
    }
}

namespace {
// The caller's view of a context saved at a replaced routine's entry (a
// context already turned so holds the return address itself).
void callerView(const REG_CONTEXT* ctxt, uint64_t returnAddress, uint64_t& pc, uint64_t& sp, uint64_t& fp) {
    pc = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RIP);
    sp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSP);
    fp = ZOV_ReadContextRegister(ctxt, ZOV_CONTRACT::CONTEXT_REG_RBP);
    if (returnAddress != 0 && pc != returnAddress) {
        pc = returnAddress;
        sp += 8;
    }
}

int32_t walkDepth() {
    int32_t depth = CHNCmdLineParser::instance()->getStackDepth();
    return depth > 256 ? 256 : depth;
}
}  // namespace

void CHNUnwindCache::prepare(uint64_t returnAddress, const REG_CONTEXT* ctxt) {
    UnwindCacheEntry* entry = slotEntry();
    if (entry == nullptr) return;
    entry->prepared.valid = false;
    if (ctxt == nullptr || !m_fastShared.load(std::memory_order_relaxed)) return;
    uint64_t generation = m_generation.load(std::memory_order_acquire);
    if (entry->generation != generation) return;  // the capture drops the frames first
    int32_t depth = walkDepth();
    uint64_t pc, sp, fp;
    callerView(ctxt, returnAddress, pc, sp, fp);
    PreparedWalk& p = entry->prepared;
    if (!walk(*entry, pc, sp, fp, returnAddress, depth, false, p.walk)) return;
    p.context = ctxt;
    p.returnAddressIn = returnAddress;
    p.generation = generation;
    p.depth = depth;
    p.valid = true;
}

void CHNUnwindCache::discardPrepared() {
    UnwindCacheEntry* entry = slotEntry();
    if (entry != nullptr) entry->prepared.valid = false;
}

std::vector<uint64_t>& CHNUnwindCache::unwind(StackId& base, uint32_t& climb, uint64_t& returnAddress,
                                              const REG_CONTEXT* ctxt, UnwindCacheEntry*& current) {
    base = kRootStackId;
    climb = 0;
    current = nullptr;
    if (ctxt == nullptr || !m_fast) {
        UnwindCacheEntry* entry = slotEntry();
        if (entry != nullptr) entry->prepared.valid = false;
        m_pcs.clear();
        if (ctxt != nullptr) unwindSlow(returnAddress, ctxt);
        return m_pcs;
    }
    UnwindCacheEntry& entry = threadEntry(currentThread());
    current = &entry;
    std::vector<uint64_t>& pcs = entry.pcs;
    pcs.clear();
    int32_t depth = walkDepth();
    // The walk the thread made before it took the lock, when it was made
    // for this call, over the same cached frames, to the same depth.
    PreparedWalk& p = entry.prepared;
    UnwindWalk result;
    if (p.valid && p.context == ctxt && p.returnAddressIn == returnAddress && p.generation == entry.generation &&
        p.depth == depth) {
        result = p.walk;
        if (m_counting) {
            ++g_stats.walks;
            g_stats.stepsByRule += result.steps;
        }
    } else {
        uint64_t pc, sp, fp;
        callerView(ctxt, returnAddress, pc, sp, fp);
        walk(entry, pc, sp, fp, returnAddress, depth, true, result);
    }
    p.valid = false;
    // The rules the thread read for itself, counted under the lock.
    if (m_counting && (entry.rulesKnown != 0 || entry.rulesUnknown != 0)) {
        g_stats.rulesKnown += entry.rulesKnown;
        g_stats.rulesUnknown += entry.rulesUnknown;
    }
    entry.rulesKnown = entry.rulesUnknown = 0;
    returnAddress = result.returnAddress;
    base = result.base;
    climb = result.climb;
    commit(entry, result, pcs);
    return pcs;
}

// The caller's view of a context saved at a replaced routine's entry,
// walked by the symbol engine alone.
void CHNUnwindCache::unwindSlow(uint64_t& returnAddress, const REG_CONTEXT* ctxt) {
    uint64_t pc, sp, fp;
    callerView(ctxt, returnAddress, pc, sp, fp);
    alignas(16) REG_CONTEXT copy;
    std::memcpy(&copy, ctxt, sizeof copy);
    ZOV_WriteContextRegister(&copy, ZOV_CONTRACT::CONTEXT_REG_RIP, pc);
    ZOV_WriteContextRegister(&copy, ZOV_CONTRACT::CONTEXT_REG_RSP, sp);
    unwindWithSymbolEngine(m_pcs, returnAddress, &copy);
}

// The walk of the symbol engine alone, without caches (after a deep
// compaction).
void CHNUnwindCache::unwindWithSymbolEngine(std::vector<uint64_t>& pcs, uint64_t& returnAddress,
                                            const REG_CONTEXT* ctxt) {
    ++g_stats.walks;
    CHNDbgHelpStackWalker walker;
    walker.initFirstFrame(ctxt);
    forgetThread(walker.getThreadId());
    uint64_t fp = walker.getFramePointer(), sp = walker.getStackPointer(), pc = walker.getPC();
    if (returnAddress == 0) returnAddress = pc;
    std::vector<uint64_t> found;
    int32_t depth = CHNCmdLineParser::instance()->getStackDepth();
    for (int32_t counter = 0; counter < depth; ++counter) {
        if (pc == 0 || sp == 0) break;
        uint64_t guard = 0;
        if (!readStackWord(sp - 8, guard)) break;
        found.push_back(pc);
        uint64_t gap = fp > sp ? fp - sp : sp - fp;
        if (gap > 40000 && inThreadStack(fp)) break;
        if (counter + 1 >= depth) break;
        if (!walker.nextFrame()) break;
        ++g_stats.stepsBySymbolEngine;
        fp = walker.getFramePointer();
        sp = walker.getStackPointer();
        pc = walker.getPC();
    }
    for (size_t i = found.size(); i > 0; --i) pcs.push_back(found[i - 1]);
}
#endif
