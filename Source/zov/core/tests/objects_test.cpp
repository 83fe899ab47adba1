// The operations of each object kind against the bound pools.
#include <cstring>
#include <string>

#include "core_fixture.h"

using namespace LEVEL_CORE;
using namespace CORE_TEST;

namespace {

// Adds a check on the VM pool's free list, so a test can see that releasing an object returned its
// index to the VM's pool.
class Objects : public BoundCore {
  protected:
    // Whether the index is on the free list of the VM's pool (a released
    // element's first word holds the link, not its flags).
    bool OnMasterFreeList(const char* pool, int32_t index) const {
        const uint8_t* m = vm_->Pool(pool);
        const uint8_t* first = VM_MASTER::Read<const uint8_t*>(m, 56);
        const uint8_t* base = VM_MASTER::Read<const uint8_t*>(first, 120);
        const int32_t size = VM_MASTER::Read<int32_t>(first, 0);
        // Starts at the pool's head index. Element i sits at base + i * size, and its first word
        // holds the next released index. Zero ends the chain.
        for (int32_t i = VM_MASTER::Read<int32_t>(m, 88); i != 0; i = VM_MASTER::Read<int32_t>(base + i * size, 0))
            if (i == index) return true;
        return false;
    }
};

// A fresh routine has only bit 0 set and zero links. It gets its own name and file objects, which
// hold the default text but are separate pointers from those of every other routine.
TEST_F(Objects, RoutineLifecycle) {
    RTN a = RTN_Alloc();
    RTN b = RTN_Alloc();
    const RTN_STRIPE_BASE& r = RtnRec(a);
    EXPECT_EQ(r.flags, 1u);
    EXPECT_EQ(r.sec + r.prev + r.next + r.sym + r.bbl_head + r.bbl_tail + r.ext, 0);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(RTN_nameptr(a)->Str(), "*noname*");
    EXPECT_EQ(RTN_fileptr(a)->Str(), "*nofile*");
    EXPECT_NE(RTN_nameptr(a), RTN_nameptr(b));
    EXPECT_NE(RTN_fileptr(a), RTN_fileptr(b));
    // A short name and then a longer one: the name object of a grows, while b's name and the
    // shared default keep their text.
    RTN_SetName(a, "HeapAlloc");
    RTN_SetName(a, "RtlAllocateHeapWithAVeryLongName");
    EXPECT_EQ(RTN_nameptr(a)->Str(), "RtlAllocateHeapWithAVeryLongName");
    EXPECT_EQ(RTN_nameptr(b)->Str(), "*noname*");
    EXPECT_EQ(RtnDefaultName.Str(), "*noname*");
    // Bit 7 is set first, so 0x81 | 0x4 = 0x85 shows that RTN_SetAddress adds bit 2 and keeps the
    // other flags.
    RtnRec(a).flags |= 0x80u;
    RTN_SetAddress(a, 0x1234);
    EXPECT_EQ(RtnRec(a).flags, 0x85u);
    EXPECT_EQ(RtnRec(a).address, 0x1234u);

    // A comment instance is not counted as a crosslink. A bbl_rel instance is, as the count of 1
    // further on shows.
    EXPECT_EQ(RTN_NumAttrCrosslink(a), 0u);
    MakeExt(ATTR_comment, 0, RtnRec(a).ext);
    EXPECT_EQ(RTN_NumAttrCrosslink(a), 0u);
    RTN_Free(a);  // plain instances pass and stay on the record
    EXPECT_FALSE(RTN_allocated(a));
    EXPECT_EQ(RTN_nameptr(a), nullptr);
    EXPECT_EQ(RTN_fileptr(a), nullptr);
    // The free left the instance list on the record, so the test clears the instance's bit 1 and
    // frees it by hand.
    EXT plain = RtnRec(a).ext;
    EXPECT_EQ(ListLength(plain), 1);
    BitSet(ExtRec(plain).flags, 1, false);
    EXT_Free(plain);

    SEC sec = SEC_Alloc();
    RTN_Append(b, sec);
    // A routine cannot be freed while it is in a section, nor while it has a crosslinked instance.
    EXPECT_CHECK_FAILS(RTN_Free(b), "assertion failed: !SEC_valid\\(RTN_sec\\(rtn\\)\\)\n");
    RTN_Unlink(b);
    EXT x = MakeExt(ATTR_bbl_rel, 7, RtnRec(b).ext);
    EXPECT_EQ(RTN_NumAttrCrosslink(b), 1u);
    EXPECT_CHECK_FAILS(RTN_Free(b), "assertion failed: RTN_NumAttrCrosslink\\(rtn\\) == 0\n");
    EXT_UnlinkRtn(x, b);
    EXT_Free(x);
    RTN_Free(b);
    SEC_Free(sec);
}

// With asserts off the free goes on and logs one warning per instance, newest first: the bbl_rel
// made last, then the comment.
TEST_F(Objects, RoutineFreeWarnsAboutEveryInstanceWhenOneIsCrosslinked) {
    RTN rtn = RTN_Alloc();
    MakeExt(ATTR_comment, 0, RtnRec(rtn).ext);
    MakeExt(ATTR_bbl_rel, 12, RtnRec(rtn).ext);
    SetAssertEnabled(false);
    RTN_Free(rtn);
    SetAssertEnabled(true);
    auto m = TakeMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "W:crossliked extension rel 12\n");
    EXPECT_EQ(m[1], "W:crossliked extension comment: \n");
}

