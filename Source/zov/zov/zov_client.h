// The client runtime: start-up, the client lock, follow-child support, the
// register-context wrappers and the start of the application in probe mode.
#ifndef ZOV_CLIENT_H
#define ZOV_CLIENT_H

#include <cstdint>

#include "zov_clientint.h"
#include "zov_client_types.h"

namespace LEVEL_ZOVCLIENT {

// Start-up: binds the pools, writes the callbacks into the slot table and
// parses the command line. TRUE: the tool is to print its usage and stop.
BOOL ZOV_Init(int32_t argc, char **argv);

// The client lock: recursive, keyed by the VM's thread id; a no-op until the
// application has been started.
void ZOV_LockClient();
void ZOV_UnlockClient();
// ZOV_LockClient for the end of the process: waits at most timeoutMs. An
// owner whose thread has ended while holding the lock (killed by the
// process's end) is detected and the lock taken over from it (*tookOver set).
// FALSE: the lock was not taken; the caller goes on without it.
BOOL ZOV_LockClientBounded(uint32_t timeoutMs, BOOL *tookOver);

// Hands the process to the VM in probe mode. Returns only if the VM does.
void ZOV_StartProgramProbed();

// Follow-child support.
typedef struct CHILD_PROCESS_INFO *CHILD_PROCESS;
typedef BOOL (*FOLLOW_CHILD_PROCESS_CALLBACK)(CHILD_PROCESS child, uint64_t value);
void ZOV_AddFollowChildProcessFunction(FOLLOW_CHILD_PROCESS_CALLBACK fun, uint64_t value);
int32_t CHILD_PROCESS_GetId(CHILD_PROCESS child);
void CHILD_PROCESS_GetCommandLine(CHILD_PROCESS child, int32_t *argc, const char *const **argv);
void CHILD_PROCESS_SetZovCommandLine(CHILD_PROCESS child, int32_t argc, const char *const *argv);

// Register contexts of replaced calls.
ADDRINT ZOV_ReadContextRegister(const REG_CONTEXT *ctxt, REG reg);
ADDRINT ZOV_WriteContextRegister(REG_CONTEXT *ctxt, REG reg, ADDRINT value);

// Routine replacement by mode.
typedef void *AFUNPTR;
IADDR RTN_Replace(RTN rtn, AFUNPTR replacement);
IADDR RTN_ReplaceProbed(RTN rtn, AFUNPTR replacement);
IADDR RTN_ReplaceByMode(RTN rtn, AFUNPTR replacement);

}  // namespace LEVEL_ZOVCLIENT

using LEVEL_ZOVCLIENT::ZOV_Init;
using LEVEL_ZOVCLIENT::ZOV_LockClient;
using LEVEL_ZOVCLIENT::ZOV_UnlockClient;
using LEVEL_ZOVCLIENT::ZOV_LockClientBounded;
using LEVEL_ZOVCLIENT::ZOV_StartProgramProbed;
using LEVEL_ZOVCLIENT::ZOV_ReadContextRegister;
using LEVEL_ZOVCLIENT::ZOV_WriteContextRegister;
using LEVEL_ZOVCLIENT::RTN_Replace;
using LEVEL_ZOVCLIENT::RTN_ReplaceProbed;

#endif
