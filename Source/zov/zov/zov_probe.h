// Probe mode: the safety check, probed replacement and call insertion with
// argument lists, and routine prototypes.
#ifndef ZOV_PROBE_H
#define ZOV_PROBE_H

#include <cstdint>
#include <string>

#include "zov_client.h"

namespace LEVEL_ZOVCLIENT {

enum PROBE_TAG : int32_t {
    PROBE_TAG_OK = 0,
    PROBE_TAG_BRANCH_TARGET = 1,
    PROBE_TAG_TOO_SMALL = 2,
    PROBE_TAG_PREV_PROBE = 3,
    PROBE_TAG_RUNTIME_FIXUP = 4,
    PROBE_TAG_RELOCATE = 5,
    PROBE_TAG_NOT_RELOCATABLE = 6,
};

// Argument kinds of a probe's argument list, each in a pointer-sized slot,
// followed by its value when it takes one.
enum IARG_TYPE : uint32_t {
    IARG_ARG_VALUE = ZOV_CONTRACT::ARG_KIND_ARG_VALUE,
    IARG_RETURN_ADDRESS = ZOV_CONTRACT::ARG_KIND_RETURN_ADDRESS,
    IARG_ORIGINAL_FUNCTION = ZOV_CONTRACT::ARG_KIND_ORIGINAL_FUNCTION,
    IARG_PROTO = ZOV_CONTRACT::ARG_KIND_PROTO,
    IARG_THREAD_ID = ZOV_CONTRACT::ARG_KIND_THREAD_ID,
    IARG_CALL_CONTEXT = ZOV_CONTRACT::ARG_KIND_CALL_CONTEXT,
    IARG_DEFAULT_40 = ZOV_CONTRACT::ARG_KIND_DEFAULT_40,
    IARG_SOURCE_FILE = ZOV_CONTRACT::ARG_KIND_SOURCE_FILE,
    IARG_SOURCE_LINE = ZOV_CONTRACT::ARG_KIND_SOURCE_LINE,
    IARG_LIST_END = ZOV_CONTRACT::ARG_KIND_END,
};
const IARG_TYPE IARG_END = IARG_LIST_END;

typedef void *PROTO;
struct PROTO_PARAM {
    uint32_t type;
    uint64_t size;
};
static_assert(sizeof(PROTO_PARAM) == sizeof(ZOV_CONTRACT::PROTO_PARAM_RECORD), "parameter descriptor");

uint32_t ProbeSizeInBytes();
std::string ProbeTagName(PROBE_TAG tag);
BOOL RTN_CheckForSafeProbe(RTN rtn, BOOL replace, PROBE_TAG *tag, BOOL allowRelocation);
BOOL RTN_IsSafeForProbedReplacement(RTN rtn);
BOOL RTN_IsSafeForProbe(RTN rtn);
PROBE_TAG ComputeProbeTag(RTN rtn);
BOOL JumpOrReturnTargetInProbe(INS first);
BOOL BranchTargetInProbe(RTN rtn);

int32_t ProbeDefaultArgValue(int32_t v);
void *BuildProbeArgList(const void *sequence, IADDR address);
// (return descriptor, calling standard, name, descriptors..., a descriptor of type 19)
PROTO PROTO_Create(PROTO_PARAM ret, int32_t callingStd, const char *name, ...);

// (rtn, replacement, kind, value, ..., IARG_END) -> address of the original.
IADDR RTN_ReplaceProbedWithArgs(RTN rtn, AFUNPTR replacement, ...);
IADDR RTN_ReplaceProbedWithArgList(RTN rtn, AFUNPTR replacement, BOOL allowRelocation, const void *sequence);
void RTN_InsertProbedCallWithArgs(RTN rtn, uint32_t point, AFUNPTR analysis, ...);
void RTN_InsertProbedCallWithArgList(RTN rtn, uint32_t point, AFUNPTR analysis, BOOL allowRelocation,
                                     const void *sequence);
void RemoveProbeAt(IADDR address);
IADDR FunctionAddress(AFUNPTR function);

}  // namespace LEVEL_ZOVCLIENT

using LEVEL_ZOVCLIENT::PROTO_Create;
using LEVEL_ZOVCLIENT::RTN_InsertProbedCallWithArgs;
using LEVEL_ZOVCLIENT::RTN_IsSafeForProbe;
using LEVEL_ZOVCLIENT::RTN_IsSafeForProbedReplacement;
using LEVEL_ZOVCLIENT::RTN_ReplaceProbedWithArgs;

#endif