TEST_F(Objects, InstructionAllocAddressAndRelease) {
    INS ins = INS_Alloc();
    EXPECT_EQ(InsRec(ins).flags, 1u);
    // The original address starts as all ones.
    EXPECT_EQ(InsRec(ins).original_address, ~0ull);
    INS_Free(ins);  // fresh: no block, no relocation, no instance

    SEC sec = SEC_Alloc();
    RTN rtn = RTN_Alloc();
    RTN_Append(rtn, sec);
    BBL bbl = BBL_Alloc();
    BBL_Append(bbl, rtn);
    ins = INS_Alloc();
    INS_Append(ins, bbl);
    EXPECT_EQ(INS_Address(ins), IADDR_INVALID);  // out_addr all ones
    // The address is the section's out_addr plus the map offset: 0x10000 + 0x20 = 0x10020. With
    // offset 0xffffffff the sum is 0x10000ffff, so the addition is done in 64 bits and does not
    // wrap at 32.
    SecRec(sec).out_addr = 0x10000;
    InsMapRec(ins).offset = 0x20;
    EXPECT_EQ(INS_Address(ins), 0x10020u);
    InsMapRec(ins).offset = 0xffffffffu;
    EXPECT_EQ(INS_Address(ins), 0x10000ull + 4294967295ull);
    EXPECT_CHECK_FAILS(INS_Free(ins), "assertion failed: !BBL_valid\\(INS_bbl\\(ins\\)\\)\n");

    INS ins2 = INS_Alloc();
    INS_Append(ins2, bbl);
    // The unlink clears the block but leaves next pointing at ins2.
    INS_Unlink(ins);
    EXPECT_EQ(INS_bbl(ins), 0);
    EXPECT_EQ(InsRec(ins).next, ins2);
    // A detached instruction is freed together with its three plain instances, and its ext becomes
    // zero.
    for (int k = 0; k < 3; ++k) MakeExt(ATTR_ins_delete, 0, InsRec(ins).ext);
    INS_Free(ins);
    EXPECT_EQ(InsRec(ins).ext, 0);
    EXPECT_FALSE(INS_allocated(ins));

    // Both data kinds refuse instruction unlink and append. Setting CTNR lets ins2 be unlinked.
    SetBblType(bbl, BBL_TYPE_DATA);
    EXPECT_CHECK_FAILS(INS_Unlink(ins2), "assertion failed: ! BBL_IsData\\(INS_bbl\\(ins\\)\\)\n");
    SetBblType(bbl, BBL_TYPE_DATA_LAST);
    EXPECT_CHECK_FAILS(INS_Append(INS_Alloc(), bbl), "assertion failed: ! BBL_IsData\\(parent\\)\n");
    SetBblType(bbl, BBL_TYPE_CTNR);
    INS_Unlink(ins2);
    INS_Free(ins2);
    BBL_Unlink(bbl);
    BBL_Free(bbl);
    RTN_Unlink(rtn);
    RTN_Free(rtn);
    SEC_Free(sec);
}

