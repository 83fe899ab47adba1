// Decoding instructions into INS records, the register lists, the queries and
// the texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core.h"
#include "core_records.h"
#include "exception.h"
#include "ins_vuq_za32.h"
#include "ins_za32.h"
#include "inslayer_test_support.h"
#include "knob.h"
#include "message.h"
#include "os_services.h"
#include "stat.h"

namespace LEVEL_CORE {
using INSLAYER_TEST::CODE_BUFFER;
using INSLAYER_TEST::DECODED;

// The decoder's counters and timer are declared extern so that tests can read each one's _value
// before and after a decode and see which path counted it.
extern LEVEL_BASE::STAT_COUNTER StatDecodedInstsForDecodeIns;
extern LEVEL_BASE::STAT_COUNTER StatDecodedInstsByVuq;
extern LEVEL_BASE::STAT_NORM StatTimerDecode;

namespace {

// The fixture sets up instruction storage and the decoder once per suite. Decode drives DecodeIns
// with an explicit size limit, and Read and Written turn a record's parallel register arrays into
// comparable vectors.
class InsLayer : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. PrepareInstructionStorage returns early on later
    // calls, so NewIns calling it again is harmless.
    static void SetUpTestSuite() {
        INSLAYER_TEST::PrepareInstructionStorage();
        INS_InitDecoder();
    }

    // Decodes with DecodeIns at a buffer holding `bytes` (no padding: the
    // decoder is offered exactly `size` bytes of it).
    INSDECODE Decode(const std::vector<uint8_t>& bytes, uint32_t size, INS* ins, uint64_t* address,
                     int32_t* code) {
        // The copy is kept in _keep, which belongs to the fixture, so the bytes stay alive while
        // the test inspects the INS record and the returned address.
        _keep.push_back(bytes);
        // Sixteen int3 bytes follow the code so that memory past `size` exists. Only the `size`
        // argument limits what DecodeIns may consume, which is why a one-byte buffer with size 0
        // still answers TOOSHORT.
        _keep.back().resize(bytes.size() + 16, 0xcc);
        *ins = INSLAYER_TEST::NewIns();
        *address = reinterpret_cast<uintptr_t>(_keep.back().data());
        // On success DecodeIns moves *address past the instruction. The tests expect it unchanged
        // on TOOSHORT and ERROR, and expect `code` set only on ERROR.
        return DecodeIns(*ins, address, size, code);
    }

    // One row of a register list: the framework register, its VUQ_OPERAND_* role and its position.
    // operator== lets EXPECT_EQ compare whole vectors, so order and count both matter.
    struct REG_ENTRY {
        REG reg;
        uint32_t role;
        uint32_t pos;
        bool operator==(const REG_ENTRY& o) const { return reg == o.reg && role == o.role && pos == o.pos; }
    };
    // Zips the n first entries of the three parallel arrays, in stored order.
    static std::vector<REG_ENTRY> Entries(uint32_t n, const uint16_t* regs, const uint8_t* roles,
                                          const uint8_t* pos) {
        std::vector<REG_ENTRY> v;
        for (uint32_t i = 0; i < n; i++) v.push_back({static_cast<REG>(regs[i]), roles[i], pos[i]});
        return v;
    }
    // The read list as stored in the decoded record, including any REG_INVALID entries.
    static std::vector<REG_ENTRY> Read(INS ins) {
        const INS_STRIPE_DECODED* d = INS_Decoded(ins);
        return Entries(d->nregs_read, d->regs_read, d->roles_read, d->pos_read);
    }
    // The written list, built the same way as Read.
    static std::vector<REG_ENTRY> Written(INS ins) {
        const INS_STRIPE_DECODED* d = INS_Decoded(ins);
        return Entries(d->nregs_written, d->regs_written, d->roles_written, d->pos_written);
    }

