// Short and long texts of objects, kinds and typed values.
#include <cstring>
#include <string>

#include "core_fixture.h"

using namespace LEVEL_CORE;
using namespace CORE_TEST;

namespace {

using Texts = BoundCore;

// Zeroes every byte first, so bytes beyond the three words compare and print as zero, then sets
// words 0 to 2.
VAL Val(int32_t w0, int32_t w1 = 0, int32_t w2 = 0) {
    VAL v;
    std::memset(&v, 0, sizeof v);
    VAL_set_word(v, 0, w0);
    VAL_set_word(v, 1, w1);
    VAL_set_word(v, 2, w2);
    return v;
}
// A value holding one 64-bit quad, built on top of a zeroed value.
VAL Quad(uint64_t q) {
    VAL v = Val(0);
    VAL_set_quad(v, q);
    return v;
}

// Short kind names come from fixed tables; the expectations pin entries at both ends and at the
// gaps of each table.
TEST_F(Texts, KindTexts) {
    EXPECT_EQ(BBL_StringShort(34), "UNKN");
    EXPECT_EQ(BBL_StringShort(16), "PREFETCH");
    EXPECT_EQ(BBL_StringShort(1), "UBRK");
    EXPECT_EQ(BBL_StringShort(38), "UCNT");
    // Kind 40 and negative kinds yield an empty text without a check, while kind 39 trips an
    // assertion instead.
    EXPECT_EQ(BBL_StringShort(40), "");
    EXPECT_EQ(BBL_StringShort(-1), "");
    EXPECT_CHECK_FAILS(BBL_StringShort(39), "LEVEL_CORE::BBL_StringShort:.*: assertion failed: FALSE\n");
    // Kind 0 is only read with assertions turned off, where it yields INVALID; they are turned
    // back on at once.
    SetAssertEnabled(false);
    EXPECT_EQ(BBL_StringShort(0), "INVALID");
    SetAssertEnabled(true);
    EXPECT_EQ(SEC_TypeStringShort(6), "DYN ");
    EXPECT_EQ(SEC_TypeStringShort(9), "STACK");
    // Types 12 and 17 fall on INVD entries, whereas 18 has a name again.
    EXPECT_EQ(SEC_TypeStringShort(12), "INVD");
    EXPECT_EQ(SEC_TypeStringShort(17), "INVD");
    EXPECT_EQ(SEC_TypeStringShort(18), "BSS ");
    EXPECT_EQ(SEC_SegmentStringShort(3), "BSS");
    EXPECT_EQ(SEC_StateStringShort(3), "DID");
    // A negative section state prints INVD rather than failing.
    EXPECT_EQ(SEC_StateStringShort(-8), "INVD");
    EXPECT_EQ(REL_TypeStringShort(3), "INVALID");
    EXPECT_EQ(REL_TypeStringShort(9), "INVALID");
    EXPECT_EQ(REL_TypeStringShort(5), "INSPC_THUNK");
    EXPECT_EQ(LEVEL_BASE::REGALLOCHINT_String(3), "in-preg-after");
    EXPECT_CHECK_FAILS(LEVEL_BASE::REGALLOCHINT_String(5), "LEVEL_BASE::REGALLOCHINT_String:.*: assertion failed: FALSE\n");
}

// Object ids print the index and, for blocks, the kind text. Indices count from 1, so the fifth
// block allocated is bbl[5].
TEST_F(Texts, ObjectIds) {
    BBL bbl = 0;
    for (int i = 0; i < 5; ++i) bbl = BBL_Alloc();
    // A kind of 200 lies outside the kind table and prints as nothing after the colon.
    SetBblType(bbl, 200);
    EXPECT_EQ(BBL_StringId(bbl), "bbl[5:]");
    SetBblType(bbl, BBL_TYPE_UNKN);
    EXPECT_EQ(BBL_StringId(bbl), "bbl[5:UNKN]");
    // Plain id texts print any index as given, including 0 and negative ones, without checking
    // that the object exists.
    EXPECT_EQ(SYM_StringId(0), "sym[0]");
    EXPECT_EQ(REL_StringId(-3), "rel[-3]");
    EXPECT_EQ(RTN_StringId(17), "rtn[17]");
    EXPECT_EQ(CHUNK_StringId(7), "chunk[7]");
    SEC sec = 0;
    for (int i = 0; i < 3; ++i) sec = SEC_Alloc();
    SEC_Init(sec, ".text", 0, 0, 0, 0, 0, 4, false, false, false, nullptr);
    // The third section, named .text, prints as sec[3,.text]; an empty symbol name leaves the part
    // after the comma empty.
    EXPECT_EQ(SEC_StringId(sec), "sec[3,.text]");
    SYM sym = 0;
    for (int i = 0; i < 7; ++i) sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_DATA, false, "", 0, 0, 0, true, false, 0);
    EXPECT_EQ(SYM_StringIdName(sym), "sym[7,]");
    TEXT_OBJECT::Destroy(SecRec(sec).name);
    SYM_Free(sym);
}

