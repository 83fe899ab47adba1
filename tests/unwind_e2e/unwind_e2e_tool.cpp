// A tool built from the checker's own sources that replaces the test
// program's unwindProbe and prints, for every call, the stack that the
// allocation handler captures and interns, with the routine names of the
// symbol cache and of the symbol engine, and the call sites that the
// program's own return addresses decode to.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "allocation_handler.h"
#include "module_list.h"
#include "shadow_stack_unwind.h"
#include "symbols.h"
#include "zov_client.h"
#include "zov_image.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

// Writes each line with a single WriteFile to the standard output handle, prefixed "tool: ", so
// the tool's lines sit apart from the program's "app:" lines.
void say(const std::string& line) {
    std::string text = "tool: " + line + "\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Gives the symbol engine's name for an address, or "?" when the engine is not loaded or finds no
// symbol; the buffer holds a SYMBOL_INFO plus 256 bytes, and MaxNameLen 255 keeps the name inside
// it.
std::string engineName(uint64_t address) {
    CHNDbgHelp* dbg = CHNDbgHelp::instance();
    if (!dbg->isLoaded()) return "?";
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
    SYMBOL_INFO* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 255;
    DWORD64 displacement = 0;
    if (!dbg->pSymFromAddr(dbg->process, address, &displacement, info)) return "?";
    return std::string(info->Name, info->NameLen);
}

typedef int (*ProbeFn)(int, void* const*, int);

// Runs in place of unwindProbe: captures and interns the caller's stack, prints its frames with
// both names, prints the expected call sites, then calls the original so the program's own result
// is unchanged.
int probeReplacement(ProbeFn original, int tag, void* const* rets, int count, REG_CONTEXT* context,
                     ADDRINT returnAddress) {
    if (context != nullptr) {
        // The caller's view: the instruction after the call, the stack above
        // the return address.
        ZOV_WriteContextRegister(context, REG_INST_PTR, returnAddress);
        // On x64 the call pushed an 8-byte return address, so adding 8 gives the stack pointer as
        // the caller had it before the call.
        ZOV_WriteContextRegister(context, REG_STACK_PTR, ZOV_ReadContextRegister(context, REG_STACK_PTR) + 8);
    }
    // The lock covers the handler, trie and symbol lookups, and is released before the original
    // runs.
    ZOV_LockClient();
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    uint64_t ret = returnAddress;
    StackId id = h->captureStack(&ret, context);
    h->resolveNewStacks();
    CTWKShadowStack frames;
    h->trie.getStack(id, frames, 0);
    say("stack " + std::to_string(tag) + " " + std::to_string(id) + " " + std::to_string(frames.size()) + " " +
        hex(returnAddress));
    for (size_t k = 0; k < frames.size(); ++k) {
        const TWKSSEntry& e = frames[frames.size() - 1 - k];  // innermost first
        SymbolInfo info;
        std::string name = CHNSymbols::instance()->lookup(e.offset, e.moduleId, info) ? info.name : "?";
        say("frame " + std::to_string(tag) + " " + std::to_string(k) + " " + hex(e.address) + " " + name + " " +
            engineName(e.address));
    }
    // Expected sites are numbered from 1 because rets[0] is the innermost routine's own return
    // address, which should match frame 1; frame 0 is the probe's call site, returnAddress.
    for (int k = 0; k < count; ++k)
        say("expect " + std::to_string(tag) + " " + std::to_string(k + 1) + " " +
            hex(reinterpret_cast<uint64_t>(rets[k])));
    ZOV_UnlockClient();
    return original(tag, rets, count);
}

// Every image is added to the module list and the symbol engine, so frames in any loaded image can
// be named; only an image with unwindProbe gets the replacement.
void onImageLoad(IMG img, uint64_t) {
    std::string name = IMG_Name(img);
    CHNModuleList::instance()->addModule(IMG_LowAddress(img), IMG_HighAddress(img), name);
    CHNDbgHelp::instance()->loadModuleSymbols(reinterpret_cast<HMODULE>(IMG_StartAddress(img)), name,
                                              IMG_StartAddress(img), IMG_SizeMapped(img));
    RTN rtn = RTN_FindByName(img, "unwindProbe");
    if (!RTN_Valid(rtn)) return;
    const PROTO_PARAM kInt = {8, 4}, kPtr = {1, 8}, kEnd = {ZOV_CONTRACT::PROTO_PARAM_END, 0};
    // The prototype matches ProbeFn: an int result, then int, pointer and int arguments.
    PROTO proto = PROTO_Create(kInt, 2, "protoUnwindProbe", kInt, kPtr, kInt, kEnd);
    // The argument order must match probeReplacement's parameters: original, tag, rets, count,
    // context and return address.
    const uint64_t args[] = {IARG_PROTO,     reinterpret_cast<uint64_t>(proto),
                             IARG_ORIGINAL_FUNCTION,
                             IARG_ARG_VALUE, 0,
                             IARG_ARG_VALUE, 1,
                             IARG_ARG_VALUE, 2,
                             IARG_CALL_CONTEXT,
                             IARG_RETURN_ADDRESS,
                             IARG_LIST_END};
    RTN_ReplaceProbedWithArgList(rtn, reinterpret_cast<AFUNPTR>(&probeReplacement), FALSE, args);
    say("replaced unwindProbe");
}

}  // namespace

// The module list and allocation handler are created before callbacks are registered and before
// the program starts, since onImageLoad and probeReplacement use them.
extern "C" __declspec(dllexport) int main(int argc, char** argv) {
    if (ZOV_Init(argc, argv)) return -1;
    createModuleList();
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    createAllocationHandler(std::string(temp) + "hnx_unwind_e2e", false, true);
    ZOV_EnableSymbols();
    IMG_AddInstrumentFunction(onImageLoad, 0);
    ZOV_StartProgramProbed();
    return 1;
}
