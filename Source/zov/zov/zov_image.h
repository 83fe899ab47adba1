// The image API of the client: images, sections, routines, instructions and
// symbols of the application, their registry, and routine lookup.
#ifndef ZOV_IMAGE_H
#define ZOV_IMAGE_H

#include <cstdint>
#include <string>

#include "zov_client.h"

namespace LEVEL_ZOVCLIENT {

using LEVEL_CORE::APP;
using LEVEL_CORE::SYM;

// ------------------------------------------------------------ accessors
std::string IMG_Name(IMG img);
// Accessors of an image handle. IMG, like SEC, RTN and INS, is a 32-bit index into a pool shared
// with the VM.
uint64_t IMG_LoadOffset(IMG img);
uint64_t IMG_LowAddress(IMG img);
uint64_t IMG_HighAddress(IMG img);
uint64_t IMG_StartAddress(IMG img);
uint32_t IMG_SizeMapped(IMG img);
SEC IMG_SecHead(IMG img);
uint64_t IMG_EntryAddress(IMG img);
IMG IMG_Next(IMG img);
uint32_t IMG_Id(IMG img);

SEC SEC_Next(SEC sec);
RTN SEC_RtnHead(SEC sec);
int32_t SEC_Type(SEC sec);
BOOL SEC_Mapped(SEC sec);
uint64_t SEC_Address(SEC sec);
uint32_t SEC_Size(SEC sec);
std::string SEC_Name(SEC sec);
BOOL SEC_IsReadable(SEC sec);
BOOL SEC_IsWritable(SEC sec);
IMG SEC_Img(SEC sec);

SEC RTN_Sec(RTN rtn);
RTN RTN_Next(RTN rtn);
BBL RTN_BblHead(RTN rtn);
std::string RTN_Name(RTN rtn);
IADDR RTN_Address(RTN rtn);
// Takes the handle as a plain int32_t, which lets the INS, SEC and IMG checks below reuse it
// unchanged.
BOOL RTN_Valid(int32_t handle);
// One validity test serves every handle kind. RTN_Valid receives only the index, so it cannot tell
// which kind of handle was passed.
inline BOOL INS_Valid(INS ins) { return RTN_Valid(ins); }
inline BOOL SEC_Valid(SEC sec) { return RTN_Valid(sec); }
inline BOOL IMG_Valid(IMG img) { return RTN_Valid(img); }

INS BBL_InsHead(BBL bbl);
BBL BBL_Next(BBL bbl);
INS INS_Next(INS ins);
IADDR INS_Address(INS ins);
uint64_t INS_Size(INS ins);
IADDR INS_DirectBranchOrCallTargetAddress(INS ins);

std::string SYM_Name(SYM sym);
uint64_t SYM_Value(SYM sym);

// The application object and its images.
APP SaveApp();
void FreeApp();
APP App();
IMG APP_ImgHead();
void UnloadAllImages(BOOL flag);
void OnProcessImageUnload(uint64_t base);
BOOL IsImageNameKnown(const std::string &name);
std::string &ZOV_UndecorateName(std::string &out, const std::string &name, int style);
// Convenience form: fills a local string through the out-parameter overload and returns a copy of
// the string that overload hands back.
inline std::string ZOV_UndecorateName(const std::string &name, int style) {
    std::string out;
    return ZOV_UndecorateName(out, name, style);
}
uint64_t NewThreadReplacement(void *a, void *b, void *c, void *d);

// ------------------------------------------------------- routine lookup
RTN RTN_FindByAddress(ADDRINT address);
RTN RTN_FindByName(IMG img, const char *name);
uint32_t RTN_Size(RTN rtn);
void RTN_Open(RTN rtn);
INS RTN_InsHead(RTN rtn);
void RTN_Close(RTN rtn);
RTN OpenRtn();
void SetOpenRtn(RTN rtn);

// ----------------------------------------------------- image registry
typedef void (*IMAGECALLBACK)(IMG img, uint64_t value);
// The uint64_t given at registration matches the callback's last parameter, in the same way
// CALLBACK_ENTRY pairs a function with its value.
typedef void (*RTNCALLBACK)(RTN rtn, uint64_t value);
void IMG_AddInstrumentFunction(IMAGECALLBACK fun, uint64_t value);
void IMG_AddUnloadFunction(IMAGECALLBACK fun, uint64_t value);
void ClearImageCallbacks();
IMG ProcessImageLoad(const std::string &name, uint64_t base, bool isMain);
void ProcessImageUnload(IMG img, bool flag);
IMG IMG_FindByAddress(ADDRINT address);
void IMG_Close(IMG img);
void CloseOpenImage();

// ------------------------------------------------------------- symbols
BOOL SetSymbolMode(uint32_t mode);
BOOL SymbolsEnabled();
uint32_t SymbolMode();
void ZOV_EnableSymbols();
void LoadImageSymbols(IMG img);
void ReadPeExportSymbols(IMG img);
BOOL SYM_IsDataSymbol(SYM sym);
void ZOV_GetSourceLine(ADDRINT address, int32_t *line, const char **file);
// Unsigned form: passes the same storage as an int32_t*, so the line arrives bit for bit as the
// signed form stores it; for example, 12 reads as 12.
inline void ZOV_GetSourceLine(ADDRINT address, uint32_t *line, const char **file) {
    ZOV_GetSourceLine(address, reinterpret_cast<int32_t *>(line), file);
}

}  // namespace LEVEL_ZOVCLIENT

using LEVEL_ZOVCLIENT::IMG_AddInstrumentFunction;
using LEVEL_ZOVCLIENT::IMG_AddUnloadFunction;
using LEVEL_ZOVCLIENT::RTN_FindByName;
using LEVEL_ZOVCLIENT::RTN_FindByAddress;
using LEVEL_ZOVCLIENT::ZOV_EnableSymbols;
using LEVEL_ZOVCLIENT::ZOV_GetSourceLine;
using LEVEL_ZOVCLIENT::ZOV_UndecorateName;

#endif