    // _code decodes padded copies through INS_InitOriginalIns. _keep holds the buffers given to
    // the Decode helper.
    CODE_BUFFER _code;
    // Each inner vector owns one decoded buffer for the life of the test.
    std::vector<std::vector<uint8_t> > _keep;
};


}  // namespace

// INS is an index: its decoded and encoded records are element `ins` of two stripes whose element
// sizes are 328 and 24 bytes. For ins 3 the decoded record sits 984 bytes past the stripe base.
TEST_F(InsLayer, RecordLayoutsAreTheSharedOnes) {
    EXPECT_EQ(InsStripeDecoded._element_size, 328);
    EXPECT_EQ(InsStripeEncoded._element_size, 24);
    const INS ins = INSLAYER_TEST::NewIns();
    // The two records are element `ins` of their stripes, seen through the
    // VM's bytes.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(INS_Decoded(ins)),
              static_cast<uint8_t*>(InsStripeDecoded._baseaddr) + 328 * ins);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(INS_Encoded(ins)),
              static_cast<uint8_t*>(InsStripeEncoded._baseaddr) + 24 * ins);
}

// One plain three-byte decode, checked through every output: the address advances by 3, the length
// appears in both records, the first three bytes are copied, the record is not dirty, the
// DecodeIns counter rises by exactly 1, and the register and byte texts come out.
TEST_F(InsLayer, ThreeByteInstruction) {
    INS ins;
    uint64_t address, start;
    int32_t code = 0;
    const uint64_t before = StatDecodedInstsForDecodeIns._value;
    ASSERT_EQ(Decode({0x48, 0x89, 0xe5}, 15, &ins, &address, &code), INSDECODE_OK);  // mov rbp, rsp
    // Recomputed from the kept buffer, since Decode only returns the advanced address.
    start = reinterpret_cast<uintptr_t>(_keep.back().data());
    EXPECT_EQ(address, start + 3);
    EXPECT_EQ(INS_Decoded(ins)->ins_length, 3u);
    EXPECT_EQ(INS_Encoded(ins)->length, 3u);
    EXPECT_EQ(INS_Encoded(ins)->bytes[0], 0x48);
    EXPECT_EQ(INS_Encoded(ins)->bytes[2], 0xe5);
    EXPECT_EQ(INS_Encoded(ins)->bytes[3], 0);  // exactly three bytes copied
    EXPECT_EQ(INS_Encoded(ins)->dirty, 0);
    // Counts only this one decode, so any extra decode inside DecodeIns would show as +2.
    EXPECT_EQ(StatDecodedInstsForDecodeIns._value, before + 1);
    EXPECT_EQ(INS_StringRegsRead(ins), "rsp");
    EXPECT_EQ(INS_StringRegsWritten(ins), "rbp");
    EXPECT_EQ(INS_StringEncodedBytes(ins), "4889e5");
}

// With size 0 the decoder refuses before doing any work: neither counter moves and the address
// stays at the buffer start.
TEST_F(InsLayer, SizeZeroIsTooShortAndTouchesNothing) {
    INS ins;
    uint64_t address;
    int32_t code = 0;
    const uint64_t before = StatDecodedInstsForDecodeIns._value;
    const uint64_t before_vuq = StatDecodedInstsByVuq._value;
    const uint64_t start = 0;
    (void)start;
    // The buffer holds one real byte, but a size of 0 allows none to be read.
    EXPECT_EQ(Decode({0x90}, 0, &ins, &address, &code), INSDECODE_TOOSHORT);
    EXPECT_EQ(StatDecodedInstsForDecodeIns._value, before);
    EXPECT_EQ(StatDecodedInstsByVuq._value, before_vuq);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(_keep.back().data()));
}