TEST_F(Objects, InstructionFreeWithRelReleasesItsRelocation) {
    BBL target = BBL_Alloc();
    INS ins = INS_Alloc();
    // The relocation's value links back to target through an instance on the block's list.
    // INS_FreeWithRel removes that instance and returns the relocation to the VM pool.
    REL rel = MakeInsRel(ins, REL_TYPE_INSPC, VAL_TYPE_BBL, target);
    EXPECT_CHECK_FAILS(INS_Free(ins), "assertion failed: !REL_valid\\(INS_rel\\(ins\\)\\)\n");
    INS_FreeWithRel(ins);
    EXPECT_TRUE(OnMasterFreeList("rel pool", rel));
    EXPECT_EQ(BblRec(target).ext, 0);  // the block's back link went with it
    EXPECT_FALSE(INS_allocated(ins));
    BBL_Free(target);
}

// The kind is read back as a signed value, so 200 becomes 200 - 256 = -56. BBL_IsData is checked
// at 27 and 32 and just outside them, at 26 and 33.
TEST_F(Objects, BlockKinds) {
    BBL bbl = BBL_Alloc();
    EXPECT_EQ(BBL_type(bbl), BBL_TYPE_UNKN);
    EXPECT_EQ(BblRec(bbl).flags, (34u << 12) | 1u);
    EXPECT_FALSE(BBL_IsData(bbl));
    SetBblType(bbl, 200);
    EXPECT_EQ(BBL_type(bbl), -56);
    EXPECT_FALSE(BBL_IsData(bbl));
    for (int t : {27, 32}) {
        SetBblType(bbl, t);
        EXPECT_TRUE(BBL_IsData(bbl));
    }
    for (int t : {26, 33}) {
        SetBblType(bbl, t);
        EXPECT_FALSE(BBL_IsData(bbl));
    }
    SetBblType(bbl, BBL_TYPE_DATA);
    // A data block without a chunk makes BBL_DataChunk fail.
    EXPECT_CHECK_FAILS(BBL_DataChunk(bbl), "assertion failed: 0\n");
    EXPECT_CHECK_FAILS(BBL_UnlinkFreeCode(bbl), "assertion failed: !BBL_IsData\\(bbl\\)\n");
    SetBblType(bbl, BBL_TYPE_NORM);
    EXPECT_CHECK_FAILS(BBL_UnlinkFreeData(bbl), "assertion failed: BBL_IsData\\(bbl\\)\n");
    BBL_Free(bbl);
}

