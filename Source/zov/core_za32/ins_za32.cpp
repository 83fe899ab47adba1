// Decoding the original instruction at an address into an INS, the branch
// target computations, and the instruction texts.
#include "ins_za32.h"

#include <cstring>
#include <string>

#include "core.h"
#include "core_records.h"
#include "exception.h"
#include "ins_vuq_za32.h"
#include "knob.h"
#include "message.h"
#include "util.h"

namespace LEVEL_CORE {

// INS_StringLong reads these on each call; they decide whether the long text gets the re-encoded
// bytes, the register lists and the branch annotations.
extern LEVEL_BASE::KNOB<bool> KnobRawInst;
extern LEVEL_BASE::KNOB<bool> KnobPrintZovRegs;
extern LEVEL_BASE::KNOB<bool> KnobPrintBranch;

namespace {

// Flag of the base record: the original address is known.
const uint32_t kInsFlagOriginal = 0x2;

// Every address test here compares with the single IADDR_INVALID sentinel; any other value, zero
// included, counts as valid.
inline bool IADDR_valid(IADDR a) { return a != IADDR_INVALID; }

// The instruction's address in its section's output; only an instruction in
// a block has one (the chain block, routine, section starts there).
IADDR PlacedAddress(INS ins) { return InsRec(ins).bbl > 0 ? INS_Address(ins) : IADDR_INVALID; }

}  // namespace

// ---------------------------------------------------------------------------
// Knobs of the disassembly syntax.

LEVEL_BASE::KNOB_FAMILY KnobFamilyDisassembly("supported:disassembly",
                                              "Za32 and Za64 disassembly format");
// INS_Disassemble reads these once, on its first call, and VUQ wins over Orvane, which wins over
// AT&T; because orvaneprint defaults to 1, attprint matters only when orvaneprint is 0.
LEVEL_BASE::KNOB<bool> KnobVuqPrint(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:disassembly", "vuqprint", "0",
                                    "Disassemble using VUQ format");
LEVEL_BASE::KNOB<bool> KnobAttPrint(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:disassembly", "attprint", "0",
                                    "Disassemble using ATT format");
LEVEL_BASE::KNOB<bool> KnobOrvanePrint(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:disassembly", "orvaneprint",
                                       "1", "Disassemble using Orvane format (default)");
LEVEL_BASE::KNOB<bool> KnobVirtualSegments(LEVEL_BASE::KNOB_MODE_OVERWRITE, "supported:region",
                                           "virtual_segments", "0", "Virtual access to segment registers\n");
LEVEL_BASE::KNOB<bool> KnobSegmentEffectiveAddresses(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:region",
                                                     "segment_ea", "1",
                                                     "computation of effective addresses with seg override\n");

// ---------------------------------------------------------------------------
// Decoding.

void INS_InitDecoder() { VUQ_init(); }

// Access faults get the byte range from address to address plus size, and size must be below
// MAX_INSTRUCTION_SIZE; other classes record only the address, and code NONE is rejected.
void SetDecoderExceptionInfo(LEVEL_BASE::EXCEPTION_INFO* info, int32_t exceptCode, IADDR address, uint32_t size) {
    ASSERTX(exceptCode != LEVEL_BASE::EXCEPTCODE_NONE);
    if (LEVEL_BASE::EXCEPTION_INFO::GetExceptClass(exceptCode) == LEVEL_BASE::EXCEPTCLASS_ACCESS_FAULT) {
        ASSERTX(size < MAX_INSTRUCTION_SIZE);
        info->InitAccessFault(exceptCode, address, address + size, 1);
    } else {
        info->Init(exceptCode, address);
    }
}

LEVEL_BASE::BOOL INS_InitOriginalIns(INS ins, uint64_t* address, LEVEL_BASE::EXCEPTION_INFO* exception) {
    // The start is kept before DecodeIns moves *address past the decoded bytes, because both the
    // original address and any exception must name the start.
    const uint64_t a = *address;
    int32_t code = LEVEL_BASE::EXCEPTCODE_NONE;
    switch (DecodeIns(ins, address, MAX_INSTRUCTION_SIZE, &code)) {
        case INSDECODE_OK:
            InsRec(ins).flags |= kInsFlagOriginal;
            InsRec(ins).original_address = a;
            return TRUE;
        case INSDECODE_TOOSHORT:
            // Fifteen bytes were offered: an instruction that needs more is
            // as illegal as any other undecodable sequence.
            if (exception != nullptr) {
                SetDecoderExceptionInfo(exception, LEVEL_BASE::EXCEPTCODE_ILLEGAL_INS, a, MAX_INSTRUCTION_SIZE);
            }
            return FALSE;
        default:
            // Other failures pass on the decoder's own code instead of an illegal-instruction
            // code.
            if (exception != nullptr) SetDecoderExceptionInfo(exception, code, a, MAX_INSTRUCTION_SIZE);
            return FALSE;
    }
}

// ---------------------------------------------------------------------------
// Addresses.

IADDR INS_OriginalAddress(INS ins) { return InsRec(ins).original_address; }

IADDR INS_NextAddress(INS ins) { return INS_OriginalAddress(ins) + INS_DecodedLength(ins); }

IADDR INS_DirectBranchOrCallTargetIaddr(INS ins, IADDR iaddr) {
    ASSERTX(INS_IsDirectBranchOrCall(ins));
    ASSERTX(IADDR_valid( iaddr ));
    const int32_t disp = static_cast<int32_t>(INS_GetBranchDisplacement(ins));
    // The displacement counts from the next instruction and is sign-extended from 32 bits. A
    // 6-byte jnz at 0x1000 with displacement 0x100 goes to 0x1106, and displacement -2 on a 2-byte
    // jump wraps the unsigned sum back to the jump's own address.
    return iaddr + INS_DecodedLength(ins) + static_cast<uint64_t>(static_cast<int64_t>(disp));
}

IADDR INS_DirectBranchOrCallTarget(INS ins) { return INS_DirectBranchOrCallTargetIaddr(ins, INS_OriginalAddress(ins)); }

// ---------------------------------------------------------------------------
// Texts.

namespace {

// Orvane stays in force when none of the three knobs is set.
uint32_t syntax_cache = VUQ_ZA32_SYNTAX_ORVANE;
bool syntax_first_use = true;

}  // namespace

std::string INS_Disassemble(INS ins, IADDR address) {
    if (syntax_first_use) {
        if (KnobVuqPrint.Value()) {
            syntax_cache = VUQ_ZA32_SYNTAX_VUQ;
        } else if (KnobOrvanePrint.Value()) {
            syntax_cache = VUQ_ZA32_SYNTAX_ORVANE;
        } else if (KnobAttPrint.Value()) {
            syntax_cache = VUQ_ZA32_SYNTAX_ATT;
        }
        syntax_first_use = false;
    }
    char buffer[100];
    buffer[0] = 0;
    if (!VuqFormat(syntax_cache, &INS_Decoded(ins)->decoded, buffer, sizeof buffer, address)) {
        return "disas-error";
    }
    // Zeroes the last byte whatever the formatter left there, so the text is at most 99
    // characters.
    buffer[sizeof buffer - 1] = 0;
    return buffer;
}

std::string INS_StringId(INS ins) {
    if (ins <= 0) return "*ins-invalid*";
    return "ins[" + std::to_string(ins) + "]";
}

// The instruction re-encoded from its decoded record and register lists.
std::string INS_StringEncodedBytes(INS ins) {
    uint8_t buffer[MAX_INSTRUCTION_SIZE];
    const uint32_t length = VUQ_EncodeIns(ins, buffer);
    // A refused encoding has length 0 and so gives an empty text.
    return VUQ_HexBytes(buffer, length < MAX_INSTRUCTION_SIZE ? length : MAX_INSTRUCTION_SIZE, false);
}

std::string INS_StringLong(INS ins) {
    std::string s;
    if (KnobRawInst.Value()) {
        const std::string bytes = INS_StringEncodedBytes(ins);
        s += "[" + bytes + "] ";
        // Pads only while there are fewer than 14 hex digits: one byte, 90, gets 14 blanks and six
        // bytes get 4, so both reach 19 columns; seven bytes or more get no padding.
        if (bytes.size() < 14) s.append(16 - bytes.size(), ' ');
    }
    // Prefers the placed address, then the decoded one, then 0, so an instruction outside any
    // block still shows where it came from.
    IADDR address = PlacedAddress(ins);
    if (!IADDR_valid(address)) address = INS_OriginalAddress(ins);
    if (!IADDR_valid(address)) address = 0;
    if (KnobPrintZovRegs.Value()) {
        s += "   " + INS_Mnemonic(ins) + " [" + INS_StringRegsWritten(ins) + "] = [" + INS_StringRegsRead(ins) +
             "]       ";
    }
    s += INS_Disassemble(ins, address);
    if (KnobPrintBranch.Value()) {
        const INS_STRIPE_SPARSE& sparse = InsSparseRec(ins);
        if (sparse.branch_ins > 0) s += " -->" + INS_StringId(sparse.branch_ins);
        if (sparse.branch_bbl > 0) s += " -->" + BBL_StringId(sparse.branch_bbl);
        // The weight gets no arrow, so branch_ins 5 with weight 2 prints -->ins[5]W2.
        if (sparse.branch_w != 0) s += "W" + std::to_string(sparse.branch_w);
    }
    return s;
}

std::string INS_StringListing(INS ins) {
    std::string index = std::to_string(ins);
    std::string s;
    // Right-aligns the index in six columns, so 42 gets four blanks in front.
    if (index.size() < 6) s.append(6 - index.size(), ' ');
    s += index + " ";
    const IADDR address = PlacedAddress(ins);
    if (IADDR_valid(address)) s += LEVEL_BASE::HexStringFromUint64(address, 0) + " ";
    // Tests the flag rather than the address, so an instruction never decoded from an address gets
    // eleven blanks in this column.
    if (InsRec(ins).flags & kInsFlagOriginal) {
        s += LEVEL_BASE::StringFromAddrint(INS_OriginalAddress(ins)) + " ";
    } else {
        s.append(11, ' ');
    }
    return s + INS_StringLong(ins);
}

}  // namespace LEVEL_CORE
