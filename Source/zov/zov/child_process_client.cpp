// Follow-child support: the one follow-child callback of the tool, the
// slot-90 dispatcher and the accessors of the VM's child-process record.
#include <cstddef>
#include <cstring>
#include <string>

#include "client_base.h"
#include "client_messages.h"
#include "zov_client_internal.h"

namespace LEVEL_ZOVCLIENT {

// These asserts pin the record layout at the offsets the VM reads, so moving or resizing a member
// breaks the build instead of the VM's reads.
static_assert(offsetof(CHILD_PROCESS_INFO, id) == 0, "id at 0");
static_assert(offsetof(CHILD_PROCESS_INFO, requested) == 8, "requested command line at 8");
static_assert(offsetof(CHILD_PROCESS_INFO, zov) == 24, "framework command line at 24");
static_assert(offsetof(CHILD_PROCESS_INFO, full) == 40, "full command line at 40");
static_assert(offsetof(CHILD_PROCESS_INFO, changed) == 56, "changed flag at 56");
static_assert(sizeof(LEVEL_BASE::ARGV_VECTOR) == 16, "argument vector record");

namespace {

const char *const kFile = "Source\\zov\\zov\\child_process_client";

CALLBACK_LIST g_followChildProcessList;

// A function-local static, so the text outlives CallFollowChildProcess and the pointer it hands
// out stays valid.
std::string &ExtraOptions() {
    static std::string text;
    return text;
}

}  // namespace

CALLBACK_LIST &FollowChildProcessList() { return g_followChildProcessList; }

void ZOV_AddFollowChildProcessFunction(FOLLOW_CHILD_PROCESS_CALLBACK fun, uint64_t value) {
    // Checked both before and after the push, so the caller must hold the client lock for the
    // whole call.
    CheckClientLockHeld("LEVEL_ZOVCLIENT::ZOV_AddFollowChildProcessFunction");
    // Only one follow-child callback is expected; a second registration reports an assertion when
    // asserts are enabled but is still appended.
    if (AssertEnabled() && !g_followChildProcessList.empty()) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::ZOV_AddFollowChildProcessFunction", __LINE__,
                      "assertion failed: followChildProcessList.size() == 0\n");
    }
    g_followChildProcessList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(fun), value});
    CheckClientLockHeld("LEVEL_ZOVCLIENT::ZOV_AddFollowChildProcessFunction");
}

BOOL CallFollowChildProcess(CHILD_PROCESS child, const char **out) {
    EnterClientLock();
    if (AssertEnabled() && g_followChildProcessList.size() > 1) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::CallFollowChildProcess", __LINE__,
                      "assertion failed: followChildProcessList.size() <= 1\n");
    }
    // With no callback registered the result is TRUE; otherwise the last callback's return value
    // decides.
    BOOL result = TRUE;
    for (size_t i = 0; i < g_followChildProcessList.size(); ++i) {
        const CALLBACK_ENTRY &e = g_followChildProcessList[i];
        result = reinterpret_cast<FOLLOW_CHILD_PROCESS_CALLBACK>(e.function)(child, e.value);
    }
    // When the append-logfile knob is off and a log file is open, *out receives "-" followed by
    // the knob's name. Otherwise *out is left untouched.
    if (!AppendLogfileKnob() && LogFileIsOpen()) {
        ExtraOptions() = std::string("-") + AppendLogfileKnobName();
        *out = ExtraOptions().c_str();
    }
    LeaveClientLock();
    return result;
}

// Returns the interface table so that the caller can go on filling further slots.
LEVEL_VM::ZOVCLIENTINT *RegisterFollowChildDispatcher() {
    ClientInt()->Slot(SLOT_FOLLOW_CHILD_DISPATCHER) = reinterpret_cast<void *>(&CallFollowChildProcess);
    return ClientInt();
}

void ClearFollowChildList() { g_followChildProcessList.clear(); }

int32_t CHILD_PROCESS_GetId(CHILD_PROCESS child) { return child->id; }

void CHILD_PROCESS_GetCommandLine(CHILD_PROCESS child, int32_t *argc, const char *const **argv) {
    BOOL res = child->GetCommandLine(argc, argv);
    if (AssertEnabled() && res != TRUE) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::CHILD_PROCESS_GetCommandLine", __LINE__,
                      "assertion failed: res == TRUE\n");
    }
}

void CHILD_PROCESS_SetZovCommandLine(CHILD_PROCESS child, int32_t argc, const char *const *argv) {
    BOOL res = child->SetZovCommandLine(argc, argv);
    if (AssertEnabled() && res != TRUE) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::CHILD_PROCESS_SetZovCommandLine", __LINE__,
                      "assertion failed: res == TRUE\n");
    }
}

BOOL CHILD_PROCESS_INFO::GetCommandLine(int32_t *argc, const char *const **argv) const {
    *argc = requested.Argc();
    *argv = requested.Argv();
    return TRUE;
}

BOOL CHILD_PROCESS_INFO::SetZovCommandLine(int32_t argc, const char *const *argv) {
    // Every string of the framework and full lines is a copy owned by the
    // record; the caller's vector is not kept.
    LEVEL_BASE::ARGV_VECTOR given;
    given.InitFromArgs(argc, argv);
    // zov and full each take their own copy, so the local vector can be dropped when this function
    // returns.
    zov = given;
    full = zov;
    // The full line is the framework line followed by the requested line, inserted at position -1.
    full.Insert(requested, -1);
    // Marks the record so that the VM can tell the tool changed the command line.
    changed = 1;
    return TRUE;
}

}  // namespace LEVEL_ZOVCLIENT
