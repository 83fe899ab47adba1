// Interception of the application's allocation and release routines, and
// what every replacement routine shares: the per-thread re-entry guard, the
// process-exiting flag, the excluded caller range, the correction of the call
// context and the set of routine addresses replaced once per process.
#ifndef HNX_PROBES_PROF_H
#define HNX_PROBES_PROF_H

#include <cstdint>
#include <map>
#include <string>

#include "zov_client.h"
#include "zov_image.h"

using LEVEL_ZOVCLIENT::IMG;
using LEVEL_ZOVCLIENT::REG_CONTEXT;
using LEVEL_ZOVCLIENT::RTN;

// The probe guard: process-wide state, reached through the free functions
// below. A thread's marker is the stack level stored by its outermost
// recording replacement, 0 when none is active.
struct CHNProbeGuard {
  static uint32_t slot;                // thread-local slot of the marker
  static volatile bool processExiting; // set once, never cleared
  static uint64_t excludedCallerLow;   // 0: no symbol-engine DLL mapped
  static uint64_t excludedCallerHigh;
};

void initProbeGuard();
void setProcessExiting();
// At the end of the process, with the client lock held until the process is
// gone: from now on the application's other threads wait at their next
// replaced call; returns after a short settling. True on the exit's first
// pass through here (the exit comes through twice).
bool parkOtherThreadsAtExit();
// Right before the system ends the other threads: waits, bounded, until none
// of them runs the system library's own code outside a system call. The
// system ends them wherever they are, and one ended inside its heap, a
// critical section or the wait queue behind them leaves a lock that the
// rest of the exit then waits for forever.
void waitOtherThreadsOutOfSystemCode();
bool isProcessExiting();
// True when the process is exiting or the thread's marker lies at or above
// the level (unsigned 64-bit comparison: stacks may lie above 2 GiB).
bool isProbeNested(uint64_t level);
void enterProbeGuard(uint64_t level);
void enterProbeGuardKeepError(uint64_t level, uint32_t error);
void leaveProbeGuard();
void leaveProbeGuardKeepError(uint32_t error);
// The thread's current marker (0 when none).
uint64_t currentProbeMarker();
// Restores the marker that was current when a replacement took the guard,
// also when an exception or an SEH unwind leaves the replacement's frame.
void restoreProbeMarker(uint64_t marker);

// The excluded caller range: the image of the symbol-engine DLL the tool
// loaded; calls from inside it are passed through unrecorded.
void setExcludedCallerRange(uint64_t low, uint64_t high);
bool isExcludedCaller(uint64_t returnAddress);

// Turns the context saved at the replaced routine's entry into the caller's
// view just after the return: rip := return address, rsp += 8.
void correctCallContext(REG_CONTEXT* context, uint64_t returnAddress);

// Whether the calling thread holds the system loader's lock or the process
// block's lock: such a thread must not wait for the client lock (its holder
// may be waiting for one of those); what it records is kept aside instead.
bool loaderLockHeld();

// The routine addresses replaced so far by the allocation family and by the
// process-exit and library-release registrations (value always true).
std::map<uint64_t, bool>& replacedRoutineAddresses();

// Replaces a routine in probe mode with the usual argument list: the
// prototype, the original's entry, arguments 0 to argCount-1, then (when
// contextAndReturn) the call context and the return address, the source file
// and line of the registration. False when the framework refused. With
// nullContext the replacement gets a null context in the context's place:
// the probe then saves no registers, which is most of its cost.
bool replaceRoutine(RTN rtn, void* replacement, void* proto, uint32_t argCount, bool contextAndReturn,
                    const char* file, uint32_t line, bool nullContext = false);
// The same with a list of argument kinds (and their values) of the caller's
// own, without the end mark.
bool replaceRoutineWithList(RTN rtn, void* replacement, const uint64_t* kinds, size_t count);
// The routine a jump stub leads to: a routine whose entry is only an
// indirect jump through its import table ("jmp [rip+n]", the form of many
// kernel32 entries that forward to kernelbase or ntdll) cannot take a probe;
// the routine it jumps to is replaced in its place. The routine itself when
// it is no such stub or the target is no known routine.
RTN followJumpStub(RTN rtn);
// Inserts the routine's address into replacedRoutineAddresses; false when it
// was there already.
bool claimRoutineAddress(RTN rtn);

// Registrations of the allocation and release family, each called by the
// image-load callback with the image and the routine whose undecorated name
// matched.
void replaceStdAlloc(IMG img, RTN rtn);       // malloc, tessan_malloc
void replaceOperatorNew(IMG img, RTN rtn);    // operator new, operator new[]
void replaceDbgMalloc(IMG img, RTN rtn);      // _malloc_dbg, malloc_dbg
void replaceHeapAlloc(IMG img, RTN rtn);      // RtlAllocateHeap
void replaceCalloc(IMG img, RTN rtn);         // calloc, tessan_calloc
void replaceRealloc(IMG img, RTN rtn);        // realloc, tessan_realloc
void replaceStdDealloc(IMG img, RTN rtn);     // free, tessan_free
void replaceOperatorDelete(IMG img, RTN rtn); // operator delete, operator delete[]
void replaceDbgFree(IMG img, RTN rtn);        // _free_dbg, free_dbg
void replaceHeapFree(IMG img, RTN rtn);       // RtlFreeHeap
void replaceHeapReAlloc(IMG img, RTN rtn);    // RtlReAllocateHeap
void replaceGlobalAlloc(IMG img, RTN rtn);    // GlobalAlloc, LocalAlloc
void replaceGlobalFree(IMG img, RTN rtn);     // GlobalFree, LocalFree
void replaceGlobalReAlloc(IMG img, RTN rtn);  // GlobalReAlloc, LocalReAlloc
// RtlDestroyHeap: the blocks of a destroyed heap are released with it.
void replaceHeapDestroy(IMG img, RTN rtn);

// The image-load callback's part for the probes. The first offers one
// routine of a new image to the allocation family by its undecorated name
// (the release family, the reallocations and RtlDestroyHeap only outside
// trace mode); true when the name matched. The second registers the
// by-name families on the image: process exit and library release on every
// image, the thread routines and the RaiseException probe on kernel32.dll,
// _beginthreadex and the annotation API on every image.
bool replaceAllocationRoutine(IMG img, RTN rtn, bool traceMode);
void replaceByNameRoutines(IMG img, const std::string& imageName);

// Number of parameters of the routine's function type, from the symbol
// engine's type information; false when it cannot tell.
bool queryParameterCount(IMG img, uint64_t routineAddress, uint32_t* count);

#endif
