// Attributes and their instances (extensions).
#include <cstring>

#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

namespace {

// Keeps a global registry of ATTRIBUTE descriptors, numbered in registration order, and reads
// attribute instances (EXT records) through it. An instance stores only its attribute's number, so
// its value type, crosslink flag and abbreviation all come from looking that number up with
// AttributeByNumber. Both constructors fill their fields through the shared SetFields, and only
// the registering one takes a slot and advances _count. Mirror renumbers the local attributes to
// the numbers a master table gives to the same names, then rebuilds the registry around them.
void SetFields(ATTRIBUTE* a, const char* name, const char* family, const char* description, const char* abbrev,
               int32_t mode, VAL_TYPE type, bool crosslink, bool hidden) {
    a->_family.Assign(family, std::strlen(family));
    a->_name.Assign(name, std::strlen(name));
    a->_description.Assign(description, std::strlen(description));
    a->_abbrev.Assign(abbrev, std::strlen(abbrev));
    a->_mode = mode;
    a->_type = type;
    a->_crosslink = crosslink ? 1 : 0;
    a->_hidden = hidden ? 1 : 0;
    std::memset(a->_pad4, 0, sizeof(a->_pad4));
}

}  // namespace

// Registers the attribute under the next free number, so the first attribute constructed is number
// 0, the next 1, and so on.
ATTRIBUTE::ATTRIBUTE(const char* name, const char* family, const char* description, const char* abbrev,
                     int32_t mode, VAL_TYPE type, bool crosslink, bool hidden) {
    _number = _count;
    SetFields(this, name, family, description, abbrev, mode, type, crosslink, hidden);
    // The number and fields are set before this check, so an attribute refused here still carries
    // a number equal to MAX_ATTRIBUTES.
    if (_count >= MAX_ATTRIBUTES) {
        // The registry is full; never write past its end.
        CHECKS::FatalError("too many attributes\n", 1);
        return;
    }
    _registry[_count] = this;
    _count += 1;
    if (_count == MAX_ATTRIBUTES) CHECKS::FatalError("too many attributes\n", 1);
}

// Takes its number from the caller and leaves the registry and _count untouched, so
// AttributeByNumber cannot find it unless Mirror or the registry places it.
ATTRIBUTE::ATTRIBUTE(UNREGISTERED, uint32_t number, const char* name, const char* family, const char* description,
                     const char* abbrev, int32_t mode, VAL_TYPE type, bool crosslink, bool hidden) {
    _number = number;
    SetFields(this, name, family, description, abbrev, mode, type, crosslink, hidden);
}

ATTRIBUTE* ATTRIBUTE::AttributeByNumber(uint32_t no) {
    ZOV_CHECK_MSG(no < _count, "no = " + LEVEL_BASE::StringFromUint64(no, 0, ' ') +
                                   ", current = " + LEVEL_BASE::StringFromUint64(_count, 0, ' ') + "\n");
    // The check above only reports, so this guard still keeps an out-of-range number from indexing
    // past the registry.
    if (no >= MAX_ATTRIBUTES) return nullptr;
    return _registry[no];
}

// Example: a local attribute at 3 whose name matches master[7] gets _number 7 and lands in slot 7.
// Slots with no local match keep the master's pointer, and _count becomes the highest matched
// number plus one.
void ATTRIBUTE::Mirror(ATTRIBUTE** master) {
    // Without the VM's table the numbers cannot be taken over.
    ZOV_CHECK_MSG(master != nullptr, "no master attribute table\n");
    if (!master) return;
    ATTRIBUTE* table[MAX_ATTRIBUTES];
    // Starts from a copy of the master, so names that exist only in the master stay reachable
    // under their master numbers.
    for (uint32_t k = 0; k < MAX_ATTRIBUTES; ++k) table[k] = master[k];
    uint32_t highest = 0;
    // Slot 0 is skipped on both sides, so entry 0 never takes part in the renumbering.
    for (uint32_t i = 1; i < _count; ++i) {
        ATTRIBUTE* a = _registry[i];
        if (!a) continue;
        uint32_t j = 1;
        ATTRIBUTE* b = nullptr;
        for (; j < MAX_ATTRIBUTES; ++j) {
            if (master[j] && master[j]->_name == a->_name) {
                b = master[j];
                break;
            }
        }
        if (!b) {
            ZOV_CHECK_MSG(false, "could not find match for attribute " + a->_name.Str() + "\n");
            continue;
        }
        // Matching is by name only, and these checks require the two descriptors to agree on every
        // other field.
        ZOV_CHECK(b->_number == j);
        ZOV_CHECK(a->_number == i);
        ZOV_CHECK(a->_family == b->_family);
        ZOV_CHECK(a->_abbrev == b->_abbrev);
        ZOV_CHECK(a->_type == b->_type);
        ZOV_CHECK(a->_mode == b->_mode);
        ZOV_CHECK(a->_hidden == b->_hidden);
        ZOV_CHECK(a->_crosslink == b->_crosslink);
        a->_number = j;
        if (j > highest) highest = j;
        table[j] = a;
    }
    // The copy is written back only after every match is made, so the name search above always
    // scans the untouched master.
    for (uint32_t k = 0; k < MAX_ATTRIBUTES; ++k) _registry[k] = table[k];
    _count = highest + 1;
}

