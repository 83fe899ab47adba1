// Relocations.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

// Classifies, detaches, frees and prints relocations. A relocation is tied either to a chunk or to
// an instruction, whose handle it keeps in prev, and its value may hold a back-link extension on
// the object it points at. Teardown runs REL_ValueUnlink, then REL_UnlinkIns or REL_UnlinkChunk,
// then REL_Free, which checks the cleared type and value type. The string helpers format a
// relocation by id, type name, target and value.
bool REL_IsChunkType(REL rel) {
    int32_t t = REL_type(rel);
    return t == REL_TYPE_ABS32 || t == REL_TYPE_ABS64;
}

bool REL_IsInsType(REL rel) {
    int32_t t = REL_type(rel);
    return t >= 3 && t <= 9;
}

namespace {

// Writes t into the flags field at 14 with width 8. REL_ValueUnlink uses it to reset the value
// type once the back link is gone.
void SetValueType(REL rel, int32_t t) { FieldSet(RelRec(rel).flags, 14, 8, static_cast<uint32_t>(t)); }

// The first instance of attr in the list at head whose value is rel.
EXT FindRelInstance(EXT head, const ATTRIBUTE& attr, REL rel) {
    // Each match resumes the search from the next instance, so any number of same-attribute
    // instances with other values are skipped.
    for (EXT e = EXT_FindFirst(head, &attr); e > 0; e = EXT_FindFirst(ExtRec(e).next, &attr))
        if (VAL_word(ExtRec(e).value, 0) == rel) return e;
    return 0;
}

// Takes the back link off its object and releases it; false when there is none.
bool DropBackLink(EXT ext, void (*unlink)(EXT, int32_t), int32_t object) {
    if (!(ext > 0)) return false;
    unlink(ext, object);
    EXT_Free(ext);
    return true;
}

}  // namespace

void REL_ValueUnlink(REL rel, bool relax) {
    const int32_t t = REL_value_type(rel);
    const VAL* value = &RelRec(rel).value;
    switch (t) {
        case VAL_TYPE_INS: {
            INS ins = VAL_ins(static_cast<VAL_TYPE>(t), value);
            // A missing instruction back link is accepted only when relax is true.
            if (!DropBackLink(FindRelInstance(InsRec(ins).ext, ATTR_ins_rel, rel), EXT_UnlinkIns, ins))
                ZOV_CHECK(relax);
            break;
        }
        case VAL_TYPE_BBL: {
            BBL bbl = VAL_bbl(static_cast<VAL_TYPE>(t), value);
            // Block and chunk targets must carry a back link; EXT_valid reports one that is
            // missing.
            EXT ext = FindRelInstance(BblRec(bbl).ext, ATTR_bbl_rel, rel);
            ZOV_CHECK(EXT_valid(ext));
            DropBackLink(ext, EXT_UnlinkBbl, bbl);
            break;
        }
        case VAL_TYPE_CHUNK:
        case VAL_TYPE_CHUNKOFF: {
            CHUNK chunk = t == VAL_TYPE_CHUNK ? VAL_chunk(static_cast<VAL_TYPE>(t), value)
                                              : VAL_chunkoff_chunk(static_cast<VAL_TYPE>(t), value);
            EXT ext = FindRelInstance(ChunkRec(chunk).ext, ATTR_chunk_rel, rel);
            ZOV_CHECK(EXT_valid(ext));
            DropBackLink(ext, EXT_UnlinkChunk, chunk);
            break;
        }
        // These value types carry no back link, so nothing is dropped before the value type is
        // cleared.
        case 13:
        case 15:
        case 19:
        case 20:
        case 26:
            break;
        default:
            ZOV_CHECK_MSG(false, "unexpected rel value type " + REL_StringShort(rel) + "\n");
            // Returns without resetting the value type, so the relocation keeps it after an
            // unexpected type.
            return;
    }
    SetValueType(rel, 0);
}

void REL_UnlinkChunk(REL rel) {
    DoublyLinkedUnlink<GLUE_CHUNK_REL>(rel);
    ZOV_CHECK(REL_type(rel) != REL_TYPE_INVALID);
    // Zeroes the flags field at 6 with width 8 after the type was checked; REL_UnlinkIns does the
    // same.
    FieldSet(RelRec(rel).flags, 6, 8, 0);
}

void REL_UnlinkIns(REL rel) {
    REL_STRIPE_BASE& r = RelRec(rel);
    // For an instruction relocation, prev holds the owning instruction, and both directions of
    // that link are cleared here.
    INS ins = r.prev;
    ZOV_CHECK(INS_rel(ins) == rel);
    InsRec(ins).rel = 0;
    r.prev = 0;
    FieldSet(r.flags, 6, 8, 0);
}

void REL_Free(REL rel) {
    ZOV_CHECK(REL_allocated(rel));
    ZOV_CHECK(REL_type(rel) == REL_TYPE_INVALID);
    ZOV_CHECK(REL_value_type(rel) == VAL_TYPE_INVALID);
    BitSet(RelRec(rel).flags, 0, false);
    RelArrayBase.Free(rel);
}

std::string REL_StringId(REL rel) { return "rel[" + LEVEL_BASE::StringFromInt64(rel, 0, ' ') + "]"; }

std::string REL_TypeStringShort(int32_t type) {
    switch (type) {
        case 1: return "ABS32";
        case 2: return "ABS64";
        case 4: return "INSPC";
        case 5: return "INSPC_THUNK";
        case 6: return "INSPC_SW";
        case 7: return "INSABS64";
        case 8: return "INSZA32IMM";
        default: return "INVALID";
    }
}

std::string InsStringId(INS ins);  // sact.cpp

// The invalid and free cases end in a newline, unlike the normal result. Types 1 and 2 print their
// chunk plus hex offset, and every other type prints the instruction held in prev.
std::string REL_StringShort(REL rel) {
    if (rel <= 0) return "*INVALID*\n";
    if (!REL_allocated(rel)) return "*FREE*\n";
    const REL_STRIPE_BASE& r = RelRec(rel);
    const int32_t type = REL_type(rel);
    std::string s = REL_StringId(rel) + ": " + REL_TypeStringShort(type) + " ";
    if (type == 1 || type == 2) {
        s += " target " + CHUNK_StringId(r.chunk) + " + " + LEVEL_BASE::HexStringFromUint32(r.offset, 0, true) + " ";
    } else {
        s += " target " + InsStringId(r.prev) + " ";
        ZOV_CHECK(REL_IsInsType(rel));
    }
    s += " value " + VAL_StringShort(static_cast<VAL_TYPE>(REL_value_type(rel)), &r.value, false);
    return s;
}

}  // namespace LEVEL_CORE