TEST_F(InsLayer, UndecodableSequenceIsAnIllegalInstruction) {
    INS ins;
    uint64_t address;
    int32_t code = 0;
    // 06 (push es) does not exist in 64-bit mode.
    EXPECT_EQ(Decode({0x06}, 15, &ins, &address, &code), INSDECODE_ERROR);
    // An ERROR result also fills `code` with the illegal-instruction exception code.
    EXPECT_EQ(code, LEVEL_BASE::EXCEPTCODE_ILLEGAL_INS);
    // A failed decode does not move the address.
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(_keep.back().data()));

    // Through the slot-94 service: FALSE, the address unchanged, the record
    // describes an illegal instruction at the address.
    std::vector<uint8_t> bytes = {0x06, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc,
                                  0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc};
    // a0 keeps the start, both to check that the address does not move and to compare it with the
    // exception address.
    uint64_t a = reinterpret_cast<uintptr_t>(bytes.data());
    const uint64_t a0 = a;
    LEVEL_BASE::EXCEPTION_INFO info;
    // A return of 0 is FALSE. The exception record is filled because a non-null pointer is passed.
    EXPECT_EQ(INS_InitOriginalIns(INSLAYER_TEST::NewIns(), &a, &info), 0);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(info._exceptCode, LEVEL_BASE::EXCEPTCODE_ILLEGAL_INS);
    EXPECT_EQ(info._exceptAddress, a0);
    // With no record to fill it still answers FALSE.
    EXPECT_EQ(INS_InitOriginalIns(INSLAYER_TEST::NewIns(), &a, nullptr), 0);
}

// Fifteen operand-size prefixes fill the whole fifteen-byte limit without reaching an opcode, so
// DecodeIns answers TOOSHORT. The padded path fails as well (ok 0), and next stays equal to
// address even though int3 bytes follow.
TEST_F(InsLayer, FifteenOperandSizePrefixesAreTooShort) {
    INS ins;
    uint64_t address;
    int32_t code = 0;
    const std::vector<uint8_t> prefixes(15, 0x66);
    EXPECT_EQ(Decode(prefixes, 15, &ins, &address, &code), INSDECODE_TOOSHORT);
    const DECODED d = _code.Decode(prefixes);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.next, d.address);
}

// A successful original decode sets the flag bit with value 2, stores the decode address as
// original_address, and INS_NextAddress gives address plus length.
TEST_F(InsLayer, OriginalInstructionRecordsItsAddress) {
    const DECODED d = _code.Decode({0x53});  // push rbx
    ASSERT_EQ(d.ok, 1);
    EXPECT_EQ(d.next, d.address + 1);
    EXPECT_NE(InsRec(d.ins).flags & 2u, 0u);
    EXPECT_EQ(InsRec(d.ins).original_address, d.address);
    EXPECT_EQ(INS_NextAddress(d.ins), d.address + 1);
}

// push rbx reads rbx as REG0 at position 0. It also reads and writes rsp as BASE0 at position 3,
// and rsp appears once in each list, not twice. INS_RegRead and INS_RegWritten index those same
// lists, so index 1 of the read list is rsp.
TEST_F(InsLayer, PushListsTheStackPointerOnce) {
    const DECODED d = _code.Decode({0x53});  // push rbx
    ASSERT_EQ(d.ok, 1);
    const std::vector<REG_ENTRY> read = {{REG_RBX, VUQ_OPERAND_REG0, 0}, {REG_RSP, VUQ_OPERAND_BASE0, 3}};
    const std::vector<REG_ENTRY> written = {{REG_RSP, VUQ_OPERAND_BASE0, 3}};
    EXPECT_EQ(Read(d.ins), read);
    EXPECT_EQ(Written(d.ins), written);
    EXPECT_EQ(INS_NumRegsRead(d.ins), 2u);
    EXPECT_EQ(INS_RegRead(d.ins, 1), REG_RSP);
    EXPECT_EQ(INS_RegWritten(d.ins, 0), REG_RSP);
}

