// A tool DLL built from the client library for the VM harness: its main is
// the usual start-up road of a tool, and a few exports let the harness look
// inside.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core.h"
#include "knob.h"
#include "zov_client_internal.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

std::string g_events;

BOOL FollowChild(CHILD_PROCESS child, uint64_t value) {
    g_events += "follow-child " + std::to_string(CHILD_PROCESS_GetId(child)) + " value " + std::to_string(value) +
                (ClientLockOwnedBy(GetThreadId()) ? " locked;" : " unlocked;");
    const char *zov[] = {"-t", "tool"};
    CHILD_PROCESS_SetZovCommandLine(child, 2, zov);
    return TRUE;
}

}  // namespace

extern "C" __declspec(dllexport) int main(int argc, char **argv) {
    if (ZOV_Init(argc, argv)) {
        std::string usage = "Runtime test tool: checks the client runtime.\n" +
                            LEVEL_BASE::KNOB_BASE::StringKnobSummary() + "\n";
        std::fputs(usage.c_str(), stderr);
        std::fflush(stderr);
        std::exit(-1);
    }
    ZOV_AddFollowChildProcessFunction(&FollowChild, 42);
    ZOV_StartProgramProbed();
    return 0;
}

extern "C" __declspec(dllexport) uint32_t RuntimeToolState() { return ClientState().m_state; }

extern "C" __declspec(dllexport) const char *RuntimeToolEvents() { return g_events.c_str(); }

// A routine object made through the client's routine pool.
extern "C" __declspec(dllexport) int32_t RuntimeToolNewRtn() { return LEVEL_CORE::RTN_Alloc(); }

// A client call made before ZOV_Init.
extern "C" __declspec(dllexport) void RuntimeToolEarlyCall() { ZOV_AddFollowChildProcessFunction(&FollowChild, 0); }
