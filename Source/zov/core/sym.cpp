// Symbols.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

// Takes a fresh index and clears the record. The state field (four bits at bit 5) starts at 0, so
// the first SYM_StateSet call must move it to 1. preset_quad starts as all-ones, not zero.
SYM SYM_Alloc() {
    SYM sym = SymArrayBase.New();
    SymArrayBase.Clear(sym, 0);
    SYM_STRIPE_BASE& r = SymRec(sym);
    BitSet(r.flags, 0, true);
    FieldSet(r.flags, 5, 4, 0);
    r.next = 0;
    r.prev = 0;
    r.preset_quad = ~static_cast<uint64_t>(0);
    return sym;
}

// The value type is checked only after several fields are already written. It is stored in the low
// 8 bits of the field at bit 9. extra_flag_a goes to bit 2 and extra_flag_b to bit 4, in the
// opposite order to the parameters. The closing SYM_StateSet(sym, 1) means a second SYM_Init on
// the same symbol fails the state check, because the current state 1 expects 2.
void SYM_Init(SYM sym, VAL_TYPE type, bool dynamic, const std::string& name, int32_t index, uint64_t addr,
              uint64_t extra_quad, bool extra_flag_b, bool extra_flag_a, int32_t extra_word) {
    SYM_STRIPE_BASE& r = SymRec(sym);
    BitSet(r.flags, 3, dynamic);
    r.nameptr = TEXT_OBJECT::Create(name);
    r.index = index;
    r.addr = addr;
    r.extra_quad = extra_quad;
    BitSet(r.flags, 2, extra_flag_a);
    ZOV_CHECK(type != VAL_TYPE_INVALID);
    FieldSet(r.flags, 9, 8, static_cast<uint32_t>(type) & 0xffu);
    BitSet(r.flags, 4, extra_flag_b);
    r.extra_word = extra_word;
    SYM_StateSet(sym, 1);
}

// States move forward one step at a time: 0 to 1, 1 to 2, 2 to 3. From 3 or above the only
// accepted value is 3. For example, current 1 with new state 3 fails. The new value is written
// before the check, so the field already holds it when the check reports.
void SYM_StateSet(SYM sym, int32_t state) {
    const int32_t current = SYM_state(sym);
    const int32_t expected = (current == 0 || current == 1 || current == 2) ? current + 1 : 3;
    FieldSet(SymRec(sym).flags, 5, 4, static_cast<uint32_t>(state) & 0xfu);
    ZOV_CHECK_MSG(state == expected, "bad state change for " + SYM_StringIdName(sym) + "\n");
}

void SYM_Free(SYM sym) {
    ZOV_CHECK(SYM_allocated(sym));
    SYM_STRIPE_BASE& r = SymRec(sym);
    // The name is destroyed and the pointer nulled, so the cleared record keeps no dangling text.
    if (r.nameptr) {
        TEXT_OBJECT::Destroy(r.nameptr);
        r.nameptr = nullptr;
    }
    BitSet(r.flags, 0, false);
    SymArrayBase.Free(sym);
}

// These three calls work on the image's regular-symbol list; the dynamic list is only unlinked
// here.
void SYM_InsertBefore(SYM sym, SYM before, IMG img) { DoublyLinkedInsertBefore<GLUE_IMG_REGSYM>(sym, before, img); }
void SYM_Append(SYM sym, IMG img) { DoublyLinkedInsertBefore<GLUE_IMG_REGSYM>(sym, 0, img); }
void SYM_UnlinkRegsym(SYM sym) { DoublyLinkedUnlink<GLUE_IMG_REGSYM>(sym); }
void SYM_UnlinkDynsym(SYM sym) { DoublyLinkedUnlink<GLUE_IMG_DYNSYM>(sym); }

namespace {

// Both helpers read the value union through the type kept in the flags, so they only make sense
// while that type is BBL or CHUNKOFF.
BBL SYM_val_bbl(SYM sym) { return VAL_bbl(static_cast<VAL_TYPE>(SYM_type(sym)), &SymRec(sym).val); }
CHUNK SYM_val_chunkoff_chunk(SYM sym) {
    return VAL_chunkoff_chunk(static_cast<VAL_TYPE>(SYM_type(sym)), &SymRec(sym).val);
}

}  // namespace