// With SIB addressing the base (rbx) and the index (rcx) are both listed at position 1, and the
// destination rax at position 0. No segment is listed for the default segment.
TEST_F(InsLayer, MemoryOperandListsBaseIndexAndSegment) {
    const DECODED sib = _code.Decode({0x48, 0x8b, 0x44, 0x8b, 0x08});  // mov rax, [rbx+rcx*4+8]
    ASSERT_EQ(sib.ok, 1);
    const std::vector<REG_ENTRY> read = {{REG_RBX, VUQ_OPERAND_BASE0, 1}, {REG_RCX, VUQ_OPERAND_INDEX, 1}};
    const std::vector<REG_ENTRY> written = {{REG_RAX, VUQ_OPERAND_REG0, 0}};
    EXPECT_EQ(Read(sib.ins), read);
    EXPECT_EQ(Written(sib.ins), written);

    // With a gs override and an absolute address there is no base or index, so gs as SEG0 is the
    // only register read.
    const DECODED gs = _code.Decode({0x65, 0x48, 0x8b, 0x04, 0x25, 0x30, 0x00, 0x00, 0x00});  // mov rax, gs:[30h]
    ASSERT_EQ(gs.ok, 1);
    const std::vector<REG_ENTRY> gs_read = {{REG_GS, VUQ_OPERAND_SEG0, 1}};
    EXPECT_EQ(Read(gs.ins), gs_read);
    EXPECT_EQ(INS_StringRegsRead(gs.ins), "gs");
}

// A decode leaves dirty at 0. VUQ_RegRolePosFromVUQ rebuilds the lists (empty for a nop) and sets
// dirty to 1, so the byte text then comes from a fresh encode, which must still give 90.
TEST_F(InsLayer, RowWithoutOperandsHasEmptyListsAndIsDirty) {
    const DECODED d = _code.Decode({0x90});
    ASSERT_EQ(d.ok, 1);
    EXPECT_EQ(INS_Encoded(d.ins)->dirty, 0);
    VUQ_RegRolePosFromVUQ(d.ins);
    EXPECT_EQ(INS_NumRegsRead(d.ins), 0u);
    EXPECT_EQ(INS_NumRegsWritten(d.ins), 0u);
    EXPECT_EQ(INS_Encoded(d.ins)->dirty, 1);
    EXPECT_EQ(INS_StringRegsRead(d.ins), "");
    // The bytes are encoded afresh from the record and the lists.
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "90");
}

// Text building skips REG_INVALID entries: with entry 0 cleared only rcx is printed, and restoring
// it gives the comma-separated list in stored order.
TEST_F(InsLayer, ZeroEntriesArePassedOverInRegisterTexts) {
    const DECODED d = _code.Decode({0x48, 0x8b, 0x44, 0x8b, 0x08});
    ASSERT_EQ(d.ok, 1);
    INS_Decoded(d.ins)->regs_read[0] = REG_INVALID;
    EXPECT_EQ(INS_StringRegsRead(d.ins), "rcx");
    INS_Decoded(d.ins)->regs_read[0] = REG_RBX;
    EXPECT_EQ(INS_StringRegsRead(d.ins), "rbx,rcx");
}

// Every decoder error from 2 through 12 maps to the same illegal-instruction code.
TEST_F(InsLayer, ErrorsBecomeIllegalInstructions) {
    for (int e : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
        EXPECT_EQ(VuqError2ExceptionCode(static_cast<VUQ_ERROR_ENUM_T>(e)), LEVEL_BASE::EXCEPTCODE_ILLEGAL_INS) << e;
    }
}

// The access address is the faulting address plus the offset passed in: 0x1000 + 3 = 0x1003. The
// exception address is the base itself.
TEST_F(InsLayer, AccessFaultRecordsTheFaultingAddress) {
    LEVEL_BASE::EXCEPTION_INFO info;
    SetDecoderExceptionInfo(&info, LEVEL_BASE::EXCEPTCODE_ACCESS_INVALID_ADDRESS, 0x1000, 3);
    EXPECT_EQ(info._exceptAddress, 0x1000u);
    EXPECT_EQ(info._accessAddress, 0x1003u);
}

