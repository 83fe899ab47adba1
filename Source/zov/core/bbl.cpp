// Basic blocks.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

bool BBL_IsData(BBL bbl) { return BBL_TypeIsData(BBL_type(bbl)); }

// A new block gets flag bit 0 set, which BBL_Free clears. It belongs to no routine and has no
// neighbours, and its type field in flags starts as BBL_TYPE_UNKN.
BBL BBL_Alloc() {
    BBL bbl = BblArrayBase.New();
    BblArrayBase.Clear(bbl, 0);
    BBL_STRIPE_BASE& r = BblRec(bbl);
    BitSet(r.flags, 0, true);
    r.rtn = 0;
    r.next = 0;
    r.prev = 0;
    FieldSet(r.flags, 12, 8, BBL_TYPE_UNKN);
    return bbl;
}

// Inserting before the null index adds the block to the routine's list through the GLUE_RTN_BBL
// accessors.
void BBL_Append(BBL bbl, RTN rtn) { DoublyLinkedInsertBefore<GLUE_RTN_BBL>(bbl, 0, rtn); }
void BBL_Unlink(BBL bbl) { DoublyLinkedUnlink<GLUE_RTN_BBL>(bbl); }

// A data block's chunk is word 0 of the value of its first bbl_chunk attribute. A block without
// one fails a check and yields 0.
CHUNK BBL_DataChunk(BBL bbl) {
    ZOV_CHECK(BBL_IsData(bbl));
    EXT ext = EXT_FindFirst(BblRec(bbl).ext, &ATTR_bbl_chunk);
    if (ext > 0) return VAL_word(ExtRec(ext).value, 0);
    ZOV_CHECK(0);
    return 0;
}

// Breaks the block-chunk crosslink from both sides. The chunk's back link is checked, then
// cleared, and then the attribute is unlinked from the block and freed.
void BBL_DataUnlinkChunk(BBL bbl) {
    ZOV_CHECK(BBL_IsData(bbl));
    EXT ext = EXT_FindFirst(BblRec(bbl).ext, &ATTR_bbl_chunk);
    if (!(ext > 0)) return;  // every caller passes a block that has its chunk link
    CHUNK chunk = VAL_word(ExtRec(ext).value, 0);
    ZOV_CHECK(CHUNK_bbl(chunk) == bbl);
    ChunkRec(chunk).bbl = 0;
    EXT_UnlinkBbl(ext, bbl);
    EXT_Free(ext);
}

// Frees everything a code block holds, in this order: successor edges, predecessor edges,
// instructions, register symbols and then attributes. Each loop takes the current head and relies
// on the unlink call to move that head on, so it stops when the list is empty. The block itself
// stays allocated and linked.
void BBL_FreeContents(BBL bbl) {
    ZOV_CHECK(!BBL_IsData(bbl));
    BBL_STRIPE_BASE& r = BblRec(bbl);
    while (r.edg_succ > 0) {
        EDG e = r.edg_succ;
        EDG_Unlink(e);
        EDG_Free(e);
    }
    while (r.edg_pred > 0) {
        EDG e = r.edg_pred;
        EDG_Unlink(e);
        EDG_Free(e);
    }
    while (r.ins_head > 0) {
        INS ins = r.ins_head;
        INS_Unlink(ins);
        INS_FreeWithRel(ins);
    }
    BBL_RemoveRegsyms(bbl);
    while (r.ext > 0) {
        EXT ext = r.ext;
        if (!EXT_IsCrosslink(ext)) {
            EXT_UnlinkBbl(ext, bbl);
            EXT_Free(ext);
            continue;
        }
        // A crosslinked attribute here must carry a relocation into a chunk. Unlinking the
        // relocation's value normally removes this attribute from the block's list as well.
        ZOV_CHECK(EXT_value_type(ext) == VAL_TYPE_REL);
        REL rel = VAL_word(ExtRec(ext).value, 0);
        ZOV_CHECK(REL_IsChunkType(rel));
        REL_ValueUnlink(rel, false);
        if (r.ext == ext) {
            // The relocation did not lead back to this instance (only with
            // checks off): take it out here so that the loop ends.
            EXT_UnlinkBbl(ext, bbl);
            EXT_Free(ext);
        }
        REL_UnlinkChunk(rel);
        REL_Free(rel);
    }
}

