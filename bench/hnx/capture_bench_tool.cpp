// The tool of the capture benchmark, built from the checker's sources. In
// the replacement of benchProbe, 20 calls deep, it times capturing and
// interning the stack at depth 7 and 16: with the thread's cached frames
// dropped before each capture (a new call path; the per-location unwind
// steps stay cached) and with them kept (the same call again), against a
// plain RtlCaptureStackBackTrace of the same depth.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "module_list.h"
#include "symbols.h"
#include "zov_client.h"
#include "zov_image.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

// Each timing round calls the measured function this many times; nsPer divides the round's total
// by it to get a per-call time.
const int kRounds = 20000;

// Writes straight to the standard output handle with WriteFile; the text must be NUL-terminated,
// since its length comes from strlen.
void say(const char* text) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, DWORD(strlen(text)), &written, nullptr);
}

// Runs f kRounds times in each of 3 rounds and returns the lowest per-call time in nanoseconds, so
// a round slowed by other work does not count; rounds of 4.0, 3.6 and 5.0 ms give 3.6 ms / 20000 =
// 180 ns.
template <typename F>
double nsPer(F f) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) f();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        if (ns / kRounds < best) best = ns / kRounds;
    }
    return best;
}

typedef int (*ProbeFn)(int);

// Called instead of benchProbe with the arguments listed in onImageLoad: the original function,
// its int argument, the call context and the return address. The context is first moved to the
// caller's state just after the call: the instruction pointer becomes the return address and the
// stack pointer rises by the 8 bytes of the pushed return address.
int probeReplacement(ProbeFn original, int level, REG_CONTEXT* context, ADDRINT returnAddress) {
    ZOV_WriteContextRegister(context, REG_INST_PTR, returnAddress);
    ZOV_WriteContextRegister(context, REG_STACK_PTR, ZOV_ReadContextRegister(context, REG_STACK_PTR) + 8);
    // The client lock is held for the whole measurement and released before the original runs.
    ZOV_LockClient();
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    char line[200];
    for (int depth : {7, 16}) {
        // captureStack should return exactly this many frames; the check below prints an error
        // when it does not.
        CHNCmdLineParser::instance()->setStackDepth(depth);
        uint64_t ret = returnAddress;
        h->dropThreadStackCache();
        StackId id = h->captureStack(&ret, context);  // warms the unwind steps
        CTWKShadowStack frames;
        // Reads the interned stack back by its id only to count its frames.
        h->trie.getStack(id, frames, 0);
        if (int(frames.size()) != depth) {
            std::snprintf(line, sizeof line, "ERROR: %zu frames captured at depth %d\n", frames.size(), depth);
            say(line);
        }
        // New path: the thread's cached frames are dropped before every capture; ret is reset each
        // time because captureStack receives its address.
        double cold = nsPer([&] {
            h->dropThreadStackCache();
            ret = returnAddress;
            h->captureStack(&ret, context);
        });
        // Same call: the cached frames stay, so every capture repeats the path already seen.
        double warm = nsPer([&] {
            ret = returnAddress;
            h->captureStack(&ret, context);
        });
        void* buffer[64];
        // Baseline of the same depth; the 64-slot buffer holds both depths used here.
        double plain = nsPer([&] { RtlCaptureStackBackTrace(0, DWORD(depth), buffer, nullptr); });
        // Each row has the label padded to 34 columns, the capture time, the baseline time and
        // their ratio.
        std::snprintf(line, sizeof line, "%-34s %12.0f %12.0f %7.2f\n",
                      (std::string("capture+intern depth ") + std::to_string(depth) + ", new path (ns)").c_str(),
                      cold, plain, cold / plain);
        say(line);
        std::snprintf(line, sizeof line, "%-34s %12.0f %12.0f %7.2f\n",
                      (std::string("capture+intern depth ") + std::to_string(depth) + ", same call (ns)").c_str(),
                      warm, plain, warm / plain);
        say(line);
    }
    ZOV_UnlockClient();
    return original(level);
}

// For every loaded image, registers its address range with the module list and loads its symbols;
// only in an image that has benchProbe is that routine replaced by probeReplacement.
void onImageLoad(IMG img, uint64_t) {
    std::string name = IMG_Name(img);
    CHNModuleList::instance()->addModule(IMG_LowAddress(img), IMG_HighAddress(img), name);
    CHNDbgHelp::instance()->loadModuleSymbols(reinterpret_cast<HMODULE>(IMG_StartAddress(img)), name,
                                              IMG_StartAddress(img), IMG_SizeMapped(img));
    RTN rtn = RTN_FindByName(img, "benchProbe");
    if (!RTN_Valid(rtn)) return;
    const PROTO_PARAM kInt = {8, 4}, kEnd = {19, 0};
    PROTO proto = PROTO_Create(kInt, 2, "protoBenchProbe", kInt, kEnd);
    // The order of this list gives probeReplacement its parameters: the original function,
    // argument 0, the call context and the return address.
    const uint64_t args[] = {IARG_PROTO, reinterpret_cast<uint64_t>(proto), IARG_ORIGINAL_FUNCTION,
                             IARG_ARG_VALUE, 0, IARG_CALL_CONTEXT, IARG_RETURN_ADDRESS, IARG_LIST_END};
    RTN_ReplaceProbedWithArgList(rtn, reinterpret_cast<AFUNPTR>(&probeReplacement), FALSE, args);
}

}  // namespace

// Returns -1 when ZOV_Init reports an error. The module list, the allocation handler (writing to a
// temp folder) and symbols are all set up before the image callback is registered and the program
// is started.
extern "C" __declspec(dllexport) int main(int argc, char** argv) {
    if (ZOV_Init(argc, argv)) return -1;
    createModuleList();
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    createAllocationHandler(std::string(temp) + "hnx_capture_bench", false, true);
    ZOV_EnableSymbols();
    IMG_AddInstrumentFunction(onImageLoad, 0);
    ZOV_StartProgramProbed();
    return 1;
}