// ---------------------------------------------------------------------------
// Queries.

namespace {

// One row of QueryTable: the bytes of one instruction and the expected answer of each query. trap
// is the expected INS_TrapKind.
struct QUERY_CASE {
    const char* what;
    std::vector<uint8_t> bytes;
    bool flow, direct, call, uncond, ret;
    uint32_t trap;
    // Equal to the displacement plus the instruction length.
    int64_t target;  // offset of the target from the instruction, when direct
};

}  // namespace

TEST_F(InsLayer, QueryTable) {
    // The targets follow from displacement plus length. For e8 fb ff ff ff the displacement is -5
    // and the length 5, giving 0, a call to itself. For 74 80 it is -128 + 2 = -126. For e9 with
    // displacement 0x80000000 it is -0x80000000 + 5 = -0x7ffffffb.
    const QUERY_CASE cases[] = {
        {"call to itself", {0xe8, 0xfb, 0xff, 0xff, 0xff}, true, true, true, false, false, 0, 0},
        {"call forward", {0xe8, 0x10, 0x00, 0x00, 0x00}, true, true, true, false, false, 0, 0x15},
        {"jz -128", {0x74, 0x80}, true, true, false, false, false, 0, -126},
        {"jnz rel32", {0x0f, 0x85, 0x00, 0x01, 0x00, 0x00}, true, true, false, false, false, 0, 0x106},
        {"jmp rel8", {0xeb, 0x05}, true, true, false, true, false, 0, 7},
        {"jmp rel32", {0xe9, 0x00, 0x00, 0x00, 0x80}, true, true, false, true, false, 0, -0x7ffffffb},
        {"jmp rax", {0xff, 0xe0}, true, false, false, true, false, 0, 0},
        {"jmp [rip+x]", {0xff, 0x25, 0x00, 0x00, 0x00, 0x00}, true, false, false, true, false, 0, 0},
        {"call [rax]", {0xff, 0x10}, true, false, true, false, false, 0, 0},
        {"jmp far [rax]", {0xff, 0x28}, true, false, false, true, false, 0, 0},
        {"call far [rax]", {0xff, 0x18}, true, false, true, false, false, 0, 0},
        {"ret", {0xc3}, true, false, false, false, true, 0, 0},
        {"ret 8", {0xc2, 0x08, 0x00}, true, false, false, false, true, 0, 0},
        {"iretq", {0x48, 0xcf}, true, false, false, false, true, 0, 0},
        {"int3", {0xcc}, false, false, false, false, false, 10, 0},
        {"int 2e", {0xcd, 0x2e}, false, false, false, false, false, 10, 0},
        {"int1", {0xf1}, false, false, false, false, false, 10, 0},
        {"syscall", {0x0f, 0x05}, false, false, false, false, false, 7, 0},
        {"sysret", {0x0f, 0x07}, false, false, false, false, false, 0, 0},
        {"mov", {0x48, 0x89, 0xe5}, false, false, false, false, false, 0, 0},
    };
    // Every row must decode to exactly its own bytes, none of which is a nop. A failed decode
    // stops only the current row.
    for (const QUERY_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        const DECODED d = _code.Decode(c.bytes);
        ASSERT_EQ(d.ok, 1);
        EXPECT_EQ(INS_DecodedLength(d.ins), c.bytes.size());
        EXPECT_EQ(INS_IsControlFlow(d.ins), c.flow);
        EXPECT_EQ(INS_IsDirectBranchOrCall(d.ins), c.direct);
        EXPECT_EQ(INS_IsCall(d.ins), c.call);
        EXPECT_EQ(INS_IsUnconditionalBranch(d.ins), c.uncond);
        EXPECT_EQ(INS_IsRet(d.ins), c.ret);
        EXPECT_EQ(INS_TrapKind(d.ins), c.trap);
        EXPECT_FALSE(INS_IsNop(d.ins));
        // The target is checked at the buffer address and again rebased to 0x1000, so both
        // functions must add the same offset.
        if (c.direct) {
            EXPECT_EQ(INS_DirectBranchOrCallTarget(d.ins), d.address + c.target);
            EXPECT_EQ(INS_DirectBranchOrCallTargetIaddr(d.ins, 0x1000), 0x1000 + c.target);
        }
    }
}

