// Sections.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

// Takes a fresh index from the section pool and zeroes its whole record with Clear. It then sets
// flag bit 0, which SEC_Free clears again. Sizes, offsets and addresses are set to all-ones rather
// than zero, so a record that has only been allocated can be told apart from one whose values are
// really zero.
SEC SEC_Alloc() {
    SEC sec = SecArrayBase.New();
    SecArrayBase.Clear(sec, 0);
    SEC_STRIPE_BASE& r = SecRec(sec);
    BitSet(r.flags, 0, true);
    r.next = 0;
    r.prev = 0;
    r.sym_head = 0;
    r.sym_tail = 0;
    r.img = 0;
    // SEC_Init fills only the in_* side, so out_size, out_offset and out_addr stay all-ones after
    // it.
    r.in_size = ~0u;
    r.out_size = ~0u;
    r.data = 0;
    r.zero_quad = 0;
    r.in_offset = ~0u;
    r.out_offset = ~0u;
    r.in_addr = ~static_cast<uint64_t>(0);
    r.out_addr = ~static_cast<uint64_t>(0);
    return sec;
}

// Expects a record from SEC_Alloc. Each call creates a new name text and stores it in the record.
// SEC_Free does not destroy that text, so the caller has to release it.
void SEC_Init(SEC sec, const std::string& name, int32_t index, uint64_t address, uint32_t offset, uint32_t size,
              uint64_t data, uint32_t align, bool flag_s, bool mapped, bool raw_data, void* header) {
    SEC_STRIPE_BASE& r = SecRec(sec);
    BitSet(r.flags, 5, true);
    r.name = TEXT_OBJECT::Create(name);
    r.index = index;
    r.in_addr = address;
    r.in_size = size;
    r.in_offset = offset;
    r.data = data;
    r.header = header;
    r.align = align;
    r.rtn_head = 0;
    r.rtn_tail = 0;
    // The state is a four-bit field starting at bit 9.
    FieldSet(r.flags, 9, 4, SEC_STATE_RAWI);
    // Bit 3 prints as S, bit 1 (mapped) as M and bit 4 holds raw_data; bit 2, printed as R, is
    // left as SEC_Alloc cleared it.
    BitSet(r.flags, 3, flag_s);
    BitSet(r.flags, 1, mapped);
    BitSet(r.flags, 4, raw_data);
}

// An unmapped section contains no address at all. For a mapped one the range is half-open. For
// example, with in_addr 0x2000 and in_size 0x100, 0x20ff is inside and 0x2100 is not.
bool SEC_Contains(SEC sec, IADDR address) {
    const SEC_STRIPE_BASE& r = SecRec(sec);
    if (!BitGet(r.flags, 1)) return false;
    if (address < r.in_addr) return false;
    return address < r.in_addr + static_cast<uint64_t>(r.in_size);
}

// Inserting before 0 puts the section after the image's current last section.
void SEC_Append(SEC sec, IMG img) { DoublyLinkedInsertBefore<GLUE_IMG_SEC>(sec, 0, img); }
void SEC_Unlink(SEC sec) { DoublyLinkedUnlink<GLUE_IMG_SEC>(sec); }

// Bit 0 is cleared before the index goes back to the pool. The name text is not destroyed here,
// unlike in SYM_Free.
void SEC_Free(SEC sec) {
    ZOV_CHECK(SEC_allocated(sec));
    BitSet(SecRec(sec).flags, 0, false);
    SecArrayBase.Free(sec);
}

// Gives, for example, "sec[3,.text]" for a named section and "sec[3,]" when no name has been set.
std::string SEC_StringId(SEC sec) {
    const TEXT_OBJECT* name = SecRec(sec).name;
    return "sec[" + LEVEL_BASE::StringFromInt64(sec, 0, ' ') + "," + (name ? name->Str() : std::string()) + "]";
}

// Codes 12 and 17 have no name and print as INVD, like any other unlisted code. Short names are
// padded with a blank to four characters, except STACK, which has five.
std::string SEC_TypeStringShort(int32_t type) {
    switch (type) {
        case 1: return "UNUS";
        case 2: return "RREL";
        case 3: return "DREL";
        case 4: return "EXEC";
        case 5: return "DATA";
        case 6: return "DYN ";
        case 7: return "OPD ";
        case 8: return "GOT ";
        case 9: return "STACK";
        case 10: return "PLTO";
        case 11: return "HASH";
        case 13: return "UNW ";
        case 14: return "UNWI";
        case 15: return "RSYM";
        case 16: return "DSYM";
        case 18: return "BSS ";
        case 19: return "SYMZ";
        case 20: return "DYNZ";
        case 21: return "SECZ";
        case 22: return "COMM";
        default: return "INVD";
    }
}

std::string SEC_StateStringShort(int32_t state) {
    static const char* const kNames[] = {"RAWI", "CHKI", "DID", "CHKO", "COKD", "RAWO"};
    // Only states 1 to 6 index the table, so 1 gives RAWI and 0 or 7 gives INVD.
    if (state >= 1 && state <= 6) return kNames[state - 1];
    return "INVD";
}

std::string SEC_SegmentStringShort(int32_t segment) {
    static const char* const kNames[] = {"TEXT", "DATA", "BSS", "STCK", "THRD", "COMM"};
    // Same scheme as the state names: segment 1 gives TEXT and anything outside 1 to 6 gives INVD.
    if (segment >= 1 && segment <= 6) return kNames[segment - 1];
    return "INVD";
}

// A non-positive handle and a freed record each get a one-line marker instead of a dump. Otherwise
// the text has four lines: the id with flag letters, state, type, segment, list links and symbol
// range; the input offset, address and size; the output triple; and the head chunk. A clear flag
// prints as '_'.
std::string SEC_StringLong(SEC sec) {
    using namespace LEVEL_BASE;
    if (!(sec > 0)) return "*INVALID*\n";
    if (!SEC_allocated(sec)) return "*FREE*\n";
    const SEC_STRIPE_BASE& r = SecRec(sec);
    std::string s = SEC_StringId(sec);
    s += " align " + StringFromUint64(r.align, 0, ' ') + " ";
    s += BitGet(r.flags, 3) ? "S" : "_";
    s += BitGet(r.flags, 1) ? "M" : "_";
    s += BitGet(r.flags, 2) ? "R" : "_";
    s += BitGet(r.flags, 6) ? "C" : "_";
    s += " " + SEC_StateStringShort(SEC_state(sec));
    s += " " + SEC_TypeStringShort(SEC_type(sec));
    s += " " + SEC_SegmentStringShort(SEC_segment(sec));
    // The prev and next links are padded to three columns so that dumps line up.
    s += " [p:" + StringFromInt64(r.prev, 3, ' ') + ",n:" + StringFromInt64(r.next, 3, ' ');
    s += "] SYMs: " + SYM_StringId(r.sym_head) + "," + SYM_StringId(r.sym_tail) + "\n";
    s += "i " + HexStringFromUint32(r.in_offset, 6, true) + " " + StringFromAddrint(r.in_addr) + "  s " +
         HexStringFromUint32(r.in_size, 6, true) + "\n";
    s += "o " + HexStringFromUint32(r.out_offset, 6, true) + " " + StringFromAddrint(r.out_addr) + "  s " +
         HexStringFromUint32(r.out_size, 6, true) + "\n";
    s += "head chunk: " + CHUNK_StringId(r.chunk_head) + "\n";
    return s;
}

}  // namespace LEVEL_CORE
