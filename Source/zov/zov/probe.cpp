// Probe mode: the safety check of a routine before a probe is written over
// its first bytes, probed replacement and call insertion with argument
// lists, routine prototypes, and the VM's routine open and close callbacks.
#include <cstdarg>
#include <string>

#include "client_base.h"
#include "client_messages.h"
#include "core_records.h"
#include "util.h"
#include "zov_client_internal.h"
#include "zov_image.h"
#include "zov_image_client.h"
#include "zov_probe.h"

namespace LEVEL_ZOVCLIENT {

namespace {

const char *const kFile = "Source\\zov\\zov\\ozov_client";

// A one-entry cache holding the last routine checked by RTN_CheckForSafeProbe and the tag stored
// for it. A repeated check of the same routine skips opening and decoding it.
struct RTN_CHECK_HISTORY {
    RTN rtn = 0;
    PROBE_TAG tag = PROBE_TAG_OK;
} g_history;

// The probe size as text for Explain's messages; with the size of 7 the messages read "first 7
// bytes".
std::string N() { return LEVEL_BASE::StringFromUint64(ProbeSizeInBytes(), 0, ' '); }

// Writes only while the probe trace type is on. Callers still build the text before the call.
void Explain(const std::string &text) {
    if (LogProbeEnabled()) LogProbe("Probe:  " + text);
}

const char *const kCannot = " This routine cannot be replaced or instrumented using probes.\n";

// On a miss *tag is left untouched, so the caller has to set it beforehand; RTN_CheckForSafeProbe
// starts it at PROBE_TAG_OK. A hit needs the exact routine handle that was stored last.
bool FindInHistory(RTN rtn, PROBE_TAG *tag) {
    if (AssertEnabled() && !RTN_Valid(rtn)) {
        AssertMessage("Source\\zov\\zov\\image", "LEVEL_ZOVCLIENT::RTN_CHECK_HISTORY::FindInHistory", 659,
                      "assertion failed: RTN_Valid(rtn)\n");
    }
    if (rtn != g_history.rtn) return false;
    *tag = g_history.tag;
    return true;
}

// Has the VM build a fragment of code at the address and answers where the
// fragment's code starts (0 without memory for the fragment).
IADDR FragmentCodeAddress(uint32_t kind, IADDR address, RTN rtn, bool uninstrumented) {
    FRAGMENT *f = FRAGMENT::Create(kind, address, rtn);
    if (f == nullptr) return 0;
    // The uninstrumented mark is set before the two prepare slots run, so the fragment is prepared
    // with it.
    if (uninstrumented) SlotFn<void (*)(void *)>(SLOT_FRAGMENT_UNINSTRUMENTED)(f->handle);
    SlotFn<void (*)(void *)>(SLOT_FRAGMENT_PREPARE)(f->handle);
    SlotFn<void (*)(void *)>(SLOT_FRAGMENT_PREPARE_AFTER)(f->handle);
    // The address is read before Destroy releases the fragment object; the caller keeps only this
    // address.
    IADDR code = FRAGMENT::Address(f);
    FRAGMENT::Destroy(f);
    return code;
}

// The safety check that precedes every probe: an unsafe routine ends the
// process with the text that follows the routine's name.
PROBE_TAG RequireSafeProbe(RTN rtn, BOOL replace, BOOL allowRelocation, const char *text) {
    PROBE_TAG tag;
    // When error termination is off, the process goes on and the failing tag is returned to the
    // caller, which proceeds with it.
    if (!RTN_CheckForSafeProbe(rtn, replace, &tag, allowRelocation) && ErrorTerminateEnabled()) {
        ErrorTerminate(RTN_Name(rtn) + text, ERROR_CODE_MISUSE);
    }
    return tag;
}

// Gives 0 when no routine covers the address; otherwise the image that owns the routine's section.
IMG ImageOfRoutineAt(IADDR address) {
    RTN r = RTN_FindByAddress(address);
    return r > 0 ? SEC_Img(RTN_Sec(r)) : 0;
}

}  // namespace

// Every size test in this file measures against these 7 bytes: the too-small test, the jump and
// call test, and the branch-target window.
uint32_t ProbeSizeInBytes() { return 7; }

// Text for the VmLog trace of RTN_CheckForSafeProbe; a value outside the switch gives
// "**unknown**".
std::string ProbeTagName(PROBE_TAG tag) {
    switch (tag) {
        case PROBE_TAG_OK: return "PROBE_TAG_OK";
        case PROBE_TAG_BRANCH_TARGET: return "PROBE_TAG_BRANCH_TARGET";
        case PROBE_TAG_TOO_SMALL: return "PROBE_TAG_TOO_SMALL";
        case PROBE_TAG_PREV_PROBE: return "PROBE_TAG_PREV_PROBE";
        case PROBE_TAG_RUNTIME_FIXUP: return " PROBE_TAG_RUNTIME_FIXUP";
        case PROBE_TAG_RELOCATE: return "PROBE_TAG_RELOCATE";
        case PROBE_TAG_NOT_RELOCATABLE: return "PROBE_TAG_NOT_RELOCATABLE";
    }
    return "**unknown**";
}

// Only rtn is cleared. The stale tag is never read, because FindInHistory compares rtn before it
// copies the tag.
void ResetProbeCheckHistory() { g_history.rtn = 0; }

// Walks from the first instruction and keeps s, the byte offset of the current one. Only the first
// call or unconditional branch decides the result, and only when it starts before byte 7. Example:
// a 2-byte jmp at 0 followed by two 1-byte nops gives e=2, fill=2, and 4<7, so TRUE. A 5-byte jmp
// followed by 2 nop bytes gives 7, which is not below 7, so FALSE.
BOOL JumpOrReturnTargetInProbe(INS first) {
    const uint64_t n = ProbeSizeInBytes();
    uint64_t s = 0;
    for (INS ins = first;; ins = INS_Next(ins)) {
        if (!(ins > 0) || s >= n) return FALSE;
        uint64_t len = INS_Size(ins);
        // A call that ends exactly at byte 7 returns FALSE, because its return address lies
        // outside the probe.
        if (INS_IsCall(ins)) return s + len < n ? TRUE : FALSE;
        if (INS_IsUnconditionalBranch(ins)) {
            uint64_t e = s + len;
            if (e >= n) return FALSE;
            uint64_t fill = 0;
            for (INS next = INS_Next(ins); next > 0 && INS_IsNop(next); next = INS_Next(next)) fill += INS_Size(next);
            return e + fill < n ? TRUE : FALSE;
        }
        s += len;
    }
}

// Scans every instruction of the routine, not only the first 7 bytes. A target counts only
// strictly inside (a, a+7). Example with a=0x1000: a target of 0x1000 is ignored, 0x1003 gives
// TRUE, and 0x1007 is outside.
BOOL BranchTargetInProbe(RTN rtn) {
    const uint64_t a = RTN_Address(rtn);
    const uint64_t n = ProbeSizeInBytes();
    for (INS ins = RTN_InsHead(rtn); ins > 0; ins = INS_Next(ins)) {
        if (!INS_IsDirectBranchOrCall(ins)) continue;
        uint64_t t = INS_DirectBranchOrCallTargetAddress(ins);
        if (a < t && t < a + n) return TRUE;
    }
    return FALSE;
}

// The tests run in a fixed order and the first hit decides. Both branch tests give
// PROBE_TAG_BRANCH_TARGET. This function itself returns only TOO_SMALL, BRANCH_TARGET,
// RUNTIME_FIXUP or OK.
PROBE_TAG ComputeProbeTag(RTN rtn) {
    if (rtn <= 0 && ErrorTerminateEnabled()) ErrorTerminate("Given rtn is invalid. \n", ERROR_CODE_MISUSE);
    std::string name = RTN_Name(rtn);
    if (RTN_Size(rtn) < ProbeSizeInBytes()) {
        Explain(" The routine " + name + "() is too small to be probed.\n" + kCannot);
        return PROBE_TAG_TOO_SMALL;
    }
    if (JumpOrReturnTargetInProbe(RTN_InsHead(rtn))) {
        Explain(" Either an unconditional jump or a return target \n\t  was detected within the first " + N() +
                " bytes of " + name + "().\n");
        return PROBE_TAG_BRANCH_TARGET;
    }
    if (BranchTargetInProbe(rtn)) {
        Explain(" Branch target detected within first " + N() + " bytes of " + name + "().\n");
        return PROBE_TAG_BRANCH_TARGET;
    }
    if (RTN_CheckFixups(rtn)) {
        Explain(" Run time fixup detected within first " + N() + " bytes of " + name + "().\n" + kCannot);
        return PROBE_TAG_RUNTIME_FIXUP;
    }
    return PROBE_TAG_OK;
}

// The routine is opened only to compute the tag on a cache miss, and its result is cached. The
// previous-probe test is not cached: it asks the VM on every call. It runs only when not
// replacing, so a replacement may go over an existing probe. Returns TRUE for OK, or for RELOCATE
// when relocation is allowed.
BOOL RTN_CheckForSafeProbe(RTN rtn, BOOL replace, PROBE_TAG *tag, BOOL allowRelocation) {
    if (!ZOV_IsProbeModeActive() && ErrorTerminateEnabled()) {
        ErrorTerminate("This functionality is usable only via ZOV_StartProbedProgram().\n", ERROR_CODE_MISUSE);
    }
    if (rtn <= 0 && ErrorTerminateEnabled()) ErrorTerminate("Given rtn is invalid.\n", ERROR_CODE_MISUSE);
    PROBE_TAG t = PROBE_TAG_OK;
    if (!FindInHistory(rtn, &t)) {
        RTN_Open(rtn);
        if (AssertEnabled() && !INS_Valid(RTN_InsHead(rtn))) {
            AssertMessage("Source\\zov\\zov\\image", "LEVEL_ZOVCLIENT::RTN_CheckForSafeProbe", 710,
                          "assertion failed: INS_Valid( RTN_InsHead(rtn))\n");
        }
        PROBE_TAG t0 = ComputeProbeTag(rtn);
        // A branch target is stored as NOT_RELOCATABLE, so callers never see
        // PROBE_TAG_BRANCH_TARGET from this function.
        t = t0 == PROBE_TAG_BRANCH_TARGET ? PROBE_TAG_NOT_RELOCATABLE : t0;
        g_history.rtn = rtn;
        g_history.tag = t;
        // The routine is closed after the cache is written; a cache hit does neither the open nor
        // the close.
        RTN_Close(rtn);
    }
    if (!replace && SlotFn<BOOL (*)(IADDR)>(SLOT_PROBE_AT)(RTN_Address(rtn))) {
        Explain(" Previous probe detected at starting address of " + RTN_Name(rtn) + "().\n" + kCannot);
        t = PROBE_TAG_PREV_PROBE;
    }
    VmLog("PROBE", "RTN_CheckForSafeProbe: tag = " + ProbeTagName(t) + "\n");
    *tag = t;
    return (t == PROBE_TAG_OK || (t == PROBE_TAG_RELOCATE && allowRelocation)) ? TRUE : FALSE;
}

// Passes replace TRUE, so an existing probe at the start does not reject the routine. Relocation
// is not allowed.
BOOL RTN_IsSafeForProbedReplacement(RTN rtn) {
    PROBE_TAG tag;
    return RTN_CheckForSafeProbe(rtn, TRUE, &tag, FALSE);
}

// Passes replace FALSE, so a previous probe at the routine's start gives PROBE_TAG_PREV_PROBE and
// FALSE.
BOOL RTN_IsSafeForProbe(RTN rtn) {
    PROBE_TAG tag;
    return RTN_CheckForSafeProbe(rtn, FALSE, &tag, FALSE);
}

// -------------------------------------------------------- argument lists

int32_t ProbeDefaultArgValue(int32_t v) { return (v >= 3 && v <= 4) ? 19 : 0; }

// The caller's sequence is appended with the routine's address. If the caller gave no
// IARG_DEFAULT_40 entry, one is added from the VM's default through ProbeDefaultArgValue (3 or 4
// gives 19, 5 gives 0), followed by the source entries and IARG_LIST_END. The caller frees the
// list with FreeArgList.
void *BuildProbeArgList(const void *sequence, IADDR address) {
    void *list = SlotFn<void *(*)()>(SLOT_ARGLIST_CREATE)();
    SlotFn<void *(*)(void *, const void *, ADDRINT, ADDRINT)>(SLOT_ARGLIST_APPEND)(list, sequence, 0, address);
    typedef BOOL (*HAS)(void *, uint32_t);
    if (SlotFn<HAS>(SLOT_ARGLIST_HAS_KIND)(list, IARG_THREAD_ID) && ErrorTerminateEnabled()) {
        ErrorTerminate("IARG_THREAD_ID is not supported in probed based function replacement/instrumentation.",
                       ERROR_CODE_MISUSE);
    }
    if (!SlotFn<HAS>(SLOT_ARGLIST_HAS_KIND)(list, IARG_DEFAULT_40)) {
        int32_t v = static_cast<int32_t>(SlotFn<uint32_t (*)()>(SLOT_ARG40_DEFAULT)());
        AppendArgs(list, ADDRINT(IARG_DEFAULT_40), ADDRINT(ProbeDefaultArgValue(v)), ADDRINT(IARG_SOURCE_FILE),
                   kFile, ADDRINT(IARG_SOURCE_LINE), ADDRINT(883), ADDRINT(IARG_LIST_END));
    }
    return list;
}

// ret is copied to a local so the slot receives a pointer. The va_list is handed over as a raw
// pointer, so the slot has to finish reading the variadic arguments before va_end runs.
PROTO PROTO_Create(PROTO_PARAM ret, int32_t callingStd, const char *name, ...) {
    PROTO_PARAM copy = ret;
    va_list ap;
    va_start(ap, name);
    typedef PROTO (*F)(PROTO_PARAM *, int32_t, void *);
    PROTO proto = SlotFn<F>(SLOT_PROTO_CREATE)(&copy, callingStd, reinterpret_cast<void *>(ap));
    va_end(ap);
    return proto;
}

// ------------------------------------------------------------- replacement

IADDR RTN_ReplaceProbedWithArgList(RTN rtn, AFUNPTR replacement, BOOL allowRelocation, const void *sequence) {
    // The check runs before the routine is opened. Its tag alone decides the relocation flag given
    // to the VM, and original receives the address through which the original routine stays
    // callable.
    PROBE_TAG tag = RequireSafeProbe(rtn, TRUE, allowRelocation,
                                     "() is not suitable for probed function replacement.\n "
                                     "Use RTN_IsSafeForProbedReplacement() before attempting probed replacement.\n");
    RTN_Open(rtn);
    void *list = BuildProbeArgList(sequence, RTN_Address(rtn));
    IADDR original = 0;
    typedef void (*F)(RTN, AFUNPTR, IADDR *, void *, BOOL);
    SlotFn<F>(SLOT_REPLACE_PROBED)(rtn, replacement, &original, list, tag == PROBE_TAG_RELOCATE ? TRUE : FALSE);
    RTN_Close(rtn);
    // The list is freed only after the slot has used it and the routine has been closed.
    FreeArgList(list);
    return original;
}

// The variadic form always passes allowRelocation FALSE.
IADDR RTN_ReplaceProbedWithArgs(RTN rtn, AFUNPTR replacement, ...) {
    va_list ap;
    va_start(ap, replacement);
    IADDR r = RTN_ReplaceProbedWithArgList(rtn, replacement, FALSE, reinterpret_cast<const void *>(ap));
    va_end(ap);
    return r;
}

// Builds two uninstrumented fragments. The first starts at the routine: kind 7 when the tag says
// to relocate, else kind 1. Its address is returned so the original can still be called. The
// second is built from the replacement function, and the probe then jumps to it.
IADDR RTN_InsertProbe(RTN rtn, AFUNPTR replacement, BOOL allowRelocation) {
    PROBE_TAG tag = RequireSafeProbe(rtn, TRUE, allowRelocation,
                                     "() is not suitable for probed function replacement. "
                                     "Use RTN_IsSafeForProbedReplacement() before attempting probed replacement.\n");
    RTN_Open(rtn);
    IADDR a = RTN_Address(rtn);
    IADDR original = FragmentCodeAddress(tag == PROBE_TAG_RELOCATE ? 7 : 1, a, rtn, true);
    VmLog("PROBE", "RTN_InsertProbe: replacing routine " + RTN_Name(rtn) + "\n\t\t original address " +
                       HexText64(a) + ", redirection address " + HexText64(original) + "\n");
    IADDR target = FragmentCodeAddress(1, FunctionAddress(replacement), rtn, true);
    // Planted only after both fragments exist, so the probe written at the routine's start jumps
    // to code that is already prepared.
    SlotFn<void (*)(IADDR, IADDR, IMG)>(SLOT_PLANT_PROBE)(a, target, ImageOfRoutineAt(a));
    RTN_Close(rtn);
    return original;
}

// Passes replace FALSE, so a routine that already carries a probe is rejected. Unlike
// BuildProbeArgList, no IARG_DEFAULT_40 entry is added. The list is built before the routine is
// opened.
void RTN_InsertProbedCallWithArgList(RTN rtn, uint32_t point, AFUNPTR analysis, BOOL allowRelocation,
                                     const void *sequence) {
    PROBE_TAG tag = RequireSafeProbe(rtn, FALSE, allowRelocation,
                                     "() is not suitable for probed function insertion. "
                                     "Use RTN_IsSafeForProbe() before attempting probed insertion.\n");
    void *list = SlotFn<void *(*)()>(SLOT_ARGLIST_CREATE)();
    SlotFn<void *(*)(void *, const void *, ADDRINT, ADDRINT)>(SLOT_ARGLIST_APPEND)(list, sequence, 0,
                                                                                 RTN_Address(rtn));
    if (SlotFn<BOOL (*)(void *, uint32_t)>(SLOT_ARGLIST_HAS_KIND)(list, IARG_THREAD_ID) && ErrorTerminateEnabled()) {
        ErrorTerminate("IARG_THREAD_ID is not supported in probed based function instrumentation.",
                       ERROR_CODE_MISUSE);
    }
    RTN_Open(rtn);
    typedef void (*F)(RTN, uint32_t, AFUNPTR, void *, BOOL);
    SlotFn<F>(SLOT_INSERT_CALL_PROBED)(rtn, point, analysis, list, tag == PROBE_TAG_RELOCATE ? TRUE : FALSE);
    RTN_Close(rtn);
    FreeArgList(list);
}

// The variadic form always passes allowRelocation FALSE.
void RTN_InsertProbedCallWithArgs(RTN rtn, uint32_t point, AFUNPTR analysis, ...) {
    va_list ap;
    va_start(ap, analysis);
    RTN_InsertProbedCallWithArgList(rtn, point, analysis, FALSE, reinterpret_cast<const void *>(ap));
    va_end(ap);
}

// The probe goes at the first control-flow instruction, not at the routine's start. It targets a
// kind-4 fragment that is left instrumented. Both exits close the routine. When no marker is
// found, nothing is planted.
void BeginInstrumentedExecution(RTN rtn) {
    RTN_Open(rtn);
    INS marker = 0;
    for (INS ins = RTN_InsHead(rtn); ins > 0; ins = INS_Next(ins)) {
        if (INS_IsControlFlow(ins)) {
            marker = ins;
            break;
        }
    }
    if (marker == 0) {
        if (AssertEnabled()) {
            AssertMessage("Source\\zov\\zov\\image", "LEVEL_ZOVCLIENT::BeginInstrumentedExecution", 342,
                          "Did not find the branch marker in ZOV_ExecuteInstrumented");
        }
        RTN_Close(rtn);
        return;
    }
    IADDR a = INS_Address(marker);
    VmLog("PROBE", "BeginInstrumentedExecution: replacing routine " + RTN_Name(rtn) + "\n");
    IADDR target = FragmentCodeAddress(4, a, rtn, false);
    SlotFn<void (*)(IADDR, IADDR, IMG)>(SLOT_PLANT_PROBE)(a, target, ImageOfRoutineAt(a));
    RTN_Close(rtn);
}

// Outside probe mode this returns at once. It marks only fragments whose application routine is
// named ZOV_ExecuteUninstrumented, using the same slot that FragmentCodeAddress uses.
void CheckExecuteUninstrumentedCall(FRAGMENT *fragment) {
    if (!ZOV_IsProbeModeActive()) return;
    RTN r = FRAGMENT::AppRtn(fragment);
    if (RTN_Valid(r) && RTN_Name(r) == "ZOV_ExecuteUninstrumented") {
        SlotFn<void (*)(void *)>(SLOT_FRAGMENT_UNINSTRUMENTED)(fragment->handle);
    }
}

void RemoveProbeAt(IADDR address) { SlotFn<void (*)(IADDR, BOOL)>(SLOT_REMOVE_PROBE)(address, TRUE); }
void NotifyVmImageLoaded(IMG img) { SlotFn<void (*)(IMG)>(SLOT_IMAGE_PROBED)(img); }
// The replacement's function pointer is taken as its code address, and RTN_InsertProbe builds a
// fragment from that address.
IADDR FunctionAddress(AFUNPTR function) { return reinterpret_cast<IADDR>(function); }

// Not cached: each caller asks the VM afresh.
BOOL ZOV_IsProbeModeActive() { return SlotFn<BOOL (*)()>(SLOT_PROBE_MODE_ACTIVE)(); }

}  // namespace LEVEL_ZOVCLIENT