// Only the 64-bit self-exchange counts as a nop. Mnemonics come back as the decoder's row names.
TEST_F(InsLayer, NoOpsAndMnemonics) {
    const DECODED nop = _code.Decode({0x90});
    const DECODED long_nop = _code.Decode({0x0f, 0x1f, 0x44, 0x00, 0x00});
    const DECODED xchg = _code.Decode({0x48, 0x87, 0xc0});   // xchg rax, rax
    const DECODED xchg32 = _code.Decode({0x87, 0xc0});       // xchg eax, eax: clears the high half
    const DECODED call = _code.Decode({0xe8, 0, 0, 0, 0});
    const DECODED ret = _code.Decode({0xc3});
    EXPECT_TRUE(INS_IsNop(nop.ins));
    EXPECT_TRUE(INS_IsNop(long_nop.ins));
    EXPECT_TRUE(INS_IsNop(xchg.ins));
    EXPECT_FALSE(INS_IsNop(xchg32.ins));
    EXPECT_EQ(INS_Mnemonic(call.ins), "CALL_NEAR");
    EXPECT_EQ(INS_Mnemonic(ret.ins), "RET_NEAR");
}

// The rel8 byte 0x80 is read as signed: -128, not 128.
TEST_F(InsLayer, BranchDisplacementIsSignExtended) {
    const DECODED d = _code.Decode({0x74, 0x80});
    EXPECT_EQ(INS_GetBranchDisplacement(d.ins), -128);
}

// With assertions off, asking a nop for its target still returns iaddr plus length with no
// displacement: 0x1000 + 1 = 0x1001.
TEST_F(InsLayer, TargetOfANonBranchWithChecksOff) {
    const DECODED nop = _code.Decode({0x90});
    LEVEL_BASE::MessageTypeAssert.disable();
    EXPECT_EQ(INS_DirectBranchOrCallTargetIaddr(nop.ins, 0x1000), 0x1001u);
    LEVEL_BASE::MessageTypeAssert.enable();
}

// The hook is installed inside the death-test child, so the check's text reaches stderr where
// EXPECT_DEATH matches the regex.
#define EXPECT_CHECK_FAILS(statement, regex) \
    EXPECT_DEATH({ INSLAYER_TEST::RouteChecksToStderr(); statement; }, regex)

// Each misuse ends the process with its own message: a target asked of a non-branch, an invalid
// iaddr, a displacement of a nop, and registers the decoder cannot map.
TEST_F(InsLayer, FailedChecksEndTheProcess) {
    const DECODED nop = _code.Decode({0x90});
    const DECODED call = _code.Decode({0xe8, 0, 0, 0, 0});
    EXPECT_CHECK_FAILS(INS_DirectBranchOrCallTargetIaddr(nop.ins, 0x1000),
                       "Source.zov.core_za32.ins_za32:LEVEL_CORE::INS_DirectBranchOrCallTargetIaddr:"
                       ".*: assertion failed: INS_IsDirectBranchOrCall");
    // ~0 is passed as the iaddr and is expected to fail the IADDR_valid check.
    EXPECT_CHECK_FAILS(INS_DirectBranchOrCallTargetIaddr(call.ins, ~0ull), "assertion failed: IADDR_valid");
    EXPECT_CHECK_FAILS(INS_GetBranchDisplacement(nop.ins),
                       "assertion failed: vuq_operand_values_has_branch_displacement");
    EXPECT_CHECK_FAILS(vuq_exact_map_from_zov_reg(REG_MXCSR), "Could not map mxcsr to a legal VUQ reg");
    EXPECT_CHECK_FAILS(vuq_exact_map_from_zov_reg(REG_STATUS_FLAGS),
                       "An architectural register is required, but we got: r_status_flags");
}

