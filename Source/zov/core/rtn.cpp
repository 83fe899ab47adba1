// Routines.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

// Creates, places and releases routine records. RTN_Alloc gives each routine owned name and file
// texts, starting from the defaults. RTN_SetName replaces the name text, and RTN_Free destroys
// both texts. Before RTN_Free, a routine must be off its section and hold no blocks.
RTN RTN_Alloc() {
    RTN rtn = RtnArrayBase.New();
    RtnArrayBase.Clear(rtn, 0);
    RTN_STRIPE_BASE& r = RtnRec(rtn);
    BitSet(r.flags, 0, true);
    r.sec = 0;
    r.next = 0;
    r.prev = 0;
    r.sym = 0;
    // The slot was just cleared, so the name and file pointers must be empty before fresh texts
    // are created; otherwise an earlier text would leak.
    ZOV_CHECK(NULL == RTN_nameptr(rtn));
    r.nameptr = TEXT_OBJECT::Create(RtnDefaultName);
    ZOV_CHECK(NULL == RTN_fileptr(rtn));
    r.fileptr = TEXT_OBJECT::Create(RtnDefaultFile);
    return rtn;
}

void RTN_SetAddress(RTN rtn, uint64_t address) {
    RTN_STRIPE_BASE& r = RtnRec(rtn);
    // Flag bit 2 marks that an address has been set.
    BitSet(r.flags, 2, true);
    r.address = address;
}

void RTN_SetName(RTN rtn, const std::string& name) {
    ZOV_CHECK(RTN_nameptr(rtn) != NULL);
    RTN_STRIPE_BASE& r = RtnRec(rtn);
    // The old text is destroyed before the new one is created, so the routine holds exactly one
    // name text at a time.
    TEXT_OBJECT::Destroy(r.nameptr);
    r.nameptr = TEXT_OBJECT::Create(name);
}

void RTN_InsertBefore(RTN rtn, RTN before, SEC sec) { DoublyLinkedInsertBefore<GLUE_SEC_RTN>(rtn, before, sec); }
void RTN_Append(RTN rtn, SEC sec) { DoublyLinkedInsertBefore<GLUE_SEC_RTN>(rtn, 0, sec); }
void RTN_InsertAfter(RTN rtn, RTN after, SEC sec) { DoublyLinkedInsertAfter<GLUE_SEC_RTN>(rtn, after, sec); }
void RTN_Unlink(RTN rtn) { DoublyLinkedUnlink<GLUE_SEC_RTN>(rtn); }

// Walks the routine's extension list and counts those whose attribute is a crosslink; 0 when the
// list is empty.
uint32_t RTN_NumAttrCrosslink(RTN rtn) {
    uint32_t count = 0;
    for (EXT e = RtnRec(rtn).ext; e > 0; e = ExtRec(e).next)
        if (EXT_IsCrosslink(e)) ++count;
    return count;
}

void RTN_Free(RTN rtn) {
    ZOV_CHECK(RTN_allocated(rtn));
    ZOV_CHECK(!SEC_valid(RTN_sec(rtn)));
    ZOV_CHECK(!BBL_valid(RTN_bbl_head(rtn)));
    ZOV_CHECK(!BBL_valid(RTN_bbl_tail(rtn)));
    RTN_STRIPE_BASE& r = RtnRec(rtn);
    // When any crosslinked extension exists, every extension on the list is reported, not only the
    // crosslinked ones.
    if (RTN_NumAttrCrosslink(rtn) != 0) {
        for (EXT e = r.ext; e > 0; e = ExtRec(e).next) {
            if (CHECKS::WarningEnabled()) CHECKS::Warning("crossliked extension " + EXT_StringShort(e, true) + "\n");
        }
    }
    ZOV_CHECK(RTN_nameptr(rtn));
    TEXT_OBJECT::Destroy(r.nameptr);
    r.nameptr = nullptr;
    ZOV_CHECK(RTN_fileptr(rtn));
    TEXT_OBJECT::Destroy(r.fileptr);
    r.fileptr = nullptr;
    // The extension list is not changed above, so this check fails whenever the earlier count was
    // nonzero.
    ZOV_CHECK(RTN_NumAttrCrosslink(rtn) == 0);
    BitSet(r.flags, 0, false);
    RtnArrayBase.Free(rtn);
}

std::string RTN_StringId(RTN rtn) { return "rtn[" + LEVEL_BASE::StringFromInt64(rtn, 0, ' ') + "]"; }

}  // namespace LEVEL_CORE
