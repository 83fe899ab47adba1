#include "fake_vm.h"

#include "core.h"

#include <atomic>
#include <mutex>
#include <sstream>

namespace fakevm {

const std::vector<unsigned> kServiceSlots = {3,   4,   6,   14,  15,  16,  21,  22,  27,  29,  31,  32,  46,
                                             47,  48,  49,  94,  97,  98,  100, 101, 104, 106, 108, 109, 113,
                                             118, 119, 121, 123, 125, 126, 127, 128, 129, 138, 139, 141, 142,
                                             143, 181, 182, 201, 202, 203, 204, 206, 214};

const std::vector<unsigned> kClientSlots = {50, 51, 52, 53, 54, 55, 56, 57, 58,  59,  60,  61,  64,  65,
                                            66, 67, 68, 69, 70, 71, 72, 73, 74,  75,  76,  77,  78,  79,
                                            80, 81, 85, 90, 91, 147, 148, 149, 150, 151, 152, 153, 154, 155,
                                            156, 208, 209, 210};

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;
Answers g_answers;
std::atomic<uint32_t> g_nextVmId{5001};
std::atomic<uint32_t> g_nextTlsId{1};
thread_local uint32_t t_vmId = 0;
thread_local uint32_t t_tlsId = 0;
int g_decodeSentinel;
void *g_decoder = &g_decodeSentinel;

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

typedef int BOOLV;

void S3(BOOLV probe) { Record(3, probe); }
uint32_t S4() { return VmThreadId(); }
uint32_t S6() { return TlsThreadId(); }
void S14(uint64_t a) { Record(14, a); }
int32_t S15(void *, void *, void *, void *) {
    Record(15);
    return g_answers.newThreadId;
}
void S16(void **arrays, void **attributes, void **hook) {
    Record(16);
    // The VM's own pools and attribute table, made once.
    static LEVEL_CORE::MASTER_SET master = LEVEL_CORE::MasterSetCreate();
    if (g_answers.masterArrays == nullptr) g_answers.masterArrays = master.pools;
    if (g_answers.masterAttributes == nullptr) g_answers.masterAttributes = master.attributes;
    *arrays = g_answers.masterArrays;
    *attributes = g_answers.masterAttributes;
    *hook = g_answers.hook;
}
void S21(uint32_t a, int32_t ins, uint64_t b) { Record(21, a, ins, b); }
void S22(int32_t ins, uint64_t addr, void *, BOOLV flag, uint64_t value) { Record(22, ins, addr, flag, value); }
BOOLV S27(int32_t ins) { return ins != 0 && ins == g_answers.bridgeIns; }
void S29() { Record(29); }
void S31() { Record(31); }
BOOLV S32() {
    Record(32);
    return g_answers.finiWanted;
}
void *S46() {
    Record(46);
    return nullptr;
}
void S47(void *) { Record(47); }
// Records the entries of the sequence: kinds and values up to the end kind
// 69; the value of a source-file entry (67) is shown as "file".
void *S48(void *, void *sequence, uint64_t, uint64_t address) {
    std::ostringstream os;
    os << "48(" << address << ":";
    const uint64_t *p = static_cast<const uint64_t *>(sequence);
    for (int i = 0; i < 64; ++i) {
        uint32_t kind = static_cast<uint32_t>(p[i]);
        os << " " << kind;
        if (kind == 69) break;
        if (kind == 32 || kind == 37 || kind == 40 || kind == 68) os << "=" << p[++i];
        if (kind == 67) {
            ++i;
            os << "=file";
        }
    }
    os << ")";
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(os.str());
    return nullptr;
}
BOOLV S49(void *, uint32_t kind) {
    Record(49, kind);
    for (uint32_t k : g_answers.argListKinds) {
        if (k == kind) return 1;
    }
    return 0;
}
uint32_t S97() { return g_answers.arg40Default; }
void S98() { Record(98); }
void S100() { Record(100); }
void S101(int32_t img) { Record(101, img); }
void S104() { Record(104); }
void S106() { Record(106); }
void S108() { Record(108); }
const uint64_t *S109() { return &g_answers.osVersion; }
void *S113(uint64_t, uint32_t kind, int32_t) {
    Record(113, kind);
    return reinterpret_cast<void *>(0x1000);
}
void S118(void *) { Record(118); }
int32_t S119(void *) { return g_answers.fragmentRtn; }
void S121(void *) { Record(121); }
void S123() { Record(123); }
void S125() { Record(125); }
void S126(void *) { Record(126); }
void S127(void *) { Record(127); }
void S128(int32_t, BOOLV) { Record(128); }
BOOLV S129(uint64_t) { return 0; }
BOOLV S138() { return g_answers.probeMode; }
BOOLV S139() { return g_answers.followChild; }
void *S141() { return nullptr; }
void S142(BOOLV probe) { Record(142, probe); }
void S143(const char *category, const std::string &text) { Record(143, category, text); }
uint64_t S181(void *, int32_t reg, uint64_t value) {
    Record(181, reg, value);
    return value;
}
uint64_t S182(const void *, int32_t reg) {
    Record(182, reg);
    return g_answers.registerValue;
}
void S201() { Record(201); }
void S202(uint32_t tid) { Record(202, tid); }
uint32_t S203() {
    Record(203);
    return g_answers.numBuffers;
}
BOOLV S204(uint32_t id, uint32_t tid, void **, uint32_t *) {
    Record(204, id, tid);
    return 0;
}
void S206(void *) { Record(206); }
BOOLV S214() {
    Record(214);
    return g_answers.endAfterFini;
}

}  // namespace

void *DecodeSentinel() { return g_decoder; }
Answers &answers() { return g_answers; }

uint32_t VmThreadId() {
    if (t_vmId == 0) t_vmId = g_nextVmId++;
    return t_vmId;
}

uint32_t TlsThreadId() {
    if (g_answers.tlsId != -1) return static_cast<uint32_t>(g_answers.tlsId);
    if (t_tlsId == 0) t_tlsId = g_nextTlsId++;
    return t_tlsId;
}

// Each fake S<n> serves the contract's slot of that number.
#define FAKE(slot, n)                                                      \
    static_assert(ZOV_CONTRACT::slot == n, "fake S" #n " serves " #slot); \
    t->Slot(ZOV_CONTRACT::slot) = reinterpret_cast<void *>(&S##n)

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

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void ClearCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

}  // namespace fakevm