// Each case is printed twice: in the full form with the type's name, and in the bare form (third
// argument true), which for some types keeps the full text.
TEST_F(Texts, TypedValues) {
    struct Case {
        VAL_TYPE type;
        VAL val;
        const char* text;
        const char* bare;
    };
    // The two doubles show rounding to a whole number with thousands separators: 1234567.6 prints
    // as 1,234,568 and 0.4 as 0.
    double flt = 1234567.6, small = 0.4;
    VAL f1 = Val(0), f2 = Val(0);
    std::memcpy(f1.bytes, &flt, 8);
    std::memcpy(f2.bytes, &small, 8);
    // The special action fills the value's first 16 bytes and prints as its kind name and value.
    SACT sact = {SACT_CHAIN_LENGTH, 0, 42};
    VAL sv;
    std::memcpy(sv.bytes, &sact, 16);
    // Pointers print with at least nine hex digits (0x10 becomes 0x000000010), while the address
    // case prints sixteen. A pair prints word 0 in hex and word 2 in decimal. Types without a
    // text, including out-of-range numbers, print INVALID.
    const Case cases[] = {
        {VAL_TYPE_NONE, Val(0), "NONE", "NONE"},
        {VAL_TYPE_UINT32, Val(255), "uint32[0xff]", "0xff"},
        {VAL_TYPE_UINT32, Val(0), "uint32[0x0]", "0x0"},
        {VAL_TYPE_INT32, Val(-1), "int32[0xffffffff]", "0xffffffff"},
        {VAL_TYPE_INS, Val(0), "*ins-invalid*", "0"},
        {VAL_TYPE_INS, Val(40), "ins[40]", "40"},
        {VAL_TYPE_REL, Val(12), "rel[12]", "12"},
        {VAL_TYPE_RTN, Val(3), "rtn[3]", "3"},
        {VAL_TYPE_SYM, Val(-2), "sym[-2]", "-2"},
        {VAL_TYPE_CHUNK, Val(7), "chunk[7]", "7"},
        {VAL_TYPE_CHUNKOFF, Val(7, 16), "chunkoff[7+0x10]", "chunkoff[7+0x10]"},
        {VAL_TYPE_SYMOFF, Val(7, 16), "symoff[7+0x10]", "7+0x10"},
        {VAL_TYPE_OPD, Val(-1), "opd[4294967295]", "opd[4294967295]"},
        {VAL_TYPE_PLT, Val(9), "PLT[9]", "PLT[9]"},
        {VAL_TYPE_FLT64, f1, "flt64[1,234,568]", "1,234,568"},
        {VAL_TYPE_FLT64, f2, "flt64[0]", "0"},
        {VAL_TYPE_PTR, Quad(0x123456789aull), "ptr[0x123456789a]", "0x123456789a"},
        {VAL_TYPE_PTR, Quad(0x10), "ptr[0x000000010]", "0x000000010"},
        {VAL_TYPE_CONST_PTR, Quad(0x10), "const_ptr[0x000000010]", "0x000000010"},
        {VAL_TYPE_ADDRINT, Quad(0x7ff612345678ull), "0x00007ff612345678", "0x00007ff612345678"},
        {VAL_TYPE_PAIR, Val(0x1000, 0, -5), "0x0000000000001000,-5", "0x0000000000001000,-5"},
        {VAL_TYPE_NEXTUSE_HEX, Val(0, 26), "nextuse[*invalid*]=0x1a", "nextuse[*invalid*]=0x1a"},
        {VAL_TYPE_NEXTUSE_DEC, Val(1, -2), "nextuse[*none*]=-2", "nextuse[*none*]=-2"},
        {VAL_TYPE_REGALLOCHINT, Val(2, 0, 1), "*imm8*'s regalloc hint=free-before", "*imm8*'s regalloc hint=free-before"},
        {VAL_TYPE_SACT, sv, "CHAIN_LENGTH: 42", "CHAIN_LENGTH: 42"},
        {VAL_TYPE_ZERO, Val(0), "ZERO", "ZERO"},
        {VAL_TYPE_GOT, Val(1), "INVALID", "INVALID"},
        {static_cast<VAL_TYPE>(19), Val(1), "INVALID", "INVALID"},
        {static_cast<VAL_TYPE>(38), Val(1), "INVALID", "INVALID"},
        {static_cast<VAL_TYPE>(-1), Val(1), "INVALID", "INVALID"},
    };
    // The type is streamed on failure, so a broken case can be told apart from the others.
    for (const Case& c : cases) {
        EXPECT_EQ(VAL_StringShort(c.type, &c.val, false), c.text) << c.type;
        EXPECT_EQ(VAL_StringShort(c.type, &c.val, true), c.bare) << c.type;
    }
    // The twelfth block allocated still has its fresh kind, printed as UNKN; the bare form is its
    // index alone.
    BBL b = 0;
    for (int i = 0; i < 12; ++i) b = BBL_Alloc();
    VAL bv = Val(b);
    EXPECT_EQ(VAL_StringShort(VAL_TYPE_BBL, &bv, false), "bbl[12:UNKN]");
    EXPECT_EQ(VAL_StringShort(VAL_TYPE_BBL, &bv, true), "12");
    SEC sec = SEC_Alloc();
    SEC_Init(sec, ".data", 0, 0, 0, 0, 0, 4, false, false, false, nullptr);
    // A section offset prints the section's name rather than its index, followed by the offset in
    // hex.
    VAL so = Val(sec, 0x40);
    EXPECT_EQ(VAL_StringShort(VAL_TYPE_SECOFF, &so, false), "secoff[.data+0x40]");
    TEXT_OBJECT::Destroy(SecRec(sec).name);
    // The text is shorter than 16 characters, so its characters are stored inline and the single
    // 40-byte block from NewText is all std::free has to release.
    VAL text = Quad(reinterpret_cast<uintptr_t>(VM_MASTER::SET::NewText("a comment")));
    EXPECT_EQ(VAL_StringShort(VAL_TYPE_STRING, &text, false), "a comment");
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(VAL_quad(text))));
    VAL elf = Val(3);
    // ELF-typed values are refused with a check naming the platform.
    EXPECT_CHECK_FAILS(VAL_StringShort(VAL_TYPE_ELF, &elf, false), "LEVEL_CORE::str:.*: Elf usage on Windows");
    // VAL_bbl checks that the value's type is the block type before reading it.
    EXPECT_CHECK_FAILS(VAL_bbl(VAL_TYPE_INS, &bv), "assertion failed: t==VAL_TYPE_BBL\n");
    // With a register-name function set, register 2 prints as rax instead of the *imm8* seen in
    // the table above.
    SetRegisterNameFunction([](uint32_t reg) { return std::string(reg == 2 ? "rax" : "?"); });
    VAL hint = Val(2, 0, 3);
    EXPECT_EQ(VAL_StringShort(VAL_TYPE_REGALLOCHINT, &hint, false), "rax's regalloc hint=in-preg-after");
    // The hook is cleared so later tests see the default names again.
    SetRegisterNameFunction(nullptr);
}

