// Binding between the framework and the decoder library: register maps,
// decoder start-up and log, the layer's knobs and statistics, the logged
// decode, and the decoding of one instruction into its INS records.
#include "ins_vuq_za32.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core.h"
#include "core_records.h"
#include "exception.h"
#include "ins_za32.h"
#include "knob.h"
#include "message.h"
#include "os_services.h"
#include "stat.h"

namespace LEVEL_CORE {

// ---------------------------------------------------------------------------
// Knobs, message type and statistics of the decoder binding.

LEVEL_BASE::KNOB<bool> KnobRawInst(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "rawinst", "0",
                                   "Print raw instruction encoding in string conversions");
LEVEL_BASE::KNOB<bool> KnobPrintZovRegs(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "printzovreg", "0",
                                        "Print Zov registers in disassembly");
LEVEL_BASE::KNOB<bool> KnobPrintBranch(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "printbr", "0",
                                       "Print branch information in disassembly");
LEVEL_BASE::KNOB<bool> KnobVuqValidateEncoding(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported",
                                               "vuqvalidateencoding", "0",
                                               "Check the encoding by decoding and comparing");
LEVEL_BASE::KNOB<bool> KnobVuqReencodeTest(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "vuqreencodetest",
                                           "0", "VUQ reencode test");
// Unlike the other knobs of this layer, this one defaults to on.
LEVEL_BASE::KNOB<bool> KnobVuqReencodeCache(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "vuqreencodecache",
                                            "1", "VUQ reencode cache");
LEVEL_BASE::KNOB<bool> KnobVuqEnc(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "vuqenc", "0",
                                  "VUQ encoder testing");
LEVEL_BASE::KNOB<int> KnobVuqLog(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "vuqlog", "0",
                                 "VUQ log messages levels 0-5");
LEVEL_BASE::KNOB<std::string> KnobVuqLogFile(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "vuqlogfile",
                                             "vuq.log", "The VUQ logfile prefix");
LEVEL_BASE::KNOB<bool> KnobLogVuqDecode(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "log_vuq_decode", "0",
                                        "log all decodes");
LEVEL_BASE::KNOB<bool> KnobLogVuqEncode(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "log_vuq_encode", "0",
                                        "log all encodes");

// Used only by VUQ_init, to announce the building of the decoder tables.
LEVEL_BASE::MESSAGE_TYPE MessageTypeLogVuq("log_vuq", "", false, false, false, false,
                                           LEVEL_BASE::MESSAGE_DESTINATION_LOGFILE, "zov log: vuq ");

LEVEL_BASE::STAT_COUNTER StatDecodedInstsByVuq("zov", "vuq", "decoded_insts_by_vuq", "");
LEVEL_BASE::STAT_COUNTER StatDecodedInstsForDecodeIns("zov", "vuq", "decoded_insts_for_DecodeIns", "");
LEVEL_BASE::STAT_COUNTER StatDecodedInstsForValidation("zov", "vuq", "decoded_insts_for_Validation", "");
LEVEL_BASE::STAT_COUNTER StatDecodedInstsForUpdateStripe("zov", "vuq", "decoded_insts_for_update_stripe", "");
LEVEL_BASE::STAT_COUNTER StatEncodedInstsByVuq("zov", "vuq", "encoded_insts_by_vuq", "");
LEVEL_BASE::STAT_COUNTER StatEncodedInstsAndDecodeReencode("zov", "vuq", "encoded_insts_and_decode_reencode", "");
LEVEL_BASE::STAT_COUNTER StatEncodedInstsAndDecode("zov", "vuq", "encoded_insts_and_decode", "");
LEVEL_BASE::STAT_COUNTER StatEncodeInsEncodeTotal("zov", "vuq", "encode_INS_Encode_total", "");
LEVEL_BASE::STAT_COUNTER StatEncodeInsEncodeUsedCached("zov", "vuq", "encode_INS_Encode_used_cached", "");
LEVEL_BASE::STAT_COUNTER StatCachedReencodedInsts("zov", "vuq", "cached_reencoded_insts", "");
// Both timers add raw time-stamp-counter deltas, and only while KnobStatistic is set; decode and
// encode calls can nest, hence "overlaps".
LEVEL_BASE::STAT_NORM StatTimerDecode("zov", "time", "decode_(overlaps)", "", &LEVEL_BASE::StatVmTime, false);
LEVEL_BASE::STAT_NORM StatTimerEncode("zov", "time", "encode_(overlaps)", "", &LEVEL_BASE::StatVmTime, false);

// ---------------------------------------------------------------------------
// Register maps.

namespace {

// Decoder register number to framework REG, REG_INVALID where there is none; the array below is
// its inverse, VUQ_REG_INVALID where there is none.
uint32_t vuq_reg_to_zov_reg[MAX_VUQ_REG_TO_ZOV_REG];
uint32_t zov_reg_to_vuq_reg[MAX_ZOV_REG_TO_VUQ_REG];

// Once-flags: VUQ_init and VUQ_log_init each clear their own flag, so a repeated call returns at
// once.
LEVEL_BASE::BOOL vuq_init_first_time = 1;
LEVEL_BASE::BOOL vuq_log_init_first_time = 1;
bool vuq_log_decodes = false;
bool vuq_log_encodes = false;
// Set only when vuqlog is nonzero and the file opens; the process never writes to it here.
std::FILE* vuq_log_file = nullptr;
// These count logged decodes and logged successful encodes; each becomes the number shown in the
// next trace line.
uint64_t vuq_decode_trace_number = 0;
uint64_t vuq_encode_trace_number = 0;

// Maps `count` consecutive decoder numbers onto framework numbers `zov_step` apart; with step 3
// the third decoder entry (k=2) gets zov_first+6.
void MapRange(uint32_t vuq_first, uint32_t count, uint32_t zov_first, uint32_t zov_step) {
    for (uint32_t k = 0; k < count; k++) vuq_reg_to_zov_reg[vuq_first + k] = zov_first + zov_step * k;
}

// Maps consecutive decoder numbers, starting at vuq_first, onto the listed framework registers in
// order, for families whose framework numbers are not evenly spaced.
void MapList(uint32_t vuq_first, std::initializer_list<uint32_t> zov) {
    for (uint32_t z : zov) vuq_reg_to_zov_reg[vuq_first++] = z;
}

}  // namespace

// Every slot first gets the invalid value, so any decoder number not listed below maps to
// REG_INVALID.
void init_vuq_zov_reg_arrays() {
    for (uint32_t& e : vuq_reg_to_zov_reg) e = REG_INVALID;
    for (uint32_t& e : zov_reg_to_vuq_reg) e = VUQ_REG_INVALID;

    MapRange(VUQ_REG_CR0, 5, REG_CR0, 1);
    MapRange(VUQ_REG_DR0, 8, REG_DR0, 1);
    MapList(VUQ_REG_FLAGS, {REG_FLAGS, REG_EFLAGS, REG_RFLAGS});
    MapList(VUQ_REG_AX, {REG_AX, REG_CX, REG_DX, REG_BX, REG_SP, REG_BP, REG_SI, REG_DI});
    // Step 3: the framework numbers R8W..R15W three apart, so the eighth entry is REG_R8W+21; the
    // R8D and R8B families are mapped the same way.
    MapRange(VUQ_REG_R8W, 8, REG_R8W, 3);
    MapList(VUQ_REG_EAX, {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI});
    MapRange(VUQ_REG_R8D, 8, REG_R8D, 3);
    MapList(VUQ_REG_RAX, {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI});
    MapRange(VUQ_REG_R8, 8, REG_R8, 1);
    MapList(VUQ_REG_AL, {REG_AL, REG_CL, REG_DL, REG_BL, REG_SPL, REG_BPL, REG_SIL, REG_DIL});
    MapRange(VUQ_REG_R8B, 8, REG_R8B, 3);
    MapList(VUQ_REG_AH, {REG_AH, REG_CH, REG_DH, REG_BH});
    MapList(VUQ_REG_RIP, {REG_RIP, REG_EIP, REG_IP});
    MapRange(VUQ_REG_MMX0, 8, REG_MM0, 1);
    MapList(VUQ_REG_CS, {REG_CS, REG_DS, REG_ES, REG_SS, REG_FS, REG_GS});
    MapRange(VUQ_REG_ST0, 8, REG_ST0, 1);
    MapRange(VUQ_REG_XMM0, 16, REG_XMM0, 1);
    MapRange(VUQ_REG_YMM0, 16, REG_YMM0, 1);

    // Builds the inverse from the forward map; if two decoder numbers map to the same framework
    // register, the higher decoder number wins because it is stored last.
    for (uint32_t d = 0; d < MAX_VUQ_REG_TO_ZOV_REG; d++) {
        const uint32_t pr = vuq_reg_to_zov_reg[d];
        if (pr == REG_INVALID) continue;
        ASSERT(pr < MAX_ZOV_REG_TO_VUQ_REG, "assertion failed: UINT32(pr) < MAX_ZOV_REG_TO_VUQ_REG\n");
        if (pr < MAX_ZOV_REG_TO_VUQ_REG) zov_reg_to_vuq_reg[pr] = d;
    }
}

// A decoder number beyond the table asserts and, when assertions return, yields REG_INVALID
// instead of reading out of bounds.
REG vuq_map_to_zov_reg(VUQ_REG_ENUM_T vuq_reg) {
    ASSERT(static_cast<uint32_t>(vuq_reg) < MAX_VUQ_REG_TO_ZOV_REG,
           "assertion failed: UINT32(vuq_reg) < MAX_VUQ_REG_TO_ZOV_REG\n");
    if (static_cast<uint32_t>(vuq_reg) >= MAX_VUQ_REG_TO_ZOV_REG) return REG_INVALID;
    return static_cast<REG>(vuq_reg_to_zov_reg[vuq_reg]);
}

// Inverse lookup used when encoding. REG_INVALID itself maps silently to VUQ_REG_INVALID; any
// other register without an entry asserts.
VUQ_REG_ENUM_T vuq_exact_map_from_zov_reg(REG zov_reg) {
    if (static_cast<uint32_t>(zov_reg) >= MAX_ZOV_REG_TO_VUQ_REG) {
        // Only architectural registers have an entry: never read past the table.
        ASSERT_FAIL("An architectural register is required, but we got: " + REG_StringShort(zov_reg) + "\n");
        return VUQ_REG_INVALID;
    }
    const VUQ_REG_ENUM_T r = static_cast<VUQ_REG_ENUM_T>(zov_reg_to_vuq_reg[zov_reg]);
    if (r == VUQ_REG_INVALID && zov_reg != REG_INVALID) {
        ASSERT_FAIL("Could not map " + REG_StringShort(zov_reg) + " to a legal VUQ reg\n");
        ASSERTX(!REG_valid(zov_reg) || r != VUQ_REG_INVALID);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Decoder start-up.

void zov_abort_for_vuq(const char* message, const char* file, int line, void* user) {
    // A null message or file becomes an empty string, so the report is always built.
    const std::string text = std::string("ASSERTION FAILED: ") + (message ? message : "") + " at " +
                             (file ? file : "") + ":" + std::to_string(line) + "\n";
    ASSERT_FAIL(text);
}

// At level 0 the decoder runs at verbosity 1 and no file is opened; otherwise the file name is the
// prefix followed by the process id, e.g. "vuq.log" and pid 1234 give "vuq.log1234".
void VUQ_log_init() {
    if (!vuq_log_init_first_time) return;
    vuq_log_init_first_time = 0;

    const int level = KnobVuqLog.Value();
    if (level == 0) {
        vuq_set_verbosity(1);
        return;
    }
    vuq_set_verbosity(level);
    const std::string name = KnobVuqLogFile.Value() + std::to_string(LEVEL_BASE::GetPid());
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (f == nullptr) {
        ASSERT_FAIL("Could not open output file: [" + name + "]");
        return;
    }
    // Nothing is written: the file stays open, unbuffered, until the process ends.
    std::setvbuf(f, nullptr, _IONBF, 0);
    vuq_log_file = f;
}

// Order matters: the register maps and the abort callback are set up before vuq_tables_init, so a
// failure while building the tables reaches ASSERT_FAIL, and the once-flag is cleared only after
// the tables exist.
void VUQ_init() {
    if (!vuq_init_first_time) return;
    ASSERTX(vuq_init_first_time == static_cast<LEVEL_BASE::BOOL>(true));
    if (MessageTypeLogVuq.on()) {
        MessageTypeLogVuq.Message("decode: initializing VUQ tables...\n", true, 0, 0);
    }
    init_vuq_zov_reg_arrays();
    vuq_register_abort_callback(zov_abort_for_vuq, nullptr);
    vuq_tables_init();
    vuq_init_first_time = 0;
    VUQ_log_init();
    // The decode and encode trace switches are read once here; changing the knobs later has no
    // effect.
    vuq_log_decodes = KnobLogVuqDecode.Value();
    vuq_log_encodes = KnobLogVuqEncode.Value();
}

// ---------------------------------------------------------------------------
// Logged decode.

namespace {

const char kHex[] = "0123456789abcdef";

// Collects digits from the lowest nibble up, then emits them in reverse, e.g. 0x1a3 gives "3a1"
// and then "1a3"; the do-while turns 0 into "0", and 16 digits fill at most 16 of the 17 slots.
std::string HexNoPrefix(uint64_t v) {
    char buf[17];
    int n = 0;
    do {
        buf[n++] = kHex[v & 15];
        v >>= 4;
    } while (v != 0);
    std::string s;
    while (n > 0) s += buf[--n];
    return s;
}

}  // namespace

// No trailing separator is trimmed: with blanks set, three bytes give nine characters.
std::string VUQ_HexBytes(const uint8_t* bytes, uint32_t count, bool blanks) {
    std::string s;
    for (uint32_t i = 0; i < count; i++) {
        s += kHex[bytes[i] >> 4];
        s += kHex[bytes[i] & 15];
        if (blanks) s += ' ';
    }
    return s;
}

uint64_t VUQ_DecodeTraceNumber() { return vuq_decode_trace_number; }

VUQ_ERROR_ENUM_T VUQ_DecodeLogged(VUQ_DECODED_INST_T* record, const uint8_t* bytes, uint32_t count) {
    // Counted on every call, whether or not tracing or timing is on.
    StatDecodedInstsByVuq._value = StatDecodedInstsByVuq._value + 1;
    const bool timed = LEVEL_BASE::KnobStatistic.Value();
    const uint64_t start = timed ? LEVEL_BASE::ReadTsc() : 0;

    // The input line needs both the decode trace and the log message type, but the trace number
    // below advances whenever decode tracing is on, even if the message is dropped.
    if (vuq_log_decodes && LEVEL_BASE::MessageTypeLog.on()) {
        std::string s = "DEC IN: " + std::to_string(count) + "B @ " +
                        HexNoPrefix(reinterpret_cast<uintptr_t>(bytes)) + ": " + VUQ_HexBytes(bytes, count, true) + "\n";
        LEVEL_BASE::MessageTypeLog.Message(s, true, 0, 0);
    }

    const VUQ_ERROR_ENUM_T err = vuq_decode(record, bytes, count);

    if (vuq_log_decodes) {
        std::string s = "DEC OUT: error=" + std::string(vuq_error_to_string(err)) +
                        "  BYTES=" + std::to_string(record->decoded_length) + "\n" + "VDIS " +
                        std::to_string(vuq_decode_trace_number) + ": " + VuqDumpRecord(record) + "\n\n";
        vuq_decode_trace_number += 1;
        if (LEVEL_BASE::MessageTypeLog.on()) LEVEL_BASE::MessageTypeLog.Message(s, true, 0, 0);
    }

    if (timed) StatTimerDecode._value = StatTimerDecode._value + static_cast<int64_t>(LEVEL_BASE::ReadTsc() - start);
    return err;
}

// ---------------------------------------------------------------------------
// Decoding one instruction.

int32_t VuqError2ExceptionCode(VUQ_ERROR_ENUM_T error) {
    // Every error maps to an illegal-instruction code; NONE and BUFFER_TOO_SHORT are not expected
    // here, since DecodeIns handles both before calling this.
    switch (static_cast<int32_t>(error)) {
        case VUQ_ERROR_NONE:
        case VUQ_ERROR_BUFFER_TOO_SHORT:
            ASSERTX(0);
            return LEVEL_BASE::EXCEPTCODE_ILLEGAL_INS;
        default:
            return LEVEL_BASE::EXCEPTCODE_ILLEGAL_INS;
    }
}

namespace {

// One of the two register lists of a decoded stripe element.
struct REG_LIST {
    // Views into the parallel arrays of one list in the decoded stripe element; entry i of regs,
    // roles and pos describe one register.
    uint16_t* regs;
    uint8_t* roles;
    uint8_t* pos;
    uint32_t capacity;
};

REG_LIST ReadList(INS_STRIPE_DECODED* d) { return {d->regs_read, d->roles_read, d->pos_read, OPCODE_TABLE_NREADS}; }
REG_LIST WrittenList(INS_STRIPE_DECODED* d) {
    return {d->regs_written, d->roles_written, d->pos_written, OPCODE_TABLE_NWRITES};
}

// Stores {reg, role, pos} at entry i of the list and marks the stored bytes
// stale. An entry past the capacity is never written: the count check after
// the walk reports an instruction with too many registers.
void StoreEntry(const REG_LIST& list, uint32_t i, REG reg, VUQ_OPERAND_ENUM_T role, uint8_t pos, INS ins) {
    // The caller's count still grows for a dropped entry, so the final count can exceed the
    // capacity and trip the check in VUQ_RegRolePosFromVUQ.
    if (i >= list.capacity) return;
    list.regs[i] = static_cast<uint16_t>(reg);
    list.roles[i] = static_cast<uint8_t>(role);
    list.pos[i] = pos;
    INS_Encoded(ins)->dirty = 1;
}

// The entry of the list that holds `role`, or the next free one (the count
// then grows by one).
uint32_t EntryOfRole(const REG_LIST& list, uint32_t* n, VUQ_OPERAND_ENUM_T role) {
    // Linear search; e.g. with n=2 and roles {BASE0, X}, BASE0 returns 0 and leaves n at 2, while
    // a missing role returns 2 and sets n to 3.
    uint32_t i = 0;
    while (i < *n && list.roles[i] != role) i++;
    if (i == *n) *n += 1;
    return i;
}

}  // namespace

void VUQ_RegRoleFromOperand(INS ins, const VUQ_DECODED_INST_T* record, VUQ_OPERAND_ACTION_ENUM_T action,
                            VUQ_OPERAND_ENUM_T role, uint8_t pos, uint32_t* nr, uint32_t* nw) {
    // Reads the decoder register held in the record field named by `role`; a field with no mapped
    // register adds nothing and leaves both counts unchanged.
    const REG z = vuq_map_to_zov_reg(static_cast<VUQ_REG_ENUM_T>(VuqField(record, role)));
    if (z == REG_INVALID) return;
    INS_STRIPE_DECODED* d = INS_Decoded(ins);
    // A read-write action adds the register to both lists, each entry at its own list's next
    // index.
    if (vuq_operand_action_reads(action)) StoreEntry(ReadList(d), (*nr)++, z, role, pos, ins);
    if (vuq_operand_action_writes(action)) StoreEntry(WrittenList(d), (*nw)++, z, role, pos, ins);
}

// Unlike VUQ_RegRoleFromOperand, this reuses an entry that already has the role; e.g. BASE0
// recorded as a read from MEM0 at position 1 and then met as its own read-write operand at
// position 3 gets its read entry moved to position 3 and gains one written entry.
void VUQ_update_reg_in_stripe(INS ins, const VUQ_DECODED_INST_T* record, VUQ_OPERAND_ACTION_ENUM_T action,
                              VUQ_OPERAND_ENUM_T role, uint8_t pos, uint32_t* nr, uint32_t* nw) {
    const REG zovreg = vuq_map_to_zov_reg(static_cast<VUQ_REG_ENUM_T>(VuqField(record, role)));
    ASSERTX(zovreg != REG_GFLAGS && zovreg != REG_EFLAGS && zovreg != REG_FLAGS);
    if (zovreg == REG_INVALID) return;
    INS_STRIPE_DECODED* d = INS_Decoded(ins);
    if (vuq_operand_action_reads(action)) {
        const REG_LIST list = ReadList(d);
        StoreEntry(list, EntryOfRole(list, nr, role), zovreg, role, pos, ins);
    }
    if (vuq_operand_action_writes(action)) {
        const REG_LIST list = WrittenList(d);
        StoreEntry(list, EntryOfRole(list, nw, role), zovreg, role, pos, ins);
    }
}

void VUQ_RegRolePosFromVUQ(INS ins) {
    INS_STRIPE_DECODED* d = INS_Decoded(ins);
    const VUQ_DECODED_INST_T* record = &d->decoded;
    uint32_t nr = 0, nw = 0;
    // 99 marks that no memory operand has been seen yet; a BASE0 or BASE1 row before its memory
    // operand asserts.
    uint32_t first_memop = 99, second_memop = 99;

    const unsigned n = VuqRowOperandCount(record);
    for (unsigned k = 0; k < n; k++) {
        const VuqOperandRow op = VuqRowOperand(record, k);
        const uint8_t pos = static_cast<uint8_t>(k);
        switch (op.name) {
            // Base, segment and index registers of a memory or address operand are recorded as
            // reads whatever the operand's own action, all at the memory operand's position; MEM1
            // has no index.
            case VUQ_OPERAND_AGEN:
            case VUQ_OPERAND_MEM0:
                first_memop = k;
                VUQ_RegRoleFromOperand(ins, record, VUQ_OPERAND_ACTION_R, VUQ_OPERAND_BASE0, pos, &nr, &nw);
                VUQ_RegRoleFromOperand(ins, record, VUQ_OPERAND_ACTION_R, VUQ_OPERAND_SEG0, pos, &nr, &nw);
                VUQ_RegRoleFromOperand(ins, record, VUQ_OPERAND_ACTION_R, VUQ_OPERAND_INDEX, pos, &nr, &nw);
                break;
            case VUQ_OPERAND_MEM1:
                second_memop = k;
                VUQ_RegRoleFromOperand(ins, record, VUQ_OPERAND_ACTION_R, VUQ_OPERAND_BASE1, pos, &nr, &nw);
                VUQ_RegRoleFromOperand(ins, record, VUQ_OPERAND_ACTION_R, VUQ_OPERAND_SEG1, pos, &nr, &nw);
                break;
            case VUQ_OPERAND_BASE0:
                ASSERTX(first_memop != 99);
                VUQ_update_reg_in_stripe(ins, record, op.action, VUQ_OPERAND_BASE0, pos, &nr, &nw);
                break;
            case VUQ_OPERAND_BASE1:
                ASSERTX(second_memop != 99);
                VUQ_update_reg_in_stripe(ins, record, op.action, VUQ_OPERAND_BASE1, pos, &nr, &nw);
                break;
            default:
                // Other operands add registers only when they are register or lookup-function
                // types; immediates and the like add nothing.
                if (op.type == VUQ_OPERAND_TYPE_NT_LOOKUP_FN || op.type == VUQ_OPERAND_TYPE_REG) {
                    VUQ_RegRoleFromOperand(ins, record, op.action, op.name, pos, &nr, &nw);
                }
                break;
        }
    }
    ASSERTX(nr <= OPCODE_TABLE_NREADS);
    ASSERTX(nw <= OPCODE_TABLE_NWRITES);
    INS_STRIPE_ENCODED* e = INS_Encoded(ins);
    e->dirty = 1;
    // Counts are clamped to the capacities (11 and 9) so that later readers never index past the
    // arrays, even when the assertions above do not stop the run.
    d->nregs_read = static_cast<uint8_t>(nr < OPCODE_TABLE_NREADS ? nr : OPCODE_TABLE_NREADS);
    e->dirty = 1;
    d->nregs_written = static_cast<uint8_t>(nw < OPCODE_TABLE_NWRITES ? nw : OPCODE_TABLE_NWRITES);
}

// ---------------------------------------------------------------------------
// Logged encode, re-encoding of an INS and the re-encode test.

uint64_t VUQ_EncodeTraceNumber() { return vuq_encode_trace_number; }

namespace {

// Turns the library's printout into a std::string through a fixed 1024-byte buffer.
std::string RequestText(const VUQ_ENCODE_REQUEST_T* request) {
    char text[1024];
    vuq_encode_request_print(request, text, sizeof text);
    return text;
}

}  // namespace

LEVEL_BASE::BOOL VUQ_EncodeLogged(VUQ_ENCODE_REQUEST_T* request, uint8_t* buffer, uint32_t buffer_length,
                                  uint32_t* length) {
    StatEncodedInstsByVuq._value = StatEncodedInstsByVuq._value + 1;
    const bool timed = LEVEL_BASE::KnobStatistic.Value();
    const uint64_t start = timed ? LEVEL_BASE::ReadTsc() : 0;

    if (vuq_log_encodes && LEVEL_BASE::MessageTypeLog.on()) {
        const std::string s = "ENC REQ: @" + HexNoPrefix(reinterpret_cast<uintptr_t>(buffer)) + " " +
                              RequestText(request) + " / ilen= " + std::to_string(buffer_length) + "\n";
        LEVEL_BASE::MessageTypeLog.Message(s, true, 0, 0);
    }

    const VUQ_ERROR_ENUM_T err = vuq_encode(request, buffer, buffer_length, length);
    // The dumps below show at most buffer_length bytes, even when *length reports more.
    const uint32_t n = *length < buffer_length ? *length : buffer_length;

    // Errors are logged whenever the log message type is on, even without the encode trace; the
    // trace number advances only on logged successes.
    if (err != VUQ_ERROR_NONE) {
        if (LEVEL_BASE::MessageTypeLog.on()) {
            LEVEL_BASE::MessageTypeLog.Message("ENCODE ERROR", true, 0, 0);
            const std::string s = "ENC RES: error=" + std::string(vuq_error_to_string(err)) +
                                  " length: " + std::to_string(*length) + " bytes: " + VUQ_HexBytes(buffer, n, true) +
                                  "\n" + RequestText(request) + "\n";
            LEVEL_BASE::MessageTypeLog.Message(s, true, 0, 0);
        }
    } else if (vuq_log_encodes) {
        const std::string s = "ENC RES " + std::to_string(vuq_encode_trace_number) + ": error=" +
                              std::string(vuq_error_to_string(VUQ_ERROR_NONE)) + " length: " + std::to_string(*length) +
                              " bytes: " + VUQ_HexBytes(buffer, n, true) + "\n\n";
        if (LEVEL_BASE::MessageTypeLog.on()) LEVEL_BASE::MessageTypeLog.Message(s, true, 0, 0);
        vuq_encode_trace_number += 1;
    }

    if (timed) StatTimerEncode._value = StatTimerEncode._value + static_cast<int64_t>(LEVEL_BASE::ReadTsc() - start);
    return err == VUQ_ERROR_NONE ? 1 : 0;
}

void VUQ_OperandsFromRegRolePos(INS ins, VUQ_DECODED_INST_T* record) {
    const INS_STRIPE_DECODED* d = INS_Decoded(ins);
    auto store = [record](uint16_t reg, uint8_t role) {
        // Entries whose role is 0 or out of range cannot name a record field and are skipped.
        if (role == 0 || role >= VUQ_OPERAND_LAST) return;
        REG z = static_cast<REG>(reg);
        // Both flag registers are folded into REG_GFLAGS before the exact map.
        if (z == REG_STATUS_FLAGS || z == REG_DF_FLAG) z = REG_GFLAGS;
        vuq_operand_values_set_field(vuq_operand_values(record), role,
                                     static_cast<uint16_t>(vuq_exact_map_from_zov_reg(z)));
    };
    const uint32_t nr = d->nregs_read < OPCODE_TABLE_NREADS ? d->nregs_read : OPCODE_TABLE_NREADS;
    for (uint32_t i = 0; i < nr; i++) store(d->regs_read[i], d->roles_read[i]);
    const uint32_t nw = d->nregs_written < OPCODE_TABLE_NWRITES ? d->nregs_written : OPCODE_TABLE_NWRITES;
    // The written list is applied after the read list, so for a role present in both, the written
    // entry's register is the one left in the record.
    for (uint32_t i = 0; i < nw; i++) store(d->regs_written[i], d->roles_written[i]);
}

void VUQ_OperandsFromRegRolePos(INS ins) { VUQ_OperandsFromRegRolePos(ins, &INS_Decoded(ins)->decoded); }

uint32_t VUQ_EncodeIns(INS ins, uint8_t* buffer) {
    // The decoded record is shared with the VM byte for byte: the encoder converts and
    // writes into its request, so it works on a copy.
    VUQ_DECODED_INST_T request = INS_Decoded(ins)->decoded;
    // A record without an instruction row gives 0, the same result as a failed encode.
    if (request.inst_row == nullptr) return 0;
    VUQ_OperandsFromRegRolePos(ins, &request);
    vuq_encode_request_init_from_decode(&request);
    uint32_t length = 0;
    // Encodes into at most 15 bytes, so `buffer` must hold at least MAX_INSTRUCTION_SIZE.
    if (!VUQ_EncodeLogged(&request, buffer, MAX_INSTRUCTION_SIZE, &length)) return 0;
    return length;
}

void ReencodeTest(VUQ_DECODED_INST_T* record, uint32_t length, const uint8_t* bytes, INS ins) {
    // Unlike VUQ_EncodeIns, this encodes the record exactly as decoded, without writing the
    // register lists back into it.
    if (!KnobVuqReencodeTest.Value()) return;
    // A copy, for the same reason as in VUQ_EncodeIns: the record stays the decoder's.
    VUQ_DECODED_INST_T request = *record;
    vuq_encode_request_init_from_decode(&request);
    uint8_t buffer[MAX_INSTRUCTION_SIZE];
    uint32_t out_length = 0;
    if (VUQ_EncodeLogged(&request, buffer, MAX_INSTRUCTION_SIZE, &out_length)) return;
    // Only the dump is clamped to 15 bytes; the report names the instruction by its listing.
    const uint32_t n = length < MAX_INSTRUCTION_SIZE ? length : MAX_INSTRUCTION_SIZE;
    ASSERT(false, "Could not reencode ins " + INS_StringListing(ins) + " original bytes: [" +
                      VUQ_HexBytes(bytes, n, true) + "]\n");
}

INSDECODE DecodeIns(INS ins, uint64_t* address, uint32_t size, int32_t* except_code) {
    // An empty buffer is rejected before the record is touched.
    if (size == 0) return INSDECODE_TOOSHORT;

    INS_STRIPE_DECODED* d = INS_Decoded(ins);
    const VUQ_STATE_T state = {1, 8};  // 64-bit mode, 8-byte stack addresses
    // The record is reset on every decode, so nothing from an earlier decode of this INS survives.
    vuq_decoded_inst_init(&d->decoded, &state);
    StatDecodedInstsForDecodeIns._value = StatDecodedInstsForDecodeIns._value + 1;

    // The address is read in place as a pointer into this process.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(*address));
    const VUQ_ERROR_ENUM_T err = VUQ_DecodeLogged(&d->decoded, bytes, size);
    // Neither TOOSHORT path sets *except_code or advances *address.
    if (err == VUQ_ERROR_BUFFER_TOO_SHORT) return INSDECODE_TOOSHORT;
    if (err != VUQ_ERROR_NONE) {
        *except_code = VuqError2ExceptionCode(err);
        return INSDECODE_ERROR;
    }

    // ins_length is set before the register lists are built and before the re-encode test.
    d->ins_length = d->decoded.decoded_length;
    VUQ_RegRolePosFromVUQ(ins);
    ReencodeTest(&d->decoded, d->ins_length, bytes, ins);

    const uint32_t length = d->decoded.decoded_length;
    INS_STRIPE_ENCODED* e = INS_Encoded(ins);
    e->length = length;
    *address += length;
    // Building the lists set dirty; clearing it here marks the stored bytes as matching the lists,
    // except under slow asserts, where it stays set.
    if (!LEVEL_BASE::KnobSlowAsserts.Value()) e->dirty = 0;
    // The copy is bounded by the 16-byte array, which exceeds the 15-byte instruction maximum.
    std::memcpy(e->bytes, bytes, length < sizeof e->bytes ? length : sizeof e->bytes);
    return INSDECODE_OK;
}

}  // namespace LEVEL_CORE
