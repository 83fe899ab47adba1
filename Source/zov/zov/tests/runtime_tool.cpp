// A tool DLL built from the client library for the VM harness: its main is
// the usual start-up road of a tool, and a few exports let the harness look
// inside.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core.h"
#include "knob.h"
#include "zov_client_internal.h"
#include "zov_image.h"
#include "zov_image_client.h"
#include "zov_probe.h"
#include "ntdll_probes.h"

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

void OnImageLoad(IMG img, uint64_t) { g_events += "load " + IMG_Name(img) + ";"; }
void OnImageUnload(IMG img, uint64_t) { g_events += "unload " + IMG_Name(img) + ";"; }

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
    IMG_AddInstrumentFunction(&OnImageLoad, 0);
    IMG_AddUnloadFunction(&OnImageUnload, 0);
    ZOV_StartProgramProbed();
    return 0;
}

extern "C" __declspec(dllexport) uint32_t RuntimeToolState() { return ClientState().m_state; }

extern "C" __declspec(dllexport) const char *RuntimeToolEvents() { return g_events.c_str(); }

// A routine object made through the client's routine pool.
extern "C" __declspec(dllexport) int32_t RuntimeToolNewRtn() { return LEVEL_CORE::RTN_Alloc(); }

// A client call made before ZOV_Init.
extern "C" __declspec(dllexport) void RuntimeToolEarlyCall() { ZOV_AddFollowChildProcessFunction(&FollowChild, 0); }

// The images the client registered: one line per image, "<path> sections=<n>
// routines=<m>", taken under the client lock.
extern "C" __declspec(dllexport) const char *RuntimeToolImageList() {
    static std::string text;
    text.clear();
    ZOV_LockClient();
    for (IMG img = APP_ImgHead(); img > 0; img = IMG_Next(img)) {
        int sections = 0, routines = 0;
        for (SEC sec = IMG_SecHead(img); sec > 0; sec = SEC_Next(sec)) {
            ++sections;
            for (RTN rtn = SEC_RtnHead(sec); rtn > 0; rtn = RTN_Next(rtn)) ++routines;
        }
        text += IMG_Name(img) + " sections=" + std::to_string(sections) + " routines=" + std::to_string(routines) +
                "\n";
    }
    ZOV_UnlockClient();
    return text.c_str();
}

namespace {

IMG ImageEndingWith(const char *module) {
    std::string wanted(module);
    for (IMG img = APP_ImgHead(); img > 0; img = IMG_Next(img)) {
        std::string path = IMG_Name(img);
        if (path.size() >= wanted.size() &&
            _stricmp(path.c_str() + path.size() - wanted.size(), wanted.c_str()) == 0) {
            return img;
        }
    }
    return 0;
}

}  // namespace

// The instruction decoder of this library, for the VM's slot 94.
extern "C" __declspec(dllexport) void *RuntimeToolDecoder() {
    return InstructionDecoderService();
}

// The routines of an image: "<name> +<offset> <size>" per line.
extern "C" __declspec(dllexport) const char *RuntimeToolRoutines(const char *module) {
    static std::string text;
    text.clear();
    ZOV_LockClient();
    IMG img = ImageEndingWith(module);
    for (SEC sec = img > 0 ? IMG_SecHead(img) : 0; sec > 0; sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); rtn > 0; rtn = RTN_Next(rtn)) {
            text += RTN_Name(rtn) + " +" + std::to_string(RTN_Address(rtn) - IMG_LowAddress(img)) + " " +
                    std::to_string(RTN_Size(rtn)) + "\n";
        }
    }
    ZOV_UnlockClient();
    return text.c_str();
}

// The probe tag of a routine found by name (-1: no such routine), and
// whether a relocation touches its first bytes.
extern "C" __declspec(dllexport) int32_t RuntimeToolProbeTag(const char *module, const char *name, int32_t *fixup) {
    int32_t result = -1;
    ZOV_LockClient();
    IMG img = ImageEndingWith(module);
    RTN rtn = img > 0 ? RTN_FindByName(img, name) : 0;
    if (rtn > 0) {
        PROBE_TAG tag;
        RTN_CheckForSafeProbe(rtn, TRUE, &tag, FALSE);
        result = tag;
        RTN_Open(rtn);
        *fixup = RTN_CheckFixups(rtn);
        RTN_Close(rtn);
    }
    ZOV_UnlockClient();
    return result;
}

// The address of a routine found by name in the image whose path ends with
// the module name (letter case ignored), 0 when none.
extern "C" __declspec(dllexport) uint64_t RuntimeToolFindRoutine(const char *module, const char *name) {
    uint64_t result = 0;
    std::string wanted(module);
    ZOV_LockClient();
    for (IMG img = APP_ImgHead(); img > 0; img = IMG_Next(img)) {
        std::string path = IMG_Name(img);
        if (path.size() < wanted.size() ||
            _stricmp(path.c_str() + path.size() - wanted.size(), wanted.c_str()) != 0) {
            continue;
        }
        RTN rtn = RTN_FindByName(img, name);
        if (rtn > 0) result = RTN_Address(rtn);
        break;
    }
    ZOV_UnlockClient();
    return result;
}

// The ntdll probe table of image sections: where entry i was planted (0 when
// it was not), and a way to put a stand-in for the system routine behind it.
extern "C" __declspec(dllexport) uint64_t RuntimeToolDllLoadProbe(int index) {
    const NTDLL_PROBE &e = DllLoadProbeTable()[index];
    return e.original != nullptr ? e.address : 0;
}

extern "C" __declspec(dllexport) void *RuntimeToolSetDllLoadOriginal(int index, void *original) {
    NTDLL_PROBE &e = DllLoadProbeTable()[index];
    void *old = e.original;
    e.original = original;
    return old;
}

extern "C" __declspec(dllexport) void *RuntimeToolDllLoadReplacement(int index) {
    return DllLoadProbeTable()[index].replacement;
}

extern "C" __declspec(dllexport) void RuntimeToolClearEvents() { g_events.clear(); }

// Where follow-child probe i was planted (0 when it was not).
extern "C" __declspec(dllexport) uint64_t RuntimeToolFollowChildProbe(int index) {
    const NTDLL_PROBE &e = FollowChildProbeTable()[index];
    return e.original != nullptr ? e.address : 0;
}