// Hangs on one block edges in and out, a self edge, instructions, an instruction relocation, a
// chunk relocation aimed at the block, a regsym symbol and a comment. BBL_FreeContents must
// release all of them to the VM pools and leave the block allocated and still in its routine.
TEST_F(Objects, BlockFreeContentsReleasesEverythingThatHangsOnIt) {
    SEC sec = SEC_Alloc();
    RTN rtn = RTN_Alloc();
    RTN_Append(rtn, sec);
    BBL bbl = BBL_Alloc();
    BBL other = BBL_Alloc();
    BBL_Append(bbl, rtn);
    EDG out1 = MakeEdge(bbl, other), out2 = MakeEdge(bbl, other), self = MakeEdge(bbl, bbl);
    EDG in1 = MakeEdge(other, bbl);
    INS ins[3];
    for (INS& i : ins) {
        i = INS_Alloc();
        INS_Append(i, bbl);
    }
    REL insrel = MakeInsRel(ins[1], REL_TYPE_INSABS64, VAL_TYPE_UINT32, 5);
    BBL data = BBL_Alloc();
    SetBblType(data, BBL_TYPE_DATA);
    CHUNK chunk = MakeChunk(sec, data, 16);
    REL chunkrel = MakeChunkRel(chunk, 8, VAL_TYPE_BBL, bbl);  // a "bbl_rel" instance on bbl
    SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_BBL, false, "label", 1, 0x100, 0, true, false, 0);
    VAL_set_word(SymRec(sym).val, 0, bbl);
    // The symbol's value names bbl, and a regsym instance on bbl links back to it. Freeing the
    // contents resets the symbol to VAL_TYPE_ZERO but leaves it allocated.
    MakeExt(ATTR_bbl_regsym, sym, BblRec(bbl).ext);
    MakeExt(ATTR_comment, 0, BblRec(bbl).ext);

    // other still has out1 and out2 on its predecessor list.
    EXPECT_CHECK_FAILS(BBL_Free(other), "assertion failed: !EDG_valid\\(BBL_edg_pred\\(bbl\\)\\)\n");
    BBL_FreeContents(bbl);
    const BBL_STRIPE_BASE& r = BblRec(bbl);
    EXPECT_EQ(r.edg_succ + r.edg_pred + r.ins_head + r.ext, 0);
    EXPECT_TRUE(BBL_allocated(bbl));
    EXPECT_EQ(BBL_rtn(bbl), rtn);
    EXPECT_EQ(BblRec(other).edg_pred, 0);
    EXPECT_EQ(BblRec(other).edg_succ, 0);
    // These edges also sat on other's lists, and those lists are empty afterwards.
    for (EDG e : {out1, out2, self, in1}) EXPECT_TRUE(OnMasterFreeList("edg pool", e));
    for (INS i : ins) EXPECT_TRUE(OnMasterFreeList("ins pool", i));
    EXPECT_TRUE(OnMasterFreeList("rel pool", insrel));
    EXPECT_TRUE(OnMasterFreeList("rel pool", chunkrel));
    EXPECT_EQ(ChunkRec(chunk).rel_head, 0);
    EXPECT_EQ(SYM_type(sym), VAL_TYPE_ZERO);
    EXPECT_TRUE(SYM_allocated(sym));
    BBL_Unlink(bbl);
    BBL_Free(bbl);
    BBL_Free(other);

    // A data block in a routine is freed together with its chunk, which leaves the section's chunk
    // list.
    BBL_Append(data, rtn);
    BBL_UnlinkFreeData(data);
    EXPECT_FALSE(CHUNK_allocated(chunk));
    EXPECT_EQ(SecRec(sec).chunk_head, 0);
    SYM_Free(sym);
    RTN_Unlink(rtn);
    RTN_Free(rtn);
    SEC_Free(sec);
}

TEST_F(Objects, BlockFreeReportsCrosslinksLeft) {
    BBL bbl = BBL_Alloc();
    SYM sym = SYM_Alloc();
    SYM_Init(sym, VAL_TYPE_BBL, false, "s", 0, 0, 0, true, false, 0);
    VAL_set_word(SymRec(sym).val, 0, bbl);
    MakeExt(ATTR_bbl_regsym, sym, BblRec(bbl).ext);
    MakeExt(ATTR_bbl_rel, 3, BblRec(bbl).ext);
    // A bbl_rel instance is reported as a leftover crosslink. The message names the block by index
    // and kind.
    EXPECT_CHECK_FAILS(BBL_Free(bbl), "crosslinked attributes left in bbl\\[1:UNKN\\]\n");
    EXT rel_ext = BblRec(bbl).ext;
    EXT_UnlinkBbl(rel_ext, bbl);
    EXT_Free(rel_ext);
    BBL_Free(bbl);  // only regsym links left: removed, not reported
    EXPECT_EQ(SYM_type(sym), VAL_TYPE_ZERO);
    SYM_Free(sym);
}

