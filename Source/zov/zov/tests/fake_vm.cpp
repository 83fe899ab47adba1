/*
 * A fake VM for the tests: Install puts S<n> functions into a client interface table's slots. Most
 * of them record each call as "slot(args)" text in a list guarded by a mutex. Those that answer
 * read a shared Answers object that tests fill through answers(). A test installs the fakes, sets
 * answers, runs client code, and compares Calls() with strings built by Call(). Thread ids are
 * handed out per thread from counters.
 */
#include "fake_vm.h"

#include "core.h"

#include <atomic>
#include <mutex>
#include <sstream>

namespace fakevm {

// The VM-side slots: each slot Install fills through FAKE, plus SLOT_DECODE_INS, which gets the
// decoder value instead of a function.
const std::vector<unsigned> kServiceSlots = {
    ZOV_CONTRACT::SLOT_START_PROGRAM, ZOV_CONTRACT::SLOT_VM_THREAD_ID, ZOV_CONTRACT::SLOT_TLS_THREAD_ID,
    ZOV_CONTRACT::SLOT_FINI_STEP, ZOV_CONTRACT::SLOT_REGISTER_NEW_THREAD, ZOV_CONTRACT::SLOT_MASTER_TABLES,
    ZOV_CONTRACT::SLOT_REPLAY_RTN_ADDRESS, ZOV_CONTRACT::SLOT_JIT_REPLACE_AT_INS, ZOV_CONTRACT::SLOT_INS_IS_INSIDE_FUN_REPLACE_BRIDGE,
    ZOV_CONTRACT::SLOT_FINI_AFTER, ZOV_CONTRACT::SLOT_FINI_BEFORE, ZOV_CONTRACT::SLOT_FINI_WANTED,
    ZOV_CONTRACT::SLOT_ARGLIST_CREATE, ZOV_CONTRACT::SLOT_ARGLIST_FREE, ZOV_CONTRACT::SLOT_ARGLIST_APPEND,
    ZOV_CONTRACT::SLOT_ARGLIST_HAS_KIND, ZOV_CONTRACT::SLOT_DECODE_INS, ZOV_CONTRACT::SLOT_ARG40_DEFAULT,
    ZOV_CONTRACT::SLOT_REPLACE_PROBED, ZOV_CONTRACT::SLOT_INSERT_CALL_PROBED, ZOV_CONTRACT::SLOT_IMAGE_PROBED,
    ZOV_CONTRACT::SLOT_APPLICATION_START_HOOK, ZOV_CONTRACT::SLOT_DETACH_HOOK, ZOV_CONTRACT::SLOT_REPORT_PROCESS_EVENT,
    ZOV_CONTRACT::SLOT_OS_VERSION, ZOV_CONTRACT::SLOT_FRAGMENT_CREATE, ZOV_CONTRACT::SLOT_FRAGMENT_PREPARE_AFTER,
    ZOV_CONTRACT::SLOT_FRAGMENT_RTN, ZOV_CONTRACT::SLOT_FRAGMENT_RELEASE, ZOV_CONTRACT::SLOT_PLANT_PROBE,
    ZOV_CONTRACT::SLOT_REMOVE_PROBE, ZOV_CONTRACT::SLOT_FRAGMENT_PREPARE, ZOV_CONTRACT::SLOT_FRAGMENT_UNINSTRUMENTED,
    ZOV_CONTRACT::SLOT_IMAGE_UNLOADING, ZOV_CONTRACT::SLOT_PROBE_AT, ZOV_CONTRACT::SLOT_PROBE_MODE_ACTIVE,
    ZOV_CONTRACT::SLOT_FOLLOW_CHILD_WANTED, ZOV_CONTRACT::SLOT_PROTO_CREATE, ZOV_CONTRACT::SLOT_CHOOSE_PROBE_MODE,
    ZOV_CONTRACT::SLOT_LOG, ZOV_CONTRACT::SLOT_WRITE_CONTEXT_REGISTER, ZOV_CONTRACT::SLOT_READ_CONTEXT_REGISTER,
    ZOV_CONTRACT::SLOT_THREAD_START_HOOK, ZOV_CONTRACT::SLOT_RELEASE_THREAD_BUFFERS, ZOV_CONTRACT::SLOT_NUM_BUFFERS,
    ZOV_CONTRACT::SLOT_THREAD_BUFFER, ZOV_CONTRACT::SLOT_FRAGMENT_ANNOUNCE, ZOV_CONTRACT::SLOT_END_AFTER_FINI};

// The client-side slots, which Install does not touch: the listed ones plus every slot from
// SLOT_VM_EVENT_FIRST to SLOT_VM_EVENT_LAST inclusive, built once by an immediately called lambda.
const std::vector<unsigned> kClientSlots = [] {
    std::vector<unsigned> slots = {
    ZOV_CONTRACT::SLOT_CALL_FRAGMENT_CALLBACKS, ZOV_CONTRACT::SLOT_REPLACEMENT_DISPATCHER, ZOV_CONTRACT::SLOT_52_DISPATCHER,
    ZOV_CONTRACT::SLOT_DETACH_DISPATCHER, ZOV_CONTRACT::SLOT_ATTACH_DISPATCHER, ZOV_CONTRACT::SLOT_CLEAR_ALL_DISPATCHER,
    ZOV_CONTRACT::SLOT_APPLICATION_START_DISPATCHER, ZOV_CONTRACT::SLOT_57_DISPATCHER, ZOV_CONTRACT::SLOT_THREAD_START_DISPATCHER,
    ZOV_CONTRACT::SLOT_THREAD_FINI_DISPATCHER, ZOV_CONTRACT::SLOT_THREAD_TLS_INIT, ZOV_CONTRACT::SLOT_THREAD_TLS_FINI,
    ZOV_CONTRACT::SLOT_64_DISPATCHER, ZOV_CONTRACT::SLOT_INTERNAL_EXCEPTION_DISPATCHER, ZOV_CONTRACT::SLOT_66_DISPATCHER,
    ZOV_CONTRACT::SLOT_67_DISPATCHER, ZOV_CONTRACT::SLOT_68_DISPATCHER, ZOV_CONTRACT::SLOT_69_DISPATCHER,
    ZOV_CONTRACT::SLOT_70_DISPATCHER, ZOV_CONTRACT::SLOT_71_DISPATCHER, ZOV_CONTRACT::SLOT_72_DISPATCHER,
    ZOV_CONTRACT::SLOT_73_DISPATCHER, ZOV_CONTRACT::SLOT_FINI_DISPATCHER, ZOV_CONTRACT::SLOT_SINGLE_CALLBACK_DISPATCHER,
    ZOV_CONTRACT::SLOT_OPEN_RTN, ZOV_CONTRACT::SLOT_CLOSE_RTN, ZOV_CONTRACT::SLOT_RTN_SIZE,
    ZOV_CONTRACT::SLOT_LOCK_CLIENT, ZOV_CONTRACT::SLOT_UNLOCK_CLIENT, ZOV_CONTRACT::SLOT_CLIENT_LOCK_OWNED_BY,
    ZOV_CONTRACT::SLOT_DEBUG_INTERPRETER_DISPATCHER, ZOV_CONTRACT::SLOT_FOLLOW_CHILD_DISPATCHER, ZOV_CONTRACT::SLOT_IMG_FIND_BY_ADDRESS,
    ZOV_CONTRACT::SLOT_BUFFER_FULL_CALLBACK, ZOV_CONTRACT::SLOT_ALL_BUFFER_FULL_CALLBACKS, ZOV_CONTRACT::SLOT_FRAGMENT_INS_HEAD};
    for (unsigned s = ZOV_CONTRACT::SLOT_VM_EVENT_FIRST; s <= ZOV_CONTRACT::SLOT_VM_EVENT_LAST; ++s) slots.push_back(s);
    return slots;
}();

namespace {

// Guards g_calls only; g_answers is read and written without it.
std::mutex g_mutex;
std::vector<std::string> g_calls;
Answers g_answers;
// VM ids start at 5001 and TLS ids at 1. A thread-local 0 means that thread has no id yet.
std::atomic<uint32_t> g_nextVmId{5001};
std::atomic<uint32_t> g_nextTlsId{1};
thread_local uint32_t t_vmId = 0;
thread_local uint32_t t_tlsId = 0;
// Only the address of this variable is used, as the default decoder that Install restores when it
// is given null.
int g_decodeSentinel;
void *g_decoder = &g_decodeSentinel;

// Formats "slot(a,b,...)", with commas between the arguments, through the array-expansion trick;
// the leading 0 keeps the array non-empty when there are no arguments. Example: Record(14, 5)
// gives "14(5)". Formatting happens outside the lock, and only the push_back is locked.
template <typename... A>
void Record(unsigned slot, A... args) {
    std::ostringstream os;
    os << slot << "(";
    int i = 0;
    using expand = int[];
    (void)expand{0, ((os << (i++ ? "," : "") << args), 0)...};
    os << ")";
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(os.str());
}

// Stands for BOOL in the fake slot signatures.
typedef int BOOLV;

void S3(BOOLV probe) { Record(ZOV_CONTRACT::SLOT_START_PROGRAM, probe); }
// S4 and S6 answer without recording a call.
uint32_t S4() { return VmThreadId(); }
uint32_t S6() { return TlsThreadId(); }
void S14(uint64_t a) { Record(ZOV_CONTRACT::SLOT_FINI_STEP, a); }
int32_t S15(void *, void *, void *, void *) {
    Record(ZOV_CONTRACT::SLOT_REGISTER_NEW_THREAD);
    return g_answers.newThreadId;
}
// The master set is created on the first call only. The answers take its tables only where a test
// left them null, so a test can supply its own.
void S16(void **arrays, void **attributes, void **hook) {
    Record(ZOV_CONTRACT::SLOT_MASTER_TABLES);
    // The VM's own pools and attribute table, made once.
    static LEVEL_CORE::MASTER_SET master = LEVEL_CORE::MasterSetCreate();
    if (g_answers.masterArrays == nullptr) g_answers.masterArrays = master.pools;
    if (g_answers.masterAttributes == nullptr) g_answers.masterAttributes = master.attributes;
    *arrays = g_answers.masterArrays;
    *attributes = g_answers.masterAttributes;
    *hook = g_answers.hook;
}
void S21(uint32_t a, int32_t ins, uint64_t b) { Record(ZOV_CONTRACT::SLOT_REPLAY_RTN_ADDRESS, a, ins, b); }
void S22(int32_t ins, uint64_t addr, void *, BOOLV flag, uint64_t value) { Record(ZOV_CONTRACT::SLOT_JIT_REPLACE_AT_INS, ins, addr, flag, value); }
// Instruction 0 never matches, even when bridgeIns is 0.
BOOLV S27(int32_t ins) { return ins != 0 && ins == g_answers.bridgeIns; }
void S29() { Record(ZOV_CONTRACT::SLOT_FINI_AFTER); }
void S31() { Record(ZOV_CONTRACT::SLOT_FINI_BEFORE); }
BOOLV S32() {
    Record(ZOV_CONTRACT::SLOT_FINI_WANTED);
    return g_answers.finiWanted;
}
// Gives a null list; the fakes that take a list ignore it.
void *S46() {
    Record(ZOV_CONTRACT::SLOT_ARGLIST_CREATE);
    return nullptr;
}
void S47(void *) { Record(ZOV_CONTRACT::SLOT_ARGLIST_FREE); }
// Records the entries of the sequence: kinds and values up to the end kind;
// the value of a source-file entry is shown as "file".
void *S48(void *, void *sequence, uint64_t, uint64_t address) {
    using namespace ZOV_CONTRACT;
    std::ostringstream os;
    os << SLOT_ARGLIST_APPEND << "(" << address << ":";
    const uint64_t *p = static_cast<const uint64_t *>(sequence);
    // Reads at most 64 words, even if no end kind appears.
    for (int i = 0; i < 64; ++i) {
        uint32_t kind = static_cast<uint32_t>(p[i]);
        os << " " << kind;
        if (kind == ARG_KIND_END) break;
        // These kinds carry a value in the next word, which is recorded as "=value".
        if (kind == ARG_KIND_ARG_VALUE || kind == ARG_KIND_PROTO || kind == ARG_KIND_DEFAULT_40 ||
            kind == ARG_KIND_SOURCE_LINE)
            os << "=" << p[++i];
        // The file entry's word is skipped and shown as "file", so recorded strings do not hold a
        // pointer.
        if (kind == ARG_KIND_SOURCE_FILE) {
            ++i;
            os << "=file";
        }
    }
    os << ")";
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(os.str());
    return nullptr;
}
// Records each query, then answers 1 only if the kind is listed in answers().argListKinds.
BOOLV S49(void *, uint32_t kind) {
    Record(ZOV_CONTRACT::SLOT_ARGLIST_HAS_KIND, kind);
    for (uint32_t k : g_answers.argListKinds) {
        if (k == kind) return 1;
    }
    return 0;
}
uint32_t S97() { return g_answers.arg40Default; }
void S98() { Record(ZOV_CONTRACT::SLOT_REPLACE_PROBED); }
void S100() { Record(ZOV_CONTRACT::SLOT_INSERT_CALL_PROBED); }
void S101(int32_t img) { Record(ZOV_CONTRACT::SLOT_IMAGE_PROBED, img); }
void S104() { Record(ZOV_CONTRACT::SLOT_APPLICATION_START_HOOK); }
void S106() { Record(ZOV_CONTRACT::SLOT_DETACH_HOOK); }
void S108() { Record(ZOV_CONTRACT::SLOT_REPORT_PROCESS_EVENT); }
const uint64_t *S109() { return &g_answers.osVersion; }
// Every call gets the same fixed non-null value.
void *S113(uint64_t, uint32_t kind, int32_t) {
    Record(ZOV_CONTRACT::SLOT_FRAGMENT_CREATE, kind);
    return reinterpret_cast<void *>(0x1000);
}
void S118(void *) { Record(ZOV_CONTRACT::SLOT_FRAGMENT_PREPARE_AFTER); }
int32_t S119(void *) { return g_answers.fragmentRtn; }
void S121(void *) { Record(ZOV_CONTRACT::SLOT_FRAGMENT_RELEASE); }
void S123() { Record(ZOV_CONTRACT::SLOT_PLANT_PROBE); }
void S125() { Record(ZOV_CONTRACT::SLOT_REMOVE_PROBE); }
void S126(void *) { Record(ZOV_CONTRACT::SLOT_FRAGMENT_PREPARE); }
void S127(void *) { Record(ZOV_CONTRACT::SLOT_FRAGMENT_UNINSTRUMENTED); }
void S128(int32_t, BOOLV) { Record(ZOV_CONTRACT::SLOT_IMAGE_UNLOADING); }
// Never reports a previous probe, so the previous-probe test does not reject.
BOOLV S129(uint64_t) { return 0; }
BOOLV S138() { return g_answers.probeMode; }
BOOLV S139() { return g_answers.followChild; }
// Always gives a null prototype.
void *S141() { return nullptr; }
void S142(BOOLV probe) { Record(ZOV_CONTRACT::SLOT_CHOOSE_PROBE_MODE, probe); }
void S143(const char *category, const std::string &text) { Record(ZOV_CONTRACT::SLOT_LOG, category, text); }
uint64_t S181(void *, int32_t reg, uint64_t value) {
    Record(ZOV_CONTRACT::SLOT_WRITE_CONTEXT_REGISTER, reg, value);
    return value;
}
uint64_t S182(const void *, int32_t reg) {
    Record(ZOV_CONTRACT::SLOT_READ_CONTEXT_REGISTER, reg);
    return g_answers.registerValue;
}
void S201() { Record(ZOV_CONTRACT::SLOT_THREAD_START_HOOK); }
void S202(uint32_t tid) { Record(ZOV_CONTRACT::SLOT_RELEASE_THREAD_BUFFERS, tid); }
uint32_t S203() {
    Record(ZOV_CONTRACT::SLOT_NUM_BUFFERS);
    return g_answers.numBuffers;
}
BOOLV S204(uint32_t id, uint32_t tid, void **, uint32_t *) {
    Record(ZOV_CONTRACT::SLOT_THREAD_BUFFER, id, tid);
    return 0;
}
void S206(void *) { Record(ZOV_CONTRACT::SLOT_FRAGMENT_ANNOUNCE); }
BOOLV S214() {
    Record(ZOV_CONTRACT::SLOT_END_AFTER_FINI);
    return g_answers.endAfterFini;
}

}  // namespace

void *DecodeSentinel() { return g_decoder; }
Answers &answers() { return g_answers; }

// The first call on each thread takes the next id; the first thread to ask gets 5001 and the
// second 5002.
uint32_t VmThreadId() {
    if (t_vmId == 0) t_vmId = g_nextVmId++;
    return t_vmId;
}

// A tlsId of -1 selects the per-thread counter; any other value is returned for every thread.
uint32_t TlsThreadId() {
    if (g_answers.tlsId != -1) return static_cast<uint32_t>(g_answers.tlsId);
    if (t_tlsId == 0) t_tlsId = g_nextTlsId++;
    return t_tlsId;
}

// Each fake S<n> serves the contract's slot of that number.
#define FAKE(slot, n)                                                      \
    static_assert(ZOV_CONTRACT::slot == n, "fake S" #n " serves " #slot); \
    t->Slot(ZOV_CONTRACT::slot) = reinterpret_cast<void *>(&S##n)

// Each FAKE checks at compile time that the slot constant equals the function's number. Calls are
// cleared at the end so a test starts from an empty list; answers are not reset.
void Install(LEVEL_VM::ZOVCLIENTINT *t, void *decoder) {
    g_decoder = decoder != nullptr ? decoder : &g_decodeSentinel;
    FAKE(SLOT_START_PROGRAM, 3);
    FAKE(SLOT_VM_THREAD_ID, 4);
    FAKE(SLOT_TLS_THREAD_ID, 6);
    FAKE(SLOT_FINI_STEP, 14);
    FAKE(SLOT_REGISTER_NEW_THREAD, 15);
    FAKE(SLOT_MASTER_TABLES, 16);
    FAKE(SLOT_REPLAY_RTN_ADDRESS, 21);
    FAKE(SLOT_JIT_REPLACE_AT_INS, 22);
    FAKE(SLOT_INS_IS_INSIDE_FUN_REPLACE_BRIDGE, 27);
    FAKE(SLOT_FINI_AFTER, 29);
    FAKE(SLOT_FINI_BEFORE, 31);
    FAKE(SLOT_FINI_WANTED, 32);
    FAKE(SLOT_ARGLIST_CREATE, 46);
    FAKE(SLOT_ARGLIST_FREE, 47);
    FAKE(SLOT_ARGLIST_APPEND, 48);
    FAKE(SLOT_ARGLIST_HAS_KIND, 49);
    FAKE(SLOT_ARG40_DEFAULT, 97);
    FAKE(SLOT_REPLACE_PROBED, 98);
    FAKE(SLOT_INSERT_CALL_PROBED, 100);
    FAKE(SLOT_IMAGE_PROBED, 101);
    FAKE(SLOT_APPLICATION_START_HOOK, 104);
    FAKE(SLOT_DETACH_HOOK, 106);
    FAKE(SLOT_REPORT_PROCESS_EVENT, 108);
    FAKE(SLOT_OS_VERSION, 109);
    FAKE(SLOT_FRAGMENT_CREATE, 113);
    FAKE(SLOT_FRAGMENT_PREPARE_AFTER, 118);
    FAKE(SLOT_FRAGMENT_RTN, 119);
    FAKE(SLOT_FRAGMENT_RELEASE, 121);
    FAKE(SLOT_PLANT_PROBE, 123);
    FAKE(SLOT_REMOVE_PROBE, 125);
    FAKE(SLOT_FRAGMENT_PREPARE, 126);
    FAKE(SLOT_FRAGMENT_UNINSTRUMENTED, 127);
    FAKE(SLOT_IMAGE_UNLOADING, 128);
    FAKE(SLOT_PROBE_AT, 129);
    FAKE(SLOT_PROBE_MODE_ACTIVE, 138);
    FAKE(SLOT_FOLLOW_CHILD_WANTED, 139);
    FAKE(SLOT_PROTO_CREATE, 141);
    FAKE(SLOT_CHOOSE_PROBE_MODE, 142);
    FAKE(SLOT_LOG, 143);
    FAKE(SLOT_WRITE_CONTEXT_REGISTER, 181);
    FAKE(SLOT_READ_CONTEXT_REGISTER, 182);
    FAKE(SLOT_THREAD_START_HOOK, 201);
    FAKE(SLOT_RELEASE_THREAD_BUFFERS, 202);
    FAKE(SLOT_NUM_BUFFERS, 203);
    FAKE(SLOT_THREAD_BUFFER, 204);
    FAKE(SLOT_FRAGMENT_ANNOUNCE, 206);
    FAKE(SLOT_END_AFTER_FINI, 214);
    t->Slot(ZOV_CONTRACT::SLOT_DECODE_INS) = g_decoder;
    ClearCalls();
}

// Builds an expected entry in Record's format; Call(14, "5") gives "14(5)".
std::string Call(unsigned slot, const std::string &args) { return std::to_string(slot) + "(" + args + ")"; }

// Returns a copy taken under the lock, so the caller can read it while calls keep being recorded.
std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void ClearCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

}  // namespace fakevm