// ------------------------------------------------------------- instances

namespace {

const ATTRIBUTE* AttributeOf(EXT ext) { return ATTRIBUTE::AttributeByNumber(ExtRec(ext).number); }

}  // namespace

VAL_TYPE EXT_value_type(EXT ext) {
    const ATTRIBUTE* a = AttributeOf(ext);
    return a ? static_cast<VAL_TYPE>(a->_type) : VAL_TYPE_INVALID;
}

bool EXT_IsCrosslink(EXT ext) {
    const ATTRIBUTE* a = AttributeOf(ext);
    return a && a->_crosslink;
}

// The number is narrowed to 16 bits to match the stored instance field. When nothing matches, the
// walk ends on the list terminator (a value not greater than 0), which callers test with ext > 0.
EXT EXT_FindFirst(EXT ext, const ATTRIBUTE* attr) {
    const uint16_t number = static_cast<uint16_t>(attr->_number);
    while (ext > 0) {
        if (ExtRec(ext).number == number) return ext;
        // Each hop follows the instance's own next link, so the search can resume from any point
        // in a list, as FindRelInstance does.
        ext = ExtRec(ext).next;
    }
    return ext;
}

void EXT_Free(EXT ext) {
    ZOV_CHECK(!EXT_linked(ext));
    ZOV_CHECK(EXT_allocated(ext));
    EXT_STRIPE_BASE& r = ExtRec(ext);
    BitSet(r.flags, 2, false);
    r.next = 0;
    // A comment instance keeps an owned TEXT_OBJECT pointer in its value's quad. It is destroyed
    // and the quad zeroed before the slot goes back to the array.
    if (r.number == ATTR_comment._number) {
        TEXT_OBJECT* text = reinterpret_cast<TEXT_OBJECT*>(static_cast<uintptr_t>(VAL_quad(r.value)));
        TEXT_OBJECT::Destroy(text);
        VAL_set_quad(r.value, 0);
    }
    ExtArrayBase.Free(ext);
}

void EXT_UnlinkIns(EXT ext, INS ins) { SinglyLinkedUnlinkNoParent<GLUE_INS_EXT>(ext, ins); }
void EXT_UnlinkBbl(EXT ext, BBL bbl) { SinglyLinkedUnlinkNoParent<GLUE_BBL_EXT>(ext, bbl); }
void EXT_UnlinkRtn(EXT ext, RTN rtn) { SinglyLinkedUnlinkNoParent<GLUE_RTN_EXT>(ext, rtn); }
void EXT_UnlinkChunk(EXT ext, CHUNK chunk) { SinglyLinkedUnlinkNoParent<GLUE_CHUNK_EXT>(ext, chunk); }

std::string EXT_StringShort(EXT ext, bool bare) {
    // Gives "*INVALID*" both for a non-positive handle and for a number with no registered
    // attribute.
    if (!(ext > 0)) return "*INVALID*";
    const EXT_STRIPE_BASE& r = ExtRec(ext);
    const ATTRIBUTE* a = ATTRIBUTE::AttributeByNumber(r.number);
    if (!a) return "*INVALID*";
    std::string s = a->_abbrev.Str();
    uint32_t aux = EXT_aux(ext);
    // Example: aux 3 yields the abbreviation, then "<3>", a space and the value text. Aux 0 omits
    // the angle-bracket part.
    if (aux != 0) s += "<" + LEVEL_BASE::StringFromUint64(aux, 0, ' ') + ">";
    s += " ";
    s += VAL_StringShort(static_cast<VAL_TYPE>(a->_type), &r.value, bare);
    return s;
}

}  // namespace LEVEL_CORE
