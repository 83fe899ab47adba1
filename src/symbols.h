// The symbol engine loader and the tool's cache of frame symbols.
#ifndef HNX_SYMBOLS_H
#define HNX_SYMBOLS_H

#include <cstdint>
#include <map>
#include <string>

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
    bool isLoaded() const { return loaded; }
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
    CHNDbgHelp();
    void initialize();
};
#endif

// The search-path edit of addSearchPath on a plain string (portable, for
// tests): the current path plus the element, "srv*" element removed.
// False when nothing is to change.
bool editSymbolSearchPath(std::wstring& current, const std::wstring& path, bool isFile);

#endif
