// zovvm_core.dll: the VM's share of the core objects, built from the
// project's own object and instruction code: the master pools, stripes and
// attribute table handed to the tool (slot 16), the decoding of an
// original instruction into an INS of those pools (slot 94) and the routine
// that holds a fragment's code (slot 119). Kept out of
// zovvm.dll so that the library's globals and heap stay apart from the VM's.
#include <cstdint>

#include "core.h"
#include "core_records.h"
#include "ins_za32.h"
#include "message.h"
#include "../vm_internal.h"

namespace {

LEVEL_CORE::MASTER_SET& Masters() {
  static LEVEL_CORE::MASTER_SET set = [] {
    LEVEL_BASE::MessageTypeInfo.disable();  // the binding is no news to the user
    LEVEL_CORE::MASTER_SET s = LEVEL_CORE::MasterSetCreate();
    // This library's own pools work on the masters too, so that the
    // instructions it decodes land in the storage the tool sees.
    LEVEL_BASE::ARRAYBASE::MirrorFromMaster(s.pools);
    LEVEL_CORE::ATTRIBUTE::Mirror(s.attributes);
    LEVEL_CORE::INS_InitDecoder();
    return s;
  }();
  return set;
}

void GiveMasters(void** arrays, void** attributes, void** hook) {
  LEVEL_CORE::MASTER_SET& set = Masters();
  if (arrays != nullptr) *arrays = set.pools;
  if (attributes != nullptr) *attributes = set.attributes;
  if (hook != nullptr) *hook = nullptr;
}

int DecodeOriginal(int32_t ins, uint64_t* address, void* exceptionInfo) {
  Masters();
  return LEVEL_CORE::INS_InitOriginalIns(static_cast<LEVEL_CORE::INS>(ins), address,
                                         static_cast<LEVEL_BASE::EXCEPTION_INFO*>(exceptionInfo));
}

// A routine holding the code that starts at `address`: a section mapped
// there, the routine, one basic block and the first instruction, decoded.
// 0 when that instruction does not decode.
int32_t CodeRoutine(uint64_t address) {
  using namespace LEVEL_CORE;
  Masters();
  INS ins = INS_Alloc();
  uint64_t at = address;
  if (!INS_InitOriginalIns(ins, &at, nullptr)) {
    INS_Free(ins);
    return 0;
  }
  SEC sec = SEC_Alloc();
  SecRec(sec).out_addr = address;
  RTN rtn = RTN_Alloc();
  RTN_Append(rtn, sec);
  BBL bbl = BBL_Alloc();
  BBL_Append(bbl, rtn);
  InsMapRec(ins).offset = 0;
  INS_Append(ins, bbl);
  return rtn;
}

void ReleaseCodeRoutine(int32_t routine) {
  using namespace LEVEL_CORE;
  RTN rtn = static_cast<RTN>(routine);
  if (rtn <= 0) return;
  SEC sec = RtnRec(rtn).sec;
  for (BBL bbl = RtnRec(rtn).bbl_head; bbl > 0; bbl = RtnRec(rtn).bbl_head) BBL_UnlinkFreeCode(bbl);
  RTN_Unlink(rtn);
  RTN_Free(rtn);
  if (sec > 0) SEC_Free(sec);
}

}  // namespace

extern "C" __declspec(dllexport) void ZovVmCoreServices(zovvm::CoreServices* core) {
  core->masters = GiveMasters;
  core->decodeOriginal = DecodeOriginal;
  core->codeRoutine = CodeRoutine;
  core->releaseCodeRoutine = ReleaseCodeRoutine;
}
