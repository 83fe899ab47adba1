// The symbol engine loader (dbghelp.dll, loaded at run time) and the cache of
// routine names and source lines of the frames the trie holds.
#include "symbols.h"

#include <cstdio>

// ----------------------------------------------------------- search path

bool editSymbolSearchPath(std::wstring& current, const std::wstring& given, bool isFile) {
    // A file gives its folder plus ";" ("C:\app\x.exe" gives "C:\app;"), and a trailing backslash
    // is dropped from a folder. The path stays unchanged when the element is empty, already
    // present, or would push the path past 1000 characters. Then the first "srv*" element is cut
    // up to its ';'. For example "a;srv*x;b" plus folder "C:\d\" gives "a;;b;C:\d".
    if (given.empty()) return false;
    std::wstring path = given;
    if (isFile) {
        size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos || slash + 1 == path.size()) return false;
        path = path.substr(0, slash) + L";";
    } else if (path.back() == L'\\') {
        path.pop_back();
        if (path.empty()) return false;
    }
    if (current.find(path) != std::wstring::npos) return false;
    if (current.size() + path.size() + 1 > 1000) return false;
    std::wstring result = current;
    if (result.empty() || result.back() != L';') result += L";";
    result += path;
    size_t srv = result.find(L"srv*");
    if (srv != std::wstring::npos) {
        size_t end = result.find(L';', srv);
        result.erase(srv, end == std::wstring::npos ? std::wstring::npos : end - srv);
    }
    current = result;
    return true;
}

// ----------------------------------------------------------- symbol cache

CHNSymbols* CHNSymbols::instance() {
    // Created at the first call and never deleted.
    static CHNSymbols* symbols = new CHNSymbols();
    return symbols;
}

namespace {
void fetchSourceLine(SymbolInfo& info);
}

// Frames with offset 0 lie in no module and are never cached. The line is fetched before the copy,
// so out already holds it.
bool CHNSymbols::lookup(uint32_t offset, uint32_t moduleId, SymbolInfo& out, bool withLine) {
    if (offset == 0) return false;
    auto it = cache.find(SymbolKey{offset, moduleId});
    if (it == cache.end()) return false;
    if (withLine && it->second.lineAddress != 0) fetchSourceLine(it->second);
    out = it->second;
    return true;
}

void CHNSymbols::resolveLines(uint64_t low, uint64_t high) {
    for (auto& kv : cache) {
        uint64_t a = kv.second.lineAddress;
        if (a != 0 && low <= a && a <= high) fetchSourceLine(kv.second);
    }
}

#ifdef HNX_IN_TOOL
#include "module_list.h"
#include "zov_client.h"
#include "zov_image.h"

namespace {
// The address is cleared first, so the engine is asked only once per frame, even when it finds
// nothing. File and line are kept only when both are known.
void fetchSourceLine(SymbolInfo& info) {
    uint64_t address = info.lineAddress;
    info.lineAddress = 0;
    ZOV_LockClient();
    int32_t line = 0;
    const char* file = nullptr;
    ZOV_GetSourceLine(address, &line, &file);
    if (line != 0 && file != nullptr) {
        info.file = file;
        info.line = static_cast<uint32_t>(line);
    }
    ZOV_UnlockClient();
}
}  // namespace

// Only valid routines are cached, once per offset and module. A name that is empty, starts with
// '.' or is "unnamedImageEntryPoint" becomes module!offset in decimal (offset 4096 gives
// "mod.dll!4096") and gets no source line.
void CHNSymbols::resolve(uint64_t address, uint32_t offset, uint32_t moduleId) {
    SymbolKey key{offset, moduleId};
    if (cache.count(key) != 0) return;
    ZOV_LockClient();
    LEVEL_ZOVCLIENT::RTN rtn = RTN_FindByAddress(address);
    if (LEVEL_ZOVCLIENT::RTN_Valid(rtn)) {
        SymbolInfo info;
        info.name = LEVEL_ZOVCLIENT::RTN_Name(rtn);
        info.line = 0;
        if (!info.name.empty() && info.name[0] != '.' && info.name != "unnamedImageEntryPoint") {
            info.lineAddress = address;
        } else {
            CHNModuleList* modules = CHNModuleList::instance();
            info.name = (modules ? modules->getModuleName(moduleId) : std::string("unknown_module")) + "!" +
                        std::to_string(static_cast<unsigned long>(offset));
        }
        info.displacement = static_cast<uint32_t>(address - LEVEL_ZOVCLIENT::RTN_Address(rtn));
        cache[key] = info;
    }
    ZOV_UnlockClient();
}
#else
namespace {
// Outside the tool no line is ever fetched and resolve does nothing, so only store fills the
// cache.
void fetchSourceLine(SymbolInfo& info) { info.lineAddress = 0; }
}  // namespace
void CHNSymbols::resolve(uint64_t, uint32_t, uint32_t) {}
#endif