TEST_F(Objects, DataBlockTeardownReleasesRelocationsTailFirst) {
    SEC sec = SEC_Alloc();
    RTN rtn = RTN_Alloc();
    RTN_Append(rtn, sec);
    BBL data = BBL_Alloc();
    SetBblType(data, BBL_TYPE_DTSW);
    BBL_Append(data, rtn);
    CHUNK chunk = MakeChunk(sec, data, 0);
    CHUNK other = MakeChunk(sec, 0, 0);
    INS gone = INS_Alloc();
    // Three relocation values: a chunk offset into other (which puts a back link on other), an
    // instruction, and a zero-kind value.
    REL r1 = MakeChunkRel(chunk, 0, VAL_TYPE_CHUNKOFF, other, 4);
    REL r2 = MakeChunkRel(chunk, 8, VAL_TYPE_INS, gone);
    REL r3 = MakeChunkRel(chunk, 16, VAL_TYPE_ZERO, 0);
    // The instruction went first, with its back link.
    EXT back = InsRec(gone).ext;
    EXT_UnlinkIns(back, gone);
    EXT_Free(back);
    INS_Free(gone);
    EXPECT_EQ(BBL_DataChunk(data), chunk);
    BBL_UnlinkFreeData(data);
    // They are released tail first, r3 then r2 then r1, so the pool hands back r1 and then r2.
    for (REL r : {r1, r2, r3}) EXPECT_TRUE(OnMasterFreeList("rel pool", r));
    // A recycling master returns the last released index first.
    EXPECT_EQ(RelArrayBase.New(), r1);
    EXPECT_EQ(RelArrayBase.New(), r2);
    // r1's back link on other was removed along with it.
    EXPECT_EQ(ChunkRec(other).ext, 0);
    EXPECT_FALSE(CHUNK_allocated(chunk));
    EXPECT_FALSE(BBL_allocated(data));
    EXPECT_EQ(RtnRec(rtn).bbl_head, 0);
    CHUNK_Unlink(other);
    CHUNK_Free(other);
    RTN_Unlink(rtn);
    RTN_Free(rtn);
    SEC_Free(sec);
}

TEST_F(Objects, RelocationTakeApart) {
    BBL bbl = BBL_Alloc();
    SEC sec = SEC_Alloc();
    CHUNK chunk = MakeChunk(sec, 0, 0);
    REL a = MakeChunkRel(chunk, 0, VAL_TYPE_BBL, bbl);
    REL b = MakeChunkRel(chunk, 8, VAL_TYPE_BBL, bbl);
    EXPECT_TRUE(REL_IsChunkType(a));
    EXPECT_FALSE(REL_IsInsType(a));
    REL_ValueUnlink(b, false);  // only b's instance goes
    EXPECT_EQ(ListLength(BblRec(bbl).ext), 1);
    EXPECT_EQ(VAL_word(ExtRec(BblRec(bbl).ext).value, 0), a);
    // The value type is cleared but the stored word is kept, so a second ValueUnlink reports the
    // bad type.
    EXPECT_EQ(REL_value_type(b), 0);
    EXPECT_EQ(VAL_word(RelRec(b).value, 0), bbl);  // the payload stays
    EXPECT_CHECK_FAILS(REL_ValueUnlink(b, false), "unexpected rel value type rel\\[2\\]: ABS64  target chunk");
    // REL_Free checks that the type is invalid. That holds after REL_UnlinkChunk below.
    EXPECT_CHECK_FAILS(REL_Free(b), "assertion failed: REL_type\\(rel\\) == REL_TYPE_INVALID\n");
    REL_UnlinkChunk(b);
    // Unlinking keeps b's prev, which is a.
    EXPECT_EQ(RelRec(b).prev, a);
    REL_Free(b);
    EXPECT_CHECK_FAILS(REL_Free(b), "assertion failed: REL_allocated\\(rel\\)\n");
    REL_ValueUnlink(a, false);
    REL_UnlinkChunk(a);
    REL_Free(a);

    INS ins = INS_Alloc();
    // An instruction relocation whose value is the instruction itself. Once the back link is
    // removed by hand, the strict ValueUnlink fails and the relaxed one still clears the value
    // type.
    REL c = MakeInsRel(ins, 9, VAL_TYPE_INS, ins);
    EXPECT_TRUE(REL_IsInsType(c));
    EXT back = InsRec(ins).ext;
    EXT_UnlinkIns(back, ins);
    EXT_Free(back);
    EXPECT_CHECK_FAILS(REL_ValueUnlink(c, false), "assertion failed: relax\n");
    REL_ValueUnlink(c, true);
    EXPECT_EQ(REL_value_type(c), 0);
    REL_UnlinkIns(c);
    EXPECT_EQ(INS_rel(ins), 0);
    EXPECT_EQ(RelRec(c).prev, 0);
    EXPECT_TRUE(REL_allocated(c));
    REL_Free(c);
    // With 200 written into this flag field, the relocation is neither a chunk type nor an
    // instruction type.
    FieldSet(RelRec(c).flags, 6, 8, 200);
    EXPECT_FALSE(REL_IsChunkType(c));
    EXPECT_FALSE(REL_IsInsType(c));
    INS_Free(ins);
    CHUNK_Unlink(chunk);
    CHUNK_Free(chunk);
    BBL_Free(bbl);
    SEC_Free(sec);
}

