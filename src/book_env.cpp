// Wiring of the bookkeeping (trie, call-site decoder, allocation handler) to
// the rest of the tool: configuration, log, controller, module list, symbol
// cache, thread manager, timer and private heap.
#ifdef _WIN32
#include "book_env.h"

#include "allocation_handler.h"
#include "callsite_grouping.h"
#include "cl_parser.h"
#include "cpuinfo.h"
#include "hnx_leak_reporter.h"
#include "message.h"
#include "module_list.h"
#include "shadow_stack_unwind.h"
#include "ss_tree.h"
#include "symbols.h"
#include "tool_log.h"
#include "ts_mngr.h"

namespace {

CHNCmdLineParser* config() { return CHNCmdLineParser::instance(); }

int32_t getDepth() { return config()->getStackDepth(); }
void setDepth(int32_t depth) { config()->setStackDepth(depth); }

// False both when the module list does not exist yet and when the address lies in no known module;
// offset and moduleId are meaningful only on true.
bool moduleOffset(uint64_t address, uint32_t& offset, uint32_t& moduleId) {
    CHNModuleList* modules = CHNModuleList::instance();
    return modules != nullptr && modules->getModuleOffset(address, offset, moduleId);
}

void resolveSymbol(uint64_t address, uint32_t offset, uint32_t moduleId) {
    CHNSymbols::instance()->resolve(address, offset, moduleId);
}

// With no module list every address counts as unloaded, so call-site decoding reads no code before
// the list exists.
bool unloadedAddress(uint64_t address) {
    CHNModuleList* modules = CHNModuleList::instance();
    return modules == nullptr || modules->isUnloadedAddress(address);
}

// With no controller the tool counts as running, so collection goes on.
bool isRunning() {
    CHNController* controller = CHNController::instance();
    return controller == nullptr || controller->isRunning();
}

bool isVerbose() { return config()->isVerbose(); }
void logLine(const char* line) { CHNLogger::instance()->write(line); }

// With no controller memory is never reported low.
bool isMemoryLow() {
    CHNController* controller = CHNController::instance();
    return controller != nullptr && controller->isMemoryLow();
}

// Uses existing() and gives 0 threads when no thread manager has been made.
uint32_t runningThreads() {
    CHNThreadManager* threads = CHNThreadManager::existing();
    return threads != nullptr ? threads->runningThreads : 0;
}

uint64_t timerTicks() { return CHNTimer::instance()->elapsed(); }

// The raw time-stamp counter for trace records, unlike timerTicks, which gives the timer's elapsed
// ticks.
uint64_t rawTicks() {
    uint64_t t = 0;
    readTimeStampCounter(&t);
    return t;
}

// Each thread adds its birth, death and start stacks as keys mapped to kRootStackId; emplace keeps
// a stack shared by several threads or slots once. Threads whose manager does not exist add
// nothing.
void collectThreadStacks(std::map<StackId, StackId>& keys) {
    CHNThreadManager* threads = CHNThreadManager::existing();
    if (threads == nullptr) return;
    for (const auto& kv : threads->getThreads()) {
        const ThreadRecord* r = kv.second;
        for (StackId s : {r->birthStack, r->deathStack, r->startStack}) keys.emplace(s, kRootStackId);
    }
}

// Each stack found among the remap keys is replaced by its value; any stack not in the map is left
// as it was.
void remapThreadStacks(const std::map<StackId, StackId>& remap) {
    CHNThreadManager* threads = CHNThreadManager::existing();
    if (threads == nullptr) return;
    for (auto& kv : threads->getThreads()) {
        ThreadRecord* r = kv.second;
        for (uint32_t* s : {&r->birthStack, &r->deathStack, &r->startStack}) {
            auto it = remap.find(*s);
            if (it != remap.end()) *s = it->second;
        }
    }
}

void setThreadStack(uint32_t threadId, StackId stack, uint32_t kind, uint32_t creator) {
    CHNThreadManager::instance()->setThreadStack(threadId, stack, kind, creator);
}

bool writeModules(std::ostream& out) {
    CHNModuleList* modules = CHNModuleList::instance();
    return modules != nullptr && modules->write(out);
}

// Sent only while the error-continue message type is on; otherwise the text is dropped.
void reportError(const char* text) {
    if (LEVEL_BASE::MessageTypeErrorContinue.on()) LEVEL_BASE::MessageTypeErrorContinue.Message(text, true, 0);
}

// Heap log lines reach the log only in verbose mode.
void heapLog(const char* line) {
    if (config()->isVerbose()) CHNLogger::instance()->write(line);
}

// Gives 0 when the system call fails, so the starting handle count is then taken as zero.
uint32_t processHandleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? uint32_t(count) : 0;
}

// Code bytes are read through guardedRead, so the decoder can probe addresses whose memory may be
// gone.
bool readCode(uint64_t address, void* out, size_t size) { return guardedRead(address, out, size); }

}  // namespace

// Fills the trie, call-site and handler hook tables with the functions above. Both time-stamp
// switches follow the report format version: version 2 or higher turns them on, version 1 leaves
// them off. Memory management is copied from the configuration once here, not read again.
void installBookEnvironment() {
    g_trieHooks.getStackDepth = getDepth;
    g_trieHooks.setStackDepth = setDepth;
    g_trieHooks.getModuleOffset = moduleOffset;
    g_trieHooks.resolveSymbol = resolveSymbol;

    g_callSiteEnv.isUnloadedAddress = unloadedAddress;
    g_callSiteEnv.readCode = readCode;
    g_callSiteTimeStamps = config()->getReportFormatVersion() > 1;

    g_handlerEnv.isRunning = isRunning;
    g_handlerEnv.isVerbose = isVerbose;
    g_handlerEnv.log = logLine;
    g_handlerEnv.isMemoryLow = isMemoryLow;
    g_handlerEnv.runningThreads = runningThreads;
    g_handlerEnv.timeStamp = timerTicks;
    g_handlerEnv.collectThreadStacks = collectThreadStacks;
    g_handlerEnv.remapThreadStacks = remapThreadStacks;
    g_handlerEnv.setThreadStack = setThreadStack;
    g_handlerEnv.readTimeStampCounter = rawTicks;
    g_handlerEnv.writeModules = writeModules;
    g_handlerEnv.reportError = reportError;
    g_handlerEnv.processHandleCount = processHandleCount;
    g_handlerEnv.useMemoryManagement = config()->useMemoryManagement();
    g_handlerEnv.timeStamps = config()->getReportFormatVersion() > 1;
    g_heapLog = heapLog;
    // The controller learns the machine's memory size on its first check,
    // loading a system library for it. The checks run under the client lock,
    // where a wait for the loader's lock deadlocks with a thread the loader
    // is starting or ending (its notifications allocate and free): take that
    // reading now, while the tool is alone in the process.
    if (CHNController* controller = CHNController::instance()) controller->isMemoryLow();
}
#endif
