// Instructions.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"

namespace LEVEL_CORE {

// Creates, places and releases instruction records. INS_Alloc leaves a fresh instruction detached
// from any block, with an all-ones original address. Before INS_Free, an instruction must be off
// its block and rid of its relocation, which INS_FreeWithRel handles.
INS INS_Alloc() {
    INS ins = InsArrayBase.New();
    InsArrayBase.Clear(ins, 0);
    INS_STRIPE_BASE& r = InsRec(ins);
    BitSet(r.flags, 0, true);
    BitSet(r.flags, 4, false);
    BitSet(r.flags, 10, false);
    BitSet(r.flags, 5, false);
    BitSet(r.flags, 6, false);
    r.bbl = 0;
    r.next = 0;
    r.prev = 0;
    r.original_address = ~static_cast<uint64_t>(0);
    return ins;
}

// Adds the instruction's offset to the output address of its section, found through the block and
// the routine. Gives IADDR_INVALID while that section has no output address.
IADDR INS_Address(INS ins) {
    BBL b = InsRec(ins).bbl;
    RTN r = BblRec(b).rtn;
    SEC s = RtnRec(r).sec;
    uint64_t a = SecRec(s).out_addr;
    if (a == IADDR_INVALID) return IADDR_INVALID;
    return a + static_cast<uint64_t>(InsMapRec(ins).offset);
}

void INS_Append(INS ins, BBL parent) {
    if (BBL_IsData(parent)) ZOV_CHECK_TEXT(false, "! BBL_IsData(parent)");
    DoublyLinkedInsertBefore<GLUE_BBL_INS>(ins, 0, parent);
}

void INS_Unlink(INS ins) {
    if (BBL_TypeIsData(BBL_type(INS_bbl(ins)))) ZOV_CHECK_TEXT(false, "! BBL_IsData(INS_bbl(ins))");
    DoublyLinkedUnlink<GLUE_BBL_INS>(ins);
}

void INS_Free(INS ins) {
    ZOV_CHECK(INS_allocated(ins));
    ZOV_CHECK(!BBL_valid(INS_bbl(ins)));
    ZOV_CHECK(!REL_valid(INS_rel(ins)));
    INS_STRIPE_BASE& r = InsRec(ins);
    // Each pass unlinks the current head, so the loop ends once every extension is detached and
    // freed.
    while (r.ext > 0) {
        EXT e = r.ext;
        EXT_UnlinkIns(e, ins);
        EXT_Free(e);
    }
    BitSet(r.flags, 0, false);
    InsArrayBase.Free(ins);
}

// The relocation must drop its value's back link and leave the instruction before REL_Free accepts
// it, and only then can INS_Free pass its REL_valid check.
void INS_FreeWithRel(INS ins) {
    REL rel = InsRec(ins).rel;
    if (rel > 0) {
        REL_ValueUnlink(rel, false);
        REL_UnlinkIns(rel);
        REL_Free(rel);
    }
    INS_Free(ins);
}

}  // namespace LEVEL_CORE