// Special actions print their kind name, and for some kinds a value or register as well; kind 14
// lies past the named kinds and fails an assertion.
TEST_F(Texts, SpecialActions) {
    struct Case {
        int32_t kind;
        uint64_t value;
        const char* text;
    } cases[] = {
        {1, 5, "TARGET_MAX_OUTPUTS: 5"},      {2, 3, "TARGET_INDIRECT_REG: *imm*"},
        {3, 0, "TARGET_INDIRECT_NYI "},       {4, 0, "NATIVE_CALL_TARGET "},
        {5, 0x10, "INDIRECT_HASHTABLE_BASE: 0x000000010"},
        {8, 0, "ACALL: "},                    {11, 0x100000000ull, "VERSION: 0x100000000"},
        {12, 0, "PUSH_CALLSITE"},             {13, 0, "POP_CALLSITE"},
    };
    for (const Case& c : cases) {
        // The middle field stays zero; only the kind and the value vary.
        SACT s = {c.kind, 0, c.value};
        EXPECT_EQ(SACT_StringShort(s), c.text);
    }
    SACT bad = {14, 0, 0};
    EXPECT_CHECK_FAILS(SACT_StringShort(bad), "LEVEL_CORE::SACT_StringShort:.*: assertion failed: false\n");
}

TEST_F(Texts, SectionLongText) {
    SEC sec = 0;
    for (int i = 0; i < 3; ++i) sec = SEC_Alloc();
    SEC_Init(sec, ".text", 0, 0x1000, 0x400, 0x1a2b, 0, 4, false, true, true, nullptr);
    // prev and next are written raw to show the neighbour indices padded to three columns: 2 as "
    // 2" and -1 as " -1", while 1234 later widens the field.
    SecRec(sec).prev = 2;
    SecRec(sec).next = -1;
    // A fresh section has no output placement, so its o-line shows all-ones address, offset and
    // size.
    EXPECT_EQ(SEC_StringLong(sec),
              "sec[3,.text] align 4 _M__ RAWI INVD INVD [p:  2,n: -1] SYMs: sym[0],sym[0]\n"
              "i 0x000400 0x0000000000001000  s 0x001a2b\n"
              "o 0xffffffff 0xffffffffffffffff  s 0xffffffff\n"
              "head chunk: chunk[0]\n");
    // Setting the executable type, the text segment and flag bits 2, 3 and 6 changes the first
    // columns to SMRC RAWI EXEC TEXT.
    FieldSet(SecRec(sec).flags, 13, 8, SEC_TYPE_EXEC);
    FieldSet(SecRec(sec).flags, 21, 4, SEGMENT_TYPE_TEXT);
    BitSet(SecRec(sec).flags, 2, true);
    BitSet(SecRec(sec).flags, 3, true);
    BitSet(SecRec(sec).flags, 6, true);
    SecRec(sec).prev = 1234;
    EXPECT_EQ(SEC_StringLong(sec).substr(0, 54), "sec[3,.text] align 4 SMRC RAWI EXEC TEXT [p:1234,n: -1");
    // Id 0 and negative ids print *INVALID*, while a freed section prints *FREE*, so the text
    // tells the two states apart.
    EXPECT_EQ(SEC_StringLong(0), "*INVALID*\n");
    EXPECT_EQ(SEC_StringLong(-2), "*INVALID*\n");
    TEXT_OBJECT::Destroy(SecRec(sec).name);
    SEC_Free(sec);
    EXPECT_EQ(SEC_StringLong(sec), "*FREE*\n");
}