TEST_F(Objects, SymbolsStatesAndCrossLinks) {
    SYM sym = SYM_Alloc();
    // SYM_Init moves the state from 0 to 1. Later states may rise or repeat (3 then 3), but going
    // back fails, and with asserts off the backward change is still applied.
    EXPECT_EQ(SYM_state(sym), 0);
    EXPECT_EQ(SymRec(sym).preset_quad, ~0ull);
    EXPECT_EQ(SymRec(sym).nameptr, nullptr);
    EXPECT_CHECK_FAILS(SYM_Init(sym, VAL_TYPE_INVALID, false, "x", 0, 0, 0, true, false, 0),
                       "assertion failed: type != VAL_TYPE_INVALID\n");
    SYM_Init(sym, VAL_TYPE_CHUNKOFF, false, "table", 3, 0x40, 0, true, false, 0);
    EXPECT_EQ(SYM_state(sym), 1);
    EXPECT_EQ(SymRec(sym).flags, 1u | (1u << 4) | (1u << 5) | (25u << 9));
    SYM_StateSet(sym, 2);
    SYM_StateSet(sym, 3);
    SYM_StateSet(sym, 3);
    EXPECT_CHECK_FAILS(SYM_StateSet(sym, 0), "bad state change for sym\\[1,table\\]\n");
    SetAssertEnabled(false);
    SYM_StateSet(sym, 1);
    SetAssertEnabled(true);
    EXPECT_EQ(SYM_state(sym), 1);

    SEC sec = SEC_Alloc();
    CHUNK chunk = MakeChunk(sec, 0, 0);
    VAL_set_word(SymRec(sym).val, 0, chunk);
    MakeExt(ATTR_chunk_regsym, sym, ChunkRec(chunk).ext);
    MakeExt(ATTR_comment, 0, ChunkRec(chunk).ext);
    SYM s3 = SYM_Alloc();
    SYM_Init(s3, VAL_TYPE_CHUNKOFF, false, "entry", 4, 0x48, 0, true, false, 0);
    VAL_set_word(SymRec(s3).val, 0, chunk);
    MakeExt(ATTR_chunk_regsym, s3, ChunkRec(chunk).ext);
    // Drains older log lines so that only CHUNK_RemoveRegsyms's warnings are checked.
    TakeMessages();
    // Both regsym instances go and both symbols drop to zero type, with one warning each, newest
    // instance first (entry before table). The comment instance stays.
    CHUNK_RemoveRegsyms(chunk);
    EXPECT_EQ(ListLength(ChunkRec(chunk).ext), 1);
    EXPECT_EQ(SYM_type(sym), VAL_TYPE_ZERO);
    EXPECT_EQ(SYM_type(s3), VAL_TYPE_ZERO);
    SYM_Free(s3);
    auto m = TakeMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "W:deleted chunk with symbol sym[2,entry]\n");
    EXPECT_EQ(m[1], "W:deleted chunk with symbol sym[1,table]\n");
    CHUNK_Unlink(chunk);
    CHUNK_Free(chunk);  // its comment instance stays on the released record
    EXT left = ChunkRec(chunk).ext;
    EXT_UnlinkChunk(left, chunk);
    EXT_Free(left);

    IMG img = IMG_Alloc();
    SYM s2 = SYM_Alloc();
    SYM_Init(s2, VAL_TYPE_RTN, false, "f", 0, 0, 0, true, false, 0);
    SYM_Append(sym, img);
    SYM_InsertBefore(s2, sym, img);
    EXPECT_EQ(ImgRec(img).regsym_head, s2);
    SYM_UnlinkRegsym(s2);
    SYM_Free(s2);
    EXPECT_EQ(SymRec(s2).next, sym);  // a freed symbol keeps its next
    SYM_UnlinkRegsym(sym);
    SYM_Free(sym);
    EXPECT_EQ(SymRec(sym).nameptr, nullptr);
    EXPECT_CHECK_FAILS(SYM_Free(sym), "assertion failed: SYM_allocated\\(sym\\)\n");
    IMG_Free(img);
    SEC_Free(sec);
}