// The syntax is read from the knobs on the first INS_Disassemble call and kept. Setting vuqprint
// afterwards changes nothing, and the knob value stays set for the rest of this process. VuqFormat
// returns 1 on success.
TEST_F(InsLayer, SyntaxIsFixedByTheFirstDisassembly) {
    const DECODED d = _code.Decode({0x48, 0x89, 0xe5});
    char orvane[100];
    ASSERT_EQ(VuqFormat(VUQ_ZA32_SYNTAX_ORVANE, &INS_Decoded(d.ins)->decoded, orvane, sizeof orvane, 0), 1);
    EXPECT_EQ(INS_Disassemble(d.ins, 0), orvane);  // no knob given: Orvane syntax
    LEVEL_BASE::KNOB_BASE::FindKnob("vuqprint")->AddValue("1");
    EXPECT_EQ(INS_Disassemble(d.ins, 0), orvane);  // chosen once, on the first call
    // A record that never matched a row cannot be printed.
    EXPECT_EQ(INS_Disassemble(INSLAYER_TEST::NewIns(), 0), "disas-error");
}

// A relative target is printed as an absolute address: e8 fb ff ff ff at 0x1000 gives 0x1000 - 5 +
// 5 = 0x1000.
TEST_F(InsLayer, DisassemblyInOrvaneSyntax) {
    const DECODED mov = _code.Decode({0x48, 0x89, 0xe5});
    const DECODED call = _code.Decode({0xe8, 0xfb, 0xff, 0xff, 0xff});
    EXPECT_EQ(INS_Disassemble(mov.ins, 0), "mov rbp, rsp");
    EXPECT_EQ(INS_Disassemble(call.ins, 0x1000), "call 0x1000");  // relative targets made absolute
}

// Ids of 0 or below print as invalid, and positive ids as ins[n].
TEST_F(InsLayer, InstructionIds) {
    EXPECT_EQ(INS_StringId(0), "*ins-invalid*");
    EXPECT_EQ(INS_StringId(-3), "*ins-invalid*");
    EXPECT_EQ(INS_StringId(42), "ins[42]");
}

// The encoded bytes are printed in order as lowercase hex with no separators.
TEST_F(InsLayer, EncodedBytesOfACall) {
    const DECODED d = _code.Decode({0xe8, 0x10, 0x20, 0x30, 0x40});
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "e810203040");
}

// A decode always bumps the decoder counter by 1. The timer has to stay at 0 here.
TEST_F(InsLayer, WithoutStatisticsTheTimerStaysZero) {
    const uint64_t before = StatDecodedInstsByVuq._value;
    _code.Decode({0x90});
    EXPECT_EQ(StatDecodedInstsByVuq._value, before + 1);
    EXPECT_EQ(StatTimerDecode._value, 0);
}

// The decoder log would be named vuq.log followed by the pid. At log level zero no such file may
// exist.
TEST_F(InsLayer, DecoderLogLevelZeroCreatesNoFile) {
    const std::string name = "vuq.log" + std::to_string(LEVEL_BASE::GetPid());
    std::FILE* f = std::fopen(name.c_str(), "rb");
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
}

TEST_F(InsLayer, DecodeTraceNumbersCount) {
    // With the decode trace off the numbers stay where they are.
    const uint64_t n = VUQ_DecodeTraceNumber();
    _code.Decode({0x90});
    EXPECT_EQ(VUQ_DecodeTraceNumber(), n);
}

}  // namespace LEVEL_CORE