// Preconditions are that the block is already out of its routine, has no edges and has no
// crosslinked attributes left. Register symbols are removed here. Crosslinked attributes are
// counted first so that the failure message can report the block.
void BBL_Free(BBL bbl) {
    ZOV_CHECK(BBL_allocated(bbl));
    ZOV_CHECK(!RTN_valid(BBL_rtn(bbl)));
    BBL_RemoveRegsyms(bbl);
    uint32_t crosslinked = 0;
    for (EXT e = BblRec(bbl).ext; e > 0; e = ExtRec(e).next)
        if (EXT_IsCrosslink(e)) ++crosslinked;
    ZOV_CHECK_MSG(crosslinked == 0, "crosslinked attributes left in " + BBL_StringId(bbl) + "\n");
    ZOV_CHECK(!EDG_valid(BBL_edg_pred(bbl)));
    ZOV_CHECK(!EDG_valid(BBL_edg_succ(bbl)));
    BitSet(BblRec(bbl).flags, 0, false);
    BblArrayBase.Free(bbl);
}

// The order matters. Contents go first, then the block leaves its routine, because BBL_Free checks
// that the block has no routine.
void BBL_UnlinkFreeCode(BBL bbl) {
    BBL_FreeContents(bbl);
    BBL_Unlink(bbl);
    BBL_Free(bbl);
}

// Removes a data block, which must have no instructions, together with its chunk. The chunk's
// relocations are released, the crosslink is broken, and then the chunk and finally the block are
// unlinked and freed.
void BBL_UnlinkFreeData(BBL bbl) {
    ZOV_CHECK(BBL_IsData(bbl));
    ZOV_CHECK(BBL_ins_head(bbl) == INS_INVALID());
    ZOV_CHECK(BBL_ins_tail(bbl) == INS_INVALID());
    CHUNK chunk = BBL_DataChunk(bbl);
    if (chunk > 0) {
        REL rel = ChunkRec(chunk).rel_tail;
        while (rel > 0) {
            REL_ValueUnlink(rel, true);
            REL_UnlinkChunk(rel);
            REL_Free(rel);
            rel = RelRec(rel).prev;
        }
        // This runs before CHUNK_Free so that the chunk's back link is cleared while the chunk
        // still exists.
        BBL_DataUnlinkChunk(bbl);
        CHUNK_Unlink(chunk);
        CHUNK_Free(chunk);
    }
    BBL_Unlink(bbl);
    BBL_Free(bbl);
}

// ------------------------------------------------------------ short texts

std::string BBL_StringShort(int32_t type) {
    // The table is indexed by block type, and the static_assert keeps exactly one text per kind
    // below BBL_TYPE_LAST.
    static const char* const kNames[] = {
        "",       "UBRK", "CBRK",      "STOP", "UCLU", "UCLF",   "UCLO",   "CCLO",  "CCLU",      "CCLF",
        "NORM",   "CBRA", "UBRA",      "CNTD", "SWPP", "CHCK",   "PREFETCH", "UJMP", "DLNK",     "THNK",
        "JTRM",   "BTRM", "CJMP",      "CSWIT", "STUB", "URET",  "CRET",   "DATA",  "IADDR",     "ARGB",
        "DTSW",   "UNWIND", "DATA_LAST", "CTNR", "UNKN", "VMSVC", "LOOKUP", "EMU_FT", "UCNT",
    };
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == BBL_TYPE_LAST, "one text per kind");
    uint32_t t = static_cast<uint32_t>(type);
    // A negative type becomes a large unsigned value here, so it returns "" without a check.
    // BBL_TYPE_INVALID and BBL_TYPE_LAST fail a check and return "INVALID".
    if (t > BBL_TYPE_LAST) return "";
    if (t == BBL_TYPE_INVALID || t == BBL_TYPE_LAST) {
        ZOV_CHECK_TEXT(false, "FALSE");
        return "INVALID";
    }
    return kNames[t];
}

// The result is the pool index followed by the short type text, in the form "bbl[<index>:NORM]".
std::string BBL_StringId(BBL bbl) {
    return "bbl[" + LEVEL_BASE::StringFromInt64(bbl, 0, ' ') + ":" + BBL_StringShort(BBL_type(bbl)) + "]";
}

}  // namespace LEVEL_CORE
