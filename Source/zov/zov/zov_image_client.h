// What the client runtime uses of the image and probe API.
#ifndef ZOV_IMAGE_CLIENT_H
#define ZOV_IMAGE_CLIENT_H

#include <cstdint>

#include "zov_client.h"

namespace LEVEL_ZOVCLIENT {

// Image initialisation at the start of the application (and at attach),
// and its undoing at detach.
void ImageInitialize();
void ImageUnInitialize();
void ClearImageCallbacks();
void UnloadAllImages(BOOL flag);

// Symbols.
BOOL SymbolsEnabled();
void SetSymbolMode(uint32_t mode);

// Probe mode as the VM answers it (slot 138).
BOOL ZOV_IsProbeModeActive();

// Objects and lookups.
RTN RTN_FindByAddress(ADDRINT address);
IADDR RTN_Address(RTN rtn);
BBL RTN_BblHead(RTN rtn);
BBL BBL_Next(BBL bbl);
INS BBL_InsHead(BBL bbl);
INS INS_Next(INS ins);
IADDR INS_Address(INS ins);
IADDR CoreInsAddress(INS ins);  // the run-time address of the core record
uint32_t RTN_Size(RTN rtn);
IMG IMG_FindByAddress(ADDRINT address);
void Open_Rtn(RTN rtn);
void Close_Rtn(RTN rtn);

// Probe mode.
struct FRAGMENT;
void CheckExecuteUninstrumentedCall(FRAGMENT *fragment);
IADDR RTN_InsertProbe(RTN rtn, AFUNPTR replacement, BOOL relocate);

}  // namespace LEVEL_ZOVCLIENT

#endif