// Each pass looks up the first regsym ext again, because unlinking changes the block's ext list.
// The loop ends when none is left. Every ext's word 0 names a symbol that must be of type BBL and
// point back at this block. The symbol stays allocated and linked in its image; only its value
// type becomes ZERO.
void BBL_RemoveRegsyms(BBL bbl) {
    for (;;) {
        EXT ext = EXT_FindFirst(BblRec(bbl).ext, &ATTR_bbl_regsym);
        if (!(ext > 0)) return;
        SYM sym = VAL_word(ExtRec(ext).value, 0);
        ZOV_CHECK(SYM_type(sym) == VAL_TYPE_BBL);
        ZOV_CHECK(bbl == SYM_val_bbl(sym));
        // The type is reset only after both checks, since SYM_val_bbl reads the value through the
        // old type.
        FieldSet(SymRec(sym).flags, 9, 8, VAL_TYPE_ZERO);
        EXT_UnlinkBbl(ext, bbl);
        EXT_Free(ext);
    }
}

// Works like BBL_RemoveRegsyms, but on chunkoff symbols, and warns once per symbol when warnings
// are enabled.
void CHUNK_RemoveRegsyms(CHUNK chunk) {
    for (;;) {
        EXT ext = EXT_FindFirst(ChunkRec(chunk).ext, &ATTR_chunk_regsym);
        if (!(ext > 0)) return;
        SYM sym = VAL_word(ExtRec(ext).value, 0);
        ZOV_CHECK(SYM_type(sym) == VAL_TYPE_CHUNKOFF);
        ZOV_CHECK(chunk == SYM_val_chunkoff_chunk(sym));
        if (CHECKS::WarningEnabled()) CHECKS::Warning("deleted chunk with symbol " + SYM_StringIdName(sym) + "\n");
        FieldSet(SymRec(sym).flags, 9, 8, VAL_TYPE_ZERO);
        EXT_UnlinkChunk(ext, chunk);
        EXT_Free(ext);
    }
}

std::string SYM_StringId(SYM sym) { return "sym[" + LEVEL_BASE::StringFromInt64(sym, 0, ' ') + "]"; }

std::string SYM_StringIdName(SYM sym) {
    const TEXT_OBJECT* name = SymRec(sym).nameptr;
    return "sym[" + LEVEL_BASE::StringFromInt64(sym, 0, ' ') + "," + (name ? name->Str() : std::string()) + "]";
}

// Marks the symbol [D] if dynamic, else [R]. The index prints as an unsigned 32-bit number padded
// to five columns, so -1 shows as 4294967295.
std::string SYM_StringLong(SYM sym) {
    using namespace LEVEL_BASE;
    if (!(sym > 0)) return "INVALID";
    const SYM_STRIPE_BASE& r = SymRec(sym);
    std::string s = SYM_StringIdName(sym) + ": ";
    s += SYM_dynamic(sym) ? "[D]" : "[R]";
    s += "[p:" + StringFromInt64(r.prev, 0, ' ') + ",n:" + StringFromInt64(r.next, 0, ' ') + "]";
    s += "  addr " + StringFromAddrint(r.addr);
    s += "  val " + VAL_StringShort(static_cast<VAL_TYPE>(SYM_type(sym)), &r.val, false);
    s += "  index " + StringFromUint64(static_cast<uint32_t>(r.index), 5, ' ');
    return s;
}

std::string IMG_StringRegsyms(IMG img) {
    const TEXT_OBJECT* name = ImgRec(img).name;
    std::string s = "\nRegular symbols in img: " + (name ? name->Str() : std::string()) + "\n";
    // Walks the regular list from its head along next until a non-positive link ends it.
    for (SYM sym = ImgRec(img).regsym_head; sym > 0; sym = SymRec(sym).next) s += SYM_StringLong(sym) + "\n";
    return s;
}

}  // namespace LEVEL_CORE
