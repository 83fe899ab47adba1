// The symbol engine loader and the tool's cache of frame symbols.
#ifndef HNX_SYMBOLS_H
#define HNX_SYMBOLS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shadow_stack.h"

struct SymbolKey {
    uint32_t offset;
    uint32_t moduleId;
};
inline bool operator<(const SymbolKey& a, const SymbolKey& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.moduleId < b.moduleId;
}

struct SymbolInfo {
    std::string name;
    uint64_t displacement;
    std::string file;  // empty when unknown
    uint32_t line;     // 0 when unknown
    // The frame's address while its source line is still to be asked for
    // (0 once asked, or when there is none to ask for).
    uint64_t lineAddress = 0;
};

class CHNSymbols {
  public:
    static CHNSymbols* instance();
    // Names the frame at once; its source line is asked for when a report
    // first looks it up (or when its module is about to go).
    void resolve(uint64_t address, uint32_t offset, uint32_t moduleId);
    // The frame's symbol; with its source line unless withLine is false.
    bool lookup(uint32_t offset, uint32_t moduleId, SymbolInfo& out, bool withLine = true);
    // Asks for the source lines still unknown of the frames in [low, high]
    // (a module about to go, while it is still loaded).
    void resolveLines(uint64_t low, uint64_t high);
    void store(const SymbolKey& key, const SymbolInfo& info) { cache[key] = info; }

    std::map<SymbolKey, SymbolInfo> cache;
};

#ifdef HNX_IN_TOOL
#include <windows.h>
#include <dbghelp.h>

class CHNDbgHelp {
  public:
    static CHNDbgHelp* instance();
    // True when the engine is there and set up. The set-up (the engine's
    // session, then every module seen so far) is made here, at the first
    // query: most runs never need the engine, and its set-up and per-module
    // loads cost a good part of a second under Wine.
    bool isLoaded();
    // Notes the module for the engine: loaded into its session at once when
    // that is set up, else at the set-up.
    void loadModuleSymbols(HMODULE module, const std::string& imageName, uint64_t base, uint32_t size);
    void addSearchPath(const std::wstring& path, bool isFile);
    // The full path of the loaded symbol-engine DLL (empty when none).
    const std::string& getLoadedPath() const { return path; }

    HMODULE module = nullptr;
    std::string path;
    HANDLE process = nullptr;
    bool loaded = false;

    decltype(&::SymFunctionTableAccess64) pSymFunctionTableAccess64 = nullptr;
    decltype(&::StackWalk64) pStackWalk64 = nullptr;
    decltype(&::SymInitialize) pSymInitialize = nullptr;
    decltype(&::SymLoadModule64) pSymLoadModule64 = nullptr;
    // The wide form, for module names outside the ANSI code page (null when
    // the engine lacks it: the ANSI form is used then).
    decltype(&::SymLoadModuleExW) pSymLoadModuleExW = nullptr;
    decltype(&::SymGetModuleBase64) pSymGetModuleBase64 = nullptr;
    decltype(&::SymGetLineFromAddr64) pSymGetLineFromAddr64 = nullptr;
    decltype(&::SymSetOptions) pSymSetOptions = nullptr;
    decltype(&::SymGetOptions) pSymGetOptions = nullptr;
    decltype(&::SymGetSearchPathW) pSymGetSearchPathW = nullptr;
    decltype(&::SymSetSearchPathW) pSymSetSearchPathW = nullptr;
    decltype(&::SymFromAddr) pSymFromAddr = nullptr;
    decltype(&::SymGetTypeInfo) pSymGetTypeInfo = nullptr;

  private:
    struct PendingModule {
        std::wstring file;  // the module's file, for the search path
        std::string imageName;
        uint64_t base;
        uint32_t size;
    };
    CHNDbgHelp();
    void initialize();
    void loadModule(const PendingModule& m);

    SRWLOCK setupLock = SRWLOCK_INIT;
    volatile bool initialized = false;
    std::vector<PendingModule> pending;
};
#endif

// The search-path edit of addSearchPath on a plain string (portable, for
// tests): the current path plus the element, "srv*" element removed.
// False when nothing is to change.
bool editSymbolSearchPath(std::wstring& current, const std::wstring& path, bool isFile);

#endif
