// The image and probe API as far as the runtime needs it today. The image
// registry, routine lookup and probing are not built yet: the functions
// below that say so answer as for a process with no image.
#include "core.h"
#include "core_records.h"
#include "zov_client_internal.h"
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

namespace {
uint32_t g_symbolMode = 0;
}  // namespace

BOOL ZOV_IsProbeModeActive() { return SlotFn<BOOL (*)()>(SLOT_PROBE_MODE_ACTIVE)(); }

BOOL SymbolsEnabled() { return g_symbolMode != 0 ? TRUE : FALSE; }
void SetSymbolMode(uint32_t mode) { g_symbolMode = mode; }

// Plain field reads of the core records.
BBL RTN_BblHead(RTN rtn) { return LEVEL_CORE::RtnRec(rtn).bbl_head; }
BBL BBL_Next(BBL bbl) { return LEVEL_CORE::BblRec(bbl).next; }
INS BBL_InsHead(BBL bbl) { return LEVEL_CORE::BblRec(bbl).ins_head; }
INS INS_Next(INS ins) { return LEVEL_CORE::InsRec(ins).next; }
IADDR INS_Address(INS ins) { return LEVEL_CORE::InsRec(ins).original_address; }
IADDR CoreInsAddress(INS ins) { return LEVEL_CORE::INS_Address(ins); }
IADDR RTN_Address(RTN rtn) {
    const LEVEL_CORE::RTN_STRIPE_BASE &r = LEVEL_CORE::RtnRec(rtn);
    return r.address + LEVEL_CORE::ImgRec(LEVEL_CORE::SecRec(r.sec).img).load_offset;
}

// Not built yet: no image is registered.
void ImageInitialize() {}
void ImageUnInitialize() {}
void ClearImageCallbacks() {}
void UnloadAllImages(BOOL) {}
RTN RTN_FindByAddress(ADDRINT) { return 0; }
IMG IMG_FindByAddress(ADDRINT) { return 0; }
uint32_t RTN_Size(RTN) { return 0; }
void Open_Rtn(RTN) {}
void Close_Rtn(RTN) {}
void CheckExecuteUninstrumentedCall(FRAGMENT *) {}
IADDR RTN_InsertProbe(RTN, AFUNPTR, BOOL) { return 0; }

}  // namespace LEVEL_ZOVCLIENT
