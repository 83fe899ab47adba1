// Loading of the Windows symbol engine and of the symbols of each module.
#ifdef _WIN32
#include <cstdlib>
#include <cstdio>

#include "cl_parser.h"
#include "symbols.h"
#include "tool_log.h"
#include "tool_utils.h"

CHNDbgHelp* CHNDbgHelp::instance() {
    static CHNDbgHelp* loader = new CHNDbgHelp();
    return loader;
}

CHNDbgHelp::CHNDbgHelp() {
    _wputenv(L"_NO_DEBUG_HEAP=1");
    std::string dir;
    if (getFrameworkDir(dir) && !dir.empty()) {
        std::string prefix = CHNCmdLineParser::instance()->getPrivateDbgHelpPrefix();
        module = LoadLibraryA((dir + prefix + "dbghelp.dll").c_str());
        if (module == nullptr) module = LoadLibraryA((dir + "dbghelp.dll").c_str());
    }
    if (module == nullptr) module = LoadLibraryA("dbghelp.dll");
    if (module == nullptr) return;
    char buffer[1024] = {0};
    DWORD n = GetModuleFileNameA(module, buffer, 1023);
    path.assign(buffer, n);
    if (CHNCmdLineParser::instance()->isVerbose()) CHNLogger::instance()->print("Loaded library: %s", path.c_str());
    process = GetCurrentProcess();
#define HNX_RESOLVE(name) p##name = reinterpret_cast<decltype(p##name)>(GetProcAddress(module, #name))
    HNX_RESOLVE(SymFunctionTableAccess64);
    HNX_RESOLVE(StackWalk64);
    HNX_RESOLVE(SymInitialize);
    HNX_RESOLVE(SymLoadModule64);
    HNX_RESOLVE(SymLoadModuleExW);
    HNX_RESOLVE(SymGetModuleBase64);
    HNX_RESOLVE(SymGetLineFromAddr64);
    HNX_RESOLVE(SymSetOptions);
    HNX_RESOLVE(SymGetOptions);
    HNX_RESOLVE(SymGetSearchPathW);
    HNX_RESOLVE(SymSetSearchPathW);
    HNX_RESOLVE(SymFromAddr);
    HNX_RESOLVE(SymGetTypeInfo);
#undef HNX_RESOLVE
    loaded = pSymFunctionTableAccess64 && pStackWalk64 && pSymInitialize && pSymLoadModule64 && pSymGetModuleBase64 &&
             pSymGetLineFromAddr64 && pSymSetOptions && pSymGetOptions && pSymGetSearchPathW && pSymSetSearchPathW &&
             pSymFromAddr && pSymGetTypeInfo;
}

bool CHNDbgHelp::isLoaded() {
    if (!loaded) return false;
    if (initialized) return loaded;
    AcquireSRWLockExclusive(&setupLock);
    if (!initialized) {
        initialize();
        if (loaded)
            for (const PendingModule& m : pending) loadModule(m);
        pending.clear();
        pending.shrink_to_fit();
        initialized = true;
    }
    ReleaseSRWLockExclusive(&setupLock);
    return loaded;
}

void CHNDbgHelp::initialize() {
    if (!loaded) return;
    // Besides the options of the tool (SYMOPT_IGNORE_NT_SYMPATH,
    // SYMOPT_DISABLE_SYMSRV_AUTODETECT): deferred loads. A module's debug
    // information is read when a query first needs it, not at its load;
    // engines that start without the option (Wine's) would otherwise read
    // every module's in full at every image load.
    pSymSetOptions(pSymGetOptions() | 0x02001000 | SYMOPT_DEFERRED_LOADS);
    if (!pSymInitialize(process, nullptr, FALSE)) {
        loaded = false;
        return;
    }
    static bool searchPathSet = false;
    if (!searchPathSet) {
        searchPathSet = true;
        wchar_t exe[4096];
        DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
        if (n != 0 && n < 4096) addSearchPath(std::wstring(exe, n), true);
        for (const std::string& dir : CHNCmdLineParser::instance()->getSearchDirs()) {
            std::wstring wide;
            if (utf8ToWide(dir, &wide)) addSearchPath(wide, false);
        }
    }
    pSymLoadModule64(process, nullptr, nullptr, nullptr, 0, 0);
}

void CHNDbgHelp::addSearchPath(const std::wstring& given, bool isFile) {
    if (!loaded || given.empty()) return;
    wchar_t buffer[1000] = {0};
    if (!pSymGetSearchPathW(process, buffer, 1000)) return;
    buffer[999] = 0;
    std::wstring current(buffer);
    if (!editSymbolSearchPath(current, given, isFile)) return;
    pSymSetSearchPathW(process, current.c_str());
}

void CHNDbgHelp::loadModuleSymbols(HMODULE moduleHandle, const std::string& imageName, uint64_t base, uint32_t size) {
    if (!loaded) return;
    // The file name now, while the module is surely mapped (and outside any
    // analysis: the name is read under the loader's lock).
    wchar_t file[1000];
    DWORD n = GetModuleFileNameW(moduleHandle, file, 1000);
    if (n == 0 || n >= 1000) return;
    PendingModule m{std::wstring(file, n), imageName, base, size};
    AcquireSRWLockExclusive(&setupLock);
    if (initialized)
        loadModule(m);
    else
        pending.push_back(std::move(m));
    ReleaseSRWLockExclusive(&setupLock);
}

void CHNDbgHelp::loadModule(const PendingModule& m) {
    addSearchPath(m.file, true);
    // The image name is UTF-8: the ANSI form would take it in the code page
    // and miss every name outside ASCII.
    DWORD64 r = 0;
    std::wstring name;
    if (pSymLoadModuleExW != nullptr && utf8ToWide(m.imageName, &name))
        r = pSymLoadModuleExW(process, nullptr, name.c_str(), nullptr, m.base, m.size, nullptr, 0);
    else
        r = pSymLoadModule64(process, nullptr, m.imageName.c_str(), nullptr, m.base, m.size);
    if (r == 0) std::fprintf(stderr, "can't load symbols for module: %S\n", m.file.c_str());
}
#endif
