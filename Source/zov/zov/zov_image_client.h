// What the client runtime and the image API use of each other inside the
// library.
#ifndef ZOV_IMAGE_CLIENT_H
#define ZOV_IMAGE_CLIENT_H

#include <cstdint>
#include <string>

#include "zov_client.h"
#include "zov_image.h"

namespace LEVEL_ZOVCLIENT {

struct FRAGMENT;

// Image initialisation at the start of the application (and at attach),
// and its undoing at detach; reading images in place.
void ImageInitialize();
void ImageUnInitialize();
BOOL ReadImage(IMG img, const std::string &name);
void IMG_FreeMapping(IMG img);
BOOL RTN_CheckFixups(RTN rtn);
struct MAPPED_RANGE {
    uint64_t base;
    uint64_t size;
};
MAPPED_RANGE IMG_MappedRange(IMG img);

BOOL IsVmOrToolModule(const std::string &name, uint64_t base, uint64_t size);

// The instruction layer's decoding of one original instruction, the service
// a VM offers in slot 94 (null without an instruction layer).
void *InstructionDecoderService();

// Instruction questions (the instruction layer's answers).
BOOL INS_IsCall(INS ins);
BOOL INS_IsUnconditionalBranch(INS ins);
BOOL INS_IsControlFlow(INS ins);
BOOL INS_IsDirectBranchOrCall(INS ins);
BOOL INS_IsNop(INS ins);
IADDR INS_NextAddress(INS ins);
IADDR INS_DirectBranchOrCallTarget(INS ins);

// Probe mode as the VM answers it (slot 138).
BOOL ZOV_IsProbeModeActive();

// The run-time address of the core record of an instruction.
IADDR CoreInsAddress(INS ins);
void Open_Rtn(RTN rtn);
void Close_Rtn(RTN rtn);

// Probe mode.
void ResetProbeCheckHistory();
void CheckExecuteUninstrumentedCall(FRAGMENT *fragment);
IADDR RTN_InsertProbe(RTN rtn, AFUNPTR replacement, BOOL allowRelocation);
void BeginInstrumentedExecution(RTN rtn);
void NotifyVmImageLoaded(IMG img);
void InstallNtdllProbes(IMG img);

// Trace lines of the image API (message types off by default, log file).
bool LogImageEnabled();
void LogImage(const std::string &text);
bool LogSymEnabled();
void LogSym(const std::string &text);
bool LogProbeEnabled();
void LogProbe(const std::string &text);
bool ShortNameKnob();

}  // namespace LEVEL_ZOVCLIENT

#endif