TEST_F(Objects, ChunkFreeChecksAndReleasesItsData) {
    SEC sec = SEC_Alloc();
    // A chunk with 64 data bytes cannot be freed while a relocation is on it. The relocation is
    // taken apart first by value unlink, chunk unlink and free.
    CHUNK c = MakeChunk(sec, 0, 64);
    REL r = MakeChunkRel(c, 0, VAL_TYPE_UINT32, 1);
    EXPECT_CHECK_FAILS(CHUNK_Free(c), "assertion failed: !REL_valid\\(CHUNK_rel_head\\(chunk\\)\\)\n");
    REL_ValueUnlink(r, false);
    REL_UnlinkChunk(r);
    REL_Free(r);
    CHUNK_Unlink(c);
    EXPECT_EQ(ChunkRec(c).sec, 0);
    CHUNK_Free(c);  // the data buffer is released (the sanitizers watch it)
    EXPECT_CHECK_FAILS(CHUNK_Free(c), "assertion failed: CHUNK_allocated\\(chunk\\)\n");
    SEC_Free(sec);
}

TEST_F(Objects, AttributeInstances) {
    BBL bbl = BBL_Alloc();
    int32_t& head = BblRec(bbl).ext;
    EXT third = MakeExt(ATTR_bbl_regsym, 1, head);
    EXT comment = MakeExt(ATTR_comment, 0, head);
    EXT first = MakeExt(ATTR_bbl_regsym, 2, head);
    // EXT_FindFirst returns the first instance of the attribute from the given start. Starting
    // after each hit finds the next one, and the result is 0 when none is left or the start is 0.
    EXPECT_EQ(EXT_FindFirst(head, &ATTR_bbl_regsym), first);
    EXPECT_EQ(EXT_FindFirst(ExtRec(first).next, &ATTR_bbl_regsym), third);
    EXPECT_EQ(EXT_FindFirst(ExtRec(third).next, &ATTR_bbl_regsym), 0);
    EXPECT_EQ(EXT_FindFirst(0, &ATTR_bbl_regsym), 0);
    EXPECT_EQ(EXT_value_type(comment), VAL_TYPE_STRING);
    EXPECT_CHECK_FAILS(EXT_Free(comment), "assertion failed: !EXT_linked\\(ext\\)\n");
    // Stores a text made by the VM in the comment, which EXT_Free releases; the quad reads zero
    // afterwards.
    VAL_set_quad(ExtRec(comment).value, reinterpret_cast<uintptr_t>(VM_MASTER::SET::NewText("made by the VM, long")));
    EXT_UnlinkBbl(comment, bbl);
    EXT_Free(comment);  // releases the text the VM made
    EXPECT_EQ(VAL_quad(ExtRec(comment).value), 0u);
    EXPECT_EQ(ExtRec(comment).next, 0);
    EXPECT_FALSE(EXT_allocated(comment));
    EXPECT_CHECK_FAILS(EXT_Free(comment), "assertion failed: EXT_allocated\\(ext\\)\n");
    EXT_UnlinkBbl(first, bbl);
    EXT_Free(first);
    EXPECT_EQ(VAL_word(ExtRec(first).value, 0), 2);  // other values stay
    EXT_UnlinkBbl(third, bbl);
    EXT_Free(third);
    BBL_Free(bbl);
}