TEST_F(Texts, SymbolRelocationAndInstanceTexts) {
    IMG img = IMG_Alloc();
    IMG_Init(img, "app.exe", 0x140000000ull, 0x5000);
    // With no regular symbols the listing is only its header line.
    EXPECT_EQ(IMG_StringRegsyms(img), "\nRegular symbols in img: app.exe\n");
    SYM a = SYM_Alloc();
    SYM_Init(a, VAL_TYPE_RTN, false, "main", 7, 0x1010, 0, true, false, 0);
    VAL_set_word(SymRec(a).val, 0, 4);
    SYM b = SYM_Alloc();
    SYM_Init(b, VAL_TYPE_DATA, false, "table", 123456, 0x3000, 0, true, false, 0);
    SYM_Append(a, img);
    SYM_Append(b, img);
    // Symbol 1 has no previous (p:0) and symbol 2 as next. Its value word 4 prints as rtn[4]
    // because the symbol's type is a routine.
    EXPECT_EQ(SYM_StringLong(a), "sym[1,main]: [R][p:0,n:2]  addr 0x0000000000001010  val rtn[4]  index     7");
    EXPECT_EQ(IMG_StringRegsyms(img),
              "\nRegular symbols in img: app.exe\n"
              "sym[1,main]: [R][p:0,n:2]  addr 0x0000000000001010  val rtn[4]  index     7\n"
              "sym[2,table]: [R][p:1,n:0]  addr 0x0000000000003000  val DATA  index 123456\n");
    EXPECT_EQ(SYM_StringLong(0), "INVALID");

    SEC sec = SEC_Alloc();
    CHUNK chunk = 0;
    // Seven chunks are made so the last has index 7, and twelve relocations so r has index 12;
    // offset 24 prints as + 0x18.
    for (int i = 0; i < 7; ++i) chunk = MakeChunk(sec, 0, 0);
    REL r = 0;
    for (int i = 0; i < 12; ++i) r = MakeChunkRel(chunk, 24, VAL_TYPE_UINT32, 0x10);
    EXPECT_EQ(REL_StringShort(r), "rel[12]: ABS64  target chunk[7] + 0x18  value uint32[0x10]");
    // Changing the offset in place changes only the offset in the target text.
    RelRec(r).offset = 0;
    EXPECT_EQ(REL_StringShort(r), "rel[12]: ABS64  target chunk[7] + 0x0  value uint32[0x10]");
    // Invalid relocation ids print a text ending in a newline, unlike the valid form.
    EXPECT_EQ(REL_StringShort(0), "*INVALID*\n");
    EXPECT_EQ(REL_StringShort(-1), "*INVALID*\n");
    INS ins = 0;
    for (int i = 0; i < 2; ++i) ins = INS_Alloc();
    // This is the thirteenth relocation, on the second instruction, so it prints rel[13] and
    // target ins[2]; value -1 read as uint32 prints 0xffffffff.
    REL ir = MakeInsRel(ins, REL_TYPE_INSPC, VAL_TYPE_UINT32, -1);
    EXPECT_EQ(REL_StringShort(ir), "rel[13]: INSPC  target ins[2]  value uint32[0xffffffff]");
    REL_ValueUnlink(ir, false);
    REL_UnlinkIns(ir);  // type now 0: printed in the instruction form, then refused
    EXPECT_CHECK_FAILS(REL_StringShort(ir), "assertion failed: REL_IsInsType\\(rel\\)\n");
    REL_Free(ir);

    BBL bbl = BBL_Alloc();
    // An attribute instance with value 3 prints its abbreviation and the value, as rel[3] in full
    // form or 3 in bare form.
    EXT e = MakeExt(ATTR_ins_rel, 3, BblRec(bbl).ext);
    EXPECT_EQ(EXT_StringShort(e, false), "rel rel[3]");
    EXPECT_EQ(EXT_StringShort(e, true), "rel 3");
    // Flag bits from bit 3 up hold a number printed in angle brackets after the abbreviation.
    ExtRec(e).flags |= 5u << 3;  // aux
    EXPECT_EQ(EXT_StringShort(e, true), "rel<5> 3");
    // Invalid instance ids print *INVALID* with no trailing newline.
    EXPECT_EQ(EXT_StringShort(0, true), "*INVALID*");
    EXPECT_EQ(EXT_StringShort(-1, true), "*INVALID*");
    // Cleanup unlinks each object before freeing it and destroys the image's name text.
    EXT_UnlinkBbl(e, bbl);
    EXT_Free(e);
    BBL_Free(bbl);
    SYM_UnlinkRegsym(a);
    SYM_UnlinkRegsym(b);
    SYM_Free(a);
    SYM_Free(b);
    TEXT_OBJECT::Destroy(ImgRec(img).name);
}

}  // namespace