TEST_F(Objects, SectionsImagesAndTheApplication) {
    APP app = APP_Alloc();
    IMG img = IMG_Alloc();
    const IMG_STRIPE_BASE& ir = ImgRec(img);
    // A fresh image has bits 0 and 20 set, every preset field all ones, and its addresses and id
    // zero.
    EXPECT_EQ(ir.flags, 1u | (1u << 20));
    for (uint64_t q : ir.preset_quads_a) EXPECT_EQ(q, ~0ull);
    for (uint32_t w : ir.preset_words_a) EXPECT_EQ(w, ~0u);
    for (uint64_t q : ir.preset_quads_b) EXPECT_EQ(q, ~0ull);
    for (uint32_t w : ir.preset_words_b) EXPECT_EQ(w, ~0u);
    EXPECT_EQ(ir.low_address + ir.high_address + ir.zero_quad + ir.id, 0u);
    IMG_Init(img, "", 0x140000000ull, 0x3000);
    EXPECT_EQ(ir.name->Str(), "");
    EXPECT_EQ(IMG_FindSecByAddress(img, 0x1000), 0);

    SEC s1 = SEC_Alloc();
    // Before SEC_Init the sizes and offsets are all ones, and no address is contained.
    EXPECT_FALSE(SEC_Contains(s1, ~0ull));
    EXPECT_EQ(SecRec(s1).in_size & SecRec(s1).out_size & SecRec(s1).in_offset & SecRec(s1).out_offset, ~0u);
    // s1 covers 0x1000 up to 0x1200, not including it. s2 starts at 0x1100 and overlaps s1's last
    // 0x100 bytes. s3 has no size, and s4 is not mapped.
    SEC_Init(s1, ".text", 0, 0x1000, 0x400, 0x200, 0, 4, false, true, true, nullptr);
    SEC s2 = SEC_Alloc();
    SEC_Init(s2, ".data", 1, 0x1100, 0x600, 0x200, 0, 4, false, true, true, nullptr);
    SEC s3 = SEC_Alloc();
    SEC_Init(s3, ".bss", 2, 0x1100, 0, 0, 0, 4, false, true, false, nullptr);
    SEC s4 = SEC_Alloc();
    SEC_Init(s4, ".unmapped", 3, 0x5000, 0, 0x100, 0, 4, false, false, false, nullptr);
    for (SEC s : {s1, s2, s3, s4}) SEC_Append(s, img);
    EXPECT_TRUE(SEC_Contains(s1, 0x1000));
    EXPECT_TRUE(SEC_Contains(s1, 0x11ff));
    EXPECT_FALSE(SEC_Contains(s1, 0xfff));
    EXPECT_FALSE(SEC_Contains(s1, 0x1200));
    EXPECT_EQ(IMG_FindSecByAddress(img, 0x1150), s1);  // the earlier of two overlapping
    EXPECT_EQ(IMG_FindSecByAddress(img, 0x1200), s2);
    EXPECT_EQ(IMG_FindSecByAddress(img, 0x5000), 0);   // not mapped
    EXPECT_EQ(SEC_state(s1), SEC_STATE_RAWI);

    IMG img2 = IMG_Alloc();
    IMG_Append(img, app);
    IMG_Append(img2, app);
    IMG_Unlink(img);
    EXPECT_EQ(ImgRec(img).app, 0);
    EXPECT_EQ(ImgRec(img).next, img2);
    APP_Free(app);  // images still listed: allowed
    EXPECT_EQ(AppRec(app).img_head, img2);
    EXPECT_CHECK_FAILS(APP_Free(app), "assertion failed: APP_allocated\\(app\\)\n");
    // The test destroys the name that SEC_Init made for each section before freeing the section.
    for (SEC s : {s1, s2, s3, s4}) {
        SEC_Unlink(s);
        TEXT_OBJECT::Destroy(SecRec(s).name);
        SEC_Free(s);
    }
    EXPECT_CHECK_FAILS(SEC_Free(s1), "assertion failed: SEC_allocated\\(sec\\)\n");
    TEXT_OBJECT::Destroy(ImgRec(img).name);
    IMG_Free(img);
    IMG_Free(img2);
    EXPECT_CHECK_FAILS(IMG_Free(img), "assertion failed: IMG_allocated\\(img\\)\n");
}

}  // namespace
