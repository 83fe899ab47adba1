// The symbol-manager server. Started by a client with
//   symserver.exe <options> 0x3 <type> <client process handle> <connect id>
//                 <server connect id> "<log file>" <log 0x0|0x1> <console 0x0|0x1>
// it serves the client's private connection, and a generic connection named
// by the server connect id on which further clients register. Modules are
// read with dbghelp.dll; a module's symbol records (exports and functions)
// are written into a section that is mapped into the asking process. The
// server ends when its last client has gone.
#include <windows.h>
#include <winternl.h>
#include <dbghelp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dwarf_lines.h"
#include "ipc_client_windows.h"
#include "ipc_connection_windows.h"
#include "sm_dbginfo.h"

extern "C" {
NTSTATUS NTAPI NtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zero_bits, SIZE_T commit,
                                  PLARGE_INTEGER offset, PSIZE_T size, int inherit, ULONG type, ULONG protect);
}

using LEVEL_BASE::IPC_DUPLEX_CONNECTION;
using LEVEL_ZOVSM::SM_SYMBOL_RECORD;

namespace {

// The dbghelp session: one pseudo process for every module of every client.
HANDLE const kSession = reinterpret_cast<HANDLE>(0x5a17);
const DWORD64 kFirstBase = 0x10000000;
// How long the server waits for a peer to take a reply.
const int32_t kReplyTimeoutMs = 10000;

CRITICAL_SECTION g_lock;
HANDLE g_shutdown = nullptr;  // set when the last client has gone
FILE* g_log = nullptr;

void Log(const std::string& text) {
    if (g_log == nullptr) return;
    EnterCriticalSection(&g_lock);
    fprintf(g_log, "[%lu %lu] %s\n", GetCurrentProcessId(), GetTickCount(), text.c_str());
    fflush(g_log);
    LeaveCriticalSection(&g_lock);
}

std::string Hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

bool ParseHex(const std::string& text, uint64_t* value) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() > 2 + 16) return false;
    uint64_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// --- modules

struct MODULE {
    std::string path;
    uint32_t references = 0;
    bool loaded = false;      // tried with dbghelp
    DWORD64 base = 0;         // 0 when dbghelp could not load it
    DWORD imageSize = 0;
    bool linesHidden = false;  // dbghelp has it from a copy without its line tables
    bool fullLoaded = false;   // tried: the file as it is, for dbghelp's lines
    DWORD64 fullBase = 0;
    std::vector<uint8_t> records;  // laid out once, on the first request
    bool recordsMade = false;
    bool linesLoaded = false;
    symserver::DWARF_LINES lines;  // the file's own line tables, when it has them
};

std::map<uint32_t, MODULE> g_modules;
std::map<std::string, uint32_t> g_moduleByPath;
uint32_t g_nextId = 1;
DWORD64 g_nextBase = kFirstBase;
uint32_t g_sizeLimitMb = 0xFFFFFFFFu;
bool g_dbghelpReady = false;

void EnsureDbghelp() {
    if (g_dbghelpReady) return;
    SymSetOptions(SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    g_dbghelpReady = SymInitialize(kSession, nullptr, FALSE) != FALSE;
}

uint64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    std::wstring wide = symserver::WidePath(path);
    if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Loads a file into the session at the next free base, from the open file
// when one is given (under the module's own name); 0 when dbghelp cannot.
DWORD64 LoadIntoSession(HANDLE file, const std::wstring& wide, DWORD* size, DWORD* symbolType) {
    DWORD64 base = wide.empty() ? 0 : SymLoadModuleExW(kSession, file, wide.c_str(), nullptr, g_nextBase, 0, nullptr, 0);
    if (base == 0) return 0;
    IMAGEHLP_MODULE64 info;
    memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    *size = 0x100000;
    if (SymGetModuleInfo64(kSession, base, &info) && info.ImageSize != 0) *size = info.ImageSize;
    *symbolType = info.SymType;
    g_nextBase = (base + *size + 0x20000) & ~DWORD64(0xFFFF);
    return base;
}

// Loads the module into the session, once; false when it has no symbols.
bool LoadModule(MODULE& m) {
    if (!m.loaded) {
        m.loaded = true;
        EnsureDbghelp();
        if (!g_dbghelpReady) return false;
        if (g_sizeLimitMb != 0xFFFFFFFFu && FileSize(m.path) > (uint64_t(g_sizeLimitMb) << 20)) {
            Log("debug info of " + m.path + " over the size limit");
            return false;
        }
        // The wide form: the client names modules in UTF-8, which the ANSI
        // form would read in the code page and not find.
        std::wstring wide = symserver::WidePath(m.path);
        DWORD size = 0, symbolType = 0;
        DWORD64 base = 0;
        // The functions come from a copy whose debug information holds
        // little more than what names them: no line tables (lines are read
        // by this server itself, LineOf), no types, no variables. dbghelp
        // maps the file as it loads it, and the name stays the module's.
        if (HANDLE copy = symserver::CopyForFunctionList(m.path)) {
            base = LoadIntoSession(copy, wide, &size, &symbolType);
            CloseHandle(copy);
            m.linesHidden = base != 0;
        }
        if (base == 0) base = LoadIntoSession(nullptr, wide, &size, &symbolType);
        if (base == 0) {
            Log("cannot load " + m.path + ", error " + std::to_string(GetLastError()));
            return false;
        }
        m.base = base;
        m.imageSize = size;
        Log("loaded " + m.path + " symbol type " + std::to_string(symbolType) +
            (m.linesHidden ? ", its line tables read here" : ""));
    }
    return m.base != 0;
}

bool IsSystemModule(const std::string& path) {
    wchar_t windows[MAX_PATH];
    UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    char utf8[MAX_PATH * 3];
    int length = WideCharToMultiByte(CP_UTF8, 0, windows, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
    if (length <= 0) return false;
    std::string folder = Lower(std::string(utf8, static_cast<size_t>(length))) + "\\";
    return Lower(path).compare(0, folder.size(), folder) == 0;
}

struct COLLECTED {
    uint32_t offset;
    uint16_t kind;
    std::string name;
    bool operator<(const COLLECTED& o) const { return offset != o.offset ? offset < o.offset : name < o.name; }
};

BOOL CALLBACK CollectSymbol(PSYMBOL_INFO s, ULONG, PVOID context) {
    auto* c = static_cast<std::pair<MODULE*, std::set<COLLECTED>*>*>(context);
    MODULE& m = *c->first;
    if (s->Address <= m.base || s->Address - m.base >= m.imageSize || s->NameLen == 0) return TRUE;
    uint16_t kind;
    if (s->Tag == 5 /* SymTagFunction */) {
        kind = LEVEL_ZOVSM::SM_SYMBOL_KIND_FUNCTION;
    } else if (s->Tag == 10 /* SymTagPublicSymbol */ || (s->Flags & SYMFLAG_EXPORT) != 0) {
        kind = LEVEL_ZOVSM::SM_SYMBOL_KIND_EXPORT;
    } else {
        return TRUE;
    }
    c->second->insert(COLLECTED{static_cast<uint32_t>(s->Address - m.base), kind, std::string(s->Name, strnlen(s->Name, s->NameLen))});
    return TRUE;
}

void MakeRecords(MODULE& m) {
    if (m.recordsMade) return;
    m.recordsMade = true;
    std::set<COLLECTED> symbols;
    // The system's modules give their exports only: reading all their debug
    // information would cost each process a good part of a second, and the
    // routines a checker looks up there are exported. Other modules give
    // every function the engine knows.
    if (!IsSystemModule(m.path) && LoadModule(m)) {
        std::pair<MODULE*, std::set<COLLECTED>*> context(&m, &symbols);
        SymEnumSymbols(kSession, m.base, "*", &CollectSymbol, &context);
    }
    // Every named export, whatever the engine made of the module.
    for (const symserver::PE_EXPORT& e : symserver::ReadPeExports(m.path))
        symbols.insert(COLLECTED{e.rva, static_cast<uint16_t>(LEVEL_ZOVSM::SM_SYMBOL_KIND_EXPORT), e.name});
    // Functions that only the COFF symbol table names (code built without
    // debug information the engine reads), at addresses nothing names yet.
    if (!IsSystemModule(m.path)) {
        std::set<uint32_t> named;
        for (const COLLECTED& c : symbols) named.insert(c.offset);
        for (const symserver::PE_EXPORT& f : symserver::ReadCoffFunctions(m.path)) {
            if (named.insert(f.rva).second)
                symbols.insert(COLLECTED{f.rva, static_cast<uint16_t>(LEVEL_ZOVSM::SM_SYMBOL_KIND_FUNCTION), f.name});
        }
    }
    // A function and a public symbol at one address with one name: keep the
    // function.
    std::vector<COLLECTED> list(symbols.begin(), symbols.end());
    std::vector<uint8_t>& out = m.records;
    for (size_t i = 0; i < list.size(); ++i) {
        const COLLECTED& c = list[i];
        bool shadowed = false;
        for (size_t j = i + 1; j < list.size() && list[j].offset == c.offset; ++j)
            if (list[j].name == c.name && c.kind != list[j].kind && c.kind == LEVEL_ZOVSM::SM_SYMBOL_KIND_EXPORT) shadowed = true;
        for (size_t j = i; j-- > 0 && list[j].offset == c.offset;)
            if (list[j].name == c.name && c.kind != list[j].kind && c.kind == LEVEL_ZOVSM::SM_SYMBOL_KIND_EXPORT) shadowed = true;
        if (shadowed) continue;
        size_t at = out.size();
        out.resize(at + LEVEL_ZOVSM::SmSymbolRecordSize(c.name.size()), 0);
        SM_SYMBOL_RECORD* r = reinterpret_cast<SM_SYMBOL_RECORD*>(&out[at]);
        r->address = c.offset;
        r->flags = 0;
        r->kind = c.kind;
        memcpy(r->name, c.name.c_str(), c.name.size() + 1);
    }
    out.resize(out.size() + 8, 0);  // the end record
    Log("records of " + m.path + ": " + std::to_string(list.size()));
}

// The file and line of an address: from the module's DWARF line tables,
// read as the binutils read them, else from dbghelp (which then reads the
// module's debug information in full, so it is asked only when the tables
// have no answer).
std::string LineOf(MODULE& m, uint64_t offset) {
    if (!m.linesLoaded) {
        m.linesLoaded = true;
        if (g_sizeLimitMb == 0xFFFFFFFFu || FileSize(m.path) <= (uint64_t(g_sizeLimitMb) << 20)) m.lines.Load(m.path);
    }
    std::string file;
    uint32_t number = 0;
    if (m.lines.Lookup(offset, &file, &number))
        return "OK " + std::to_string(number) + " 0 " + symserver::WindowsPath(file);
    DWORD64 base = m.base;
    if (m.linesHidden) {
        // The copy has no line tables: dbghelp reads the file itself, once.
        if (!m.fullLoaded) {
            m.fullLoaded = true;
            DWORD size = 0, symbolType = 0;
            m.fullBase = LoadIntoSession(nullptr, symserver::WidePath(m.path), &size, &symbolType);
        }
        base = m.fullBase;
        if (base == 0) return "NO_INFO";
    }
    IMAGEHLP_LINE64 line;
    memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD displacement = 0;
    if (!SymGetLineFromAddr64(kSession, base + offset, &displacement, &line) || line.FileName == nullptr ||
        line.LineNumber == 0)
        return "NO_INFO";
    return "OK " + std::to_string(line.LineNumber) + " " + std::to_string(displacement) + " " + line.FileName;
}

// --- requests

struct CLIENT {
    std::unique_ptr<IPC_DUPLEX_CONNECTION> connection;
    HANDLE process = nullptr;             // the client's process, SYNCHRONIZE | READ_CONTROL
    std::map<uint32_t, uint32_t> modules;  // id -> notices from this client
    std::string name;
    DWORD pid = 0;  // the process named by the client's first GetSymbolInfo
};

int g_clients = 0;

void ReleaseModule(uint32_t id) {
    auto it = g_modules.find(id);
    if (it == g_modules.end()) return;
    if (--it->second.references != 0) return;
    Log("dropped " + it->second.path + " (" + Hex32(id) + ")");
    if (it->second.base != 0) SymUnloadModule64(kSession, it->second.base);
    if (it->second.fullBase != 0) SymUnloadModule64(kSession, it->second.fullBase);
    g_moduleByPath.erase(Lower(it->second.path));
    g_modules.erase(it);
}

// Maps the module's records into the client; NO_INFO when that fails, so
// that the client reads the module's exports itself.
std::string MapRecordsInto(const MODULE& m, HANDLE process) {
    const std::vector<uint8_t>& data = m.records;
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(data.size()), nullptr);
    if (section == nullptr) return "NO_INFO";
    void* local = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, data.size());
    if (local == nullptr) {
        CloseHandle(section);
        return "NO_INFO";
    }
    memcpy(local, data.data(), data.size());
    UnmapViewOfFile(local);
    PVOID remote = nullptr;
    SIZE_T size = 0;
    NTSTATUS status = NtMapViewOfSection(section, process, &remote, 0, 0, nullptr, &size, 2 /* ViewUnmap */, 0,
                                         PAGE_READONLY);
    CloseHandle(section);
    if (status < 0 || remote == nullptr) {
        Log("cannot map records into the client, status " + Hex32(static_cast<uint32_t>(status)));
        return "NO_INFO";
    }
    char text[40];
    snprintf(text, sizeof text, "OK 0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(remote)));
    return text;
}

std::string Handle(CLIENT& client, const std::string& request) {
    std::string rest = request;
    size_t blank = rest.find(' ');
    std::string name = rest.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
    if (name == "Ping") return "";
    if (name == "UnRegisterClient") return "";
    if (name == "NotifyModuleLoad") {
        if (rest.empty()) return "ERR";
        std::string key = Lower(rest);
        uint32_t id;
        auto it = g_moduleByPath.find(key);
        if (it != g_moduleByPath.end()) {
            id = it->second;
        } else {
            id = g_nextId++;
            g_moduleByPath[key] = id;
            g_modules[id].path = rest;
        }
        ++g_modules[id].references;
        ++client.modules[id];
        Log(client.name + " load " + rest + " as " + Hex32(id));
        return "OK " + Hex32(id);
    }
    if (name == "NotifyModuleUnload") {
        uint64_t id = 0;
        if (!ParseHex(rest, &id)) return "ERR";
        auto c = client.modules.find(static_cast<uint32_t>(id));
        if (c == client.modules.end()) return "NO_INFO";
        if (--c->second == 0) client.modules.erase(c);
        Log(client.name + " unload " + Hex32(static_cast<uint32_t>(id)));
        ReleaseModule(static_cast<uint32_t>(id));
        return "OK";
    }
    if (name == "SetSymbolPath") {
        EnsureDbghelp();
        if (!g_dbghelpReady || !SymSetSearchPath(kSession, rest.c_str())) return "ERR";
        return "OK " + rest;
    }
    if (name == "SetDebugInfoSizeLimit") {
        uint64_t mb = 0;
        if (!ParseHex(rest, &mb) || mb > 0xFFFFFFFFu) return "ERR";
        g_sizeLimitMb = static_cast<uint32_t>(mb);
        return "OK " + Hex32(g_sizeLimitMb);
    }
    std::string first = rest.substr(0, rest.find(' '));
    std::string second = rest.find(' ') == std::string::npos ? std::string() : rest.substr(rest.find(' ') + 1);
    if (name == "GetSymbolInfo") {
        uint64_t handle = 0, id = 0;
        if (!ParseHex(first, &handle) || !ParseHex(second, &id)) return "ERR";
        HANDLE process = reinterpret_cast<HANDLE>(handle);
        // The value comes from the client: only a handle to a process other
        // than this one, and always the same process, is used and closed.
        DWORD pid = GetProcessId(process);
        if (pid == 0 || pid == GetCurrentProcessId() || (client.pid != 0 && pid != client.pid)) return "ERR";
        client.pid = pid;
        std::string reply;
        auto it = g_modules.find(static_cast<uint32_t>(id));
        if (it == g_modules.end() || client.modules.count(static_cast<uint32_t>(id)) == 0) {
            reply = "NO_INFO";
        } else {
            MakeRecords(it->second);
            reply = MapRecordsInto(it->second, process);
        }
        // The handle was put into this process for this one request.
        if (process != nullptr) CloseHandle(process);
        return reply;
    }
    if (name == "GetLineInfoByAddress") {
        uint64_t offset = 0, id = 0;
        if (!ParseHex(first, &offset) || !ParseHex(second, &id)) return "ERR";
        auto it = g_modules.find(static_cast<uint32_t>(id));
        if (it == g_modules.end() || client.modules.count(static_cast<uint32_t>(id)) == 0) return "NO_INFO";
        if (!LoadModule(it->second) || offset >= it->second.imageSize) return "NO_INFO";
        return LineOf(it->second, offset);
    }
    return "ERR";
}

// Ends a client: its modules are released. The last one ends the server.
void DropClient(CLIENT* client) {
    EnterCriticalSection(&g_lock);
    for (auto& m : client->modules)
        for (uint32_t i = 0; i < m.second; ++i) ReleaseModule(m.first);
    client->modules.clear();
    Log(client->name + " gone");
    if (--g_clients == 0) SetEvent(g_shutdown);
    LeaveCriticalSection(&g_lock);
}

DWORD WINAPI ServeClient(LPVOID parameter) {
    std::unique_ptr<CLIENT> client(static_cast<CLIENT*>(parameter));
    IPC_DUPLEX_CONNECTION& c = *client->connection;
    for (;;) {
        void* buffer = nullptr;
        uint32_t size = 0;
        int r = c.GetMessageA(&buffer, &size);
        if (r != LEVEL_BASE::IPC_WAIT_OK) {
            Log(client->name + " connection ended, " + std::to_string(r));
            break;
        }
        const char* text = static_cast<const char*>(buffer);
        std::string reply;
        std::string request;
        if (strnlen(text, size) + 1 != size) {
            reply = "ERR";
        } else {
            request.assign(text, size - 1);
            EnterCriticalSection(&g_lock);
            reply = Handle(*client, request);
            LeaveCriticalSection(&g_lock);
        }
        free(buffer);
        if (c.SendMessageA(reply.c_str(), static_cast<uint32_t>(reply.size() + 1)) != LEVEL_BASE::IPC_WAIT_OK) break;
        if (request == "UnRegisterClient") break;
    }
    c.Close();
    if (client->process != nullptr) CloseHandle(client->process);
    DropClient(client.get());
    return 0;
}

bool StartClient(HANDLE process, const std::string& connectId, int openMode) {
    CLIENT* client = new CLIENT;
    client->connection.reset(new IPC_DUPLEX_CONNECTION);
    client->connection->SetShutdownEvent(g_shutdown);
    client->process = process;
    client->name = "client " + connectId;
    // No time limit: a request may come at any time, and every wait ends
    // when the client's process does or the server's end.
    if (!client->connection->Init(connectId, false, -1, process, nullptr, openMode)) {
        Log("cannot open the connection " + connectId);
        delete client;
        return false;
    }
    ++g_clients;
    HANDLE thread = CreateThread(nullptr, 0, &ServeClient, client, 0, nullptr);
    if (thread == nullptr) {
        --g_clients;
        delete client;
        return false;
    }
    CloseHandle(thread);
    return true;
}

// Registrations of further clients on the generic connection.
DWORD WINAPI ServeRegistrations(LPVOID parameter) {
    const std::string serverConnectId = *static_cast<std::string*>(parameter);
    SECURITY_ATTRIBUTES* sa = LEVEL_BASE::CreateCurrentUserSecurityAttributes();
    IPC_DUPLEX_CONNECTION generic;
    generic.SetShutdownEvent(g_shutdown);
    while (WaitForSingleObject(g_shutdown, 0) == WAIT_TIMEOUT) {
        if (!generic.IsInitialized() && !generic.Init(serverConnectId, false, -1, nullptr, sa, 2)) {
            Sleep(100);
            continue;
        }
        void* buffer = nullptr;
        uint32_t size = 0;
        if (generic.GetMessageA(&buffer, &size) != LEVEL_BASE::IPC_WAIT_OK) continue;
        const char* text = static_cast<const char*>(buffer);
        std::string request = strnlen(text, size) + 1 == size ? std::string(text, size - 1) : std::string();
        free(buffer);
        // RegisterClient 0x3 <type> <handle> <connect id>
        std::vector<std::string> f;
        for (size_t at = 0; at <= request.size();) {
            size_t next = request.find(' ', at);
            if (next == std::string::npos) next = request.size();
            f.push_back(request.substr(at, next - at));
            at = next + 1;
        }
        std::string reply = "ERR";
        uint64_t handle = 0;
        EnterCriticalSection(&g_lock);
        bool open = WaitForSingleObject(g_shutdown, 0) == WAIT_TIMEOUT;
        if (open && f.size() == 5 && f[0] == "RegisterClient" && f[2] == "IPC_TYPE_SYMBOL_64" && ParseHex(f[3], &handle) &&
            !f[4].empty() && StartClient(reinterpret_cast<HANDLE>(handle), f[4], 2)) {
            reply = "";
        }
        LeaveCriticalSection(&g_lock);
        Log("registration " + request + (reply.empty() ? ": accepted" : ": refused"));
        // A client that is not accepted keeps its handle out of this process.
        if (!reply.empty() && handle != 0 && f.size() == 5) CloseHandle(reinterpret_cast<HANDLE>(handle));
        // A reply's wait has a limit: a client that dies mid-registration
        // does not hold the server.
        generic.Close();
        if (generic.Init(serverConnectId, false, kReplyTimeoutMs, nullptr, sa, 2)) {
            generic.SendMessageA(reply.c_str(), static_cast<uint32_t>(reply.size() + 1));
        }
        generic.Close();
    }
    LEVEL_BASE::FreeCurrentUserSecurityAttributes(sa);
    return 0;
}

std::string Narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

// The VM library publishes the running server of a bitness in a named
// mapping {magic, process id, connect id} (zovvm's vm_exports.cpp); a server
// that ends takes its own entry down, so that no client looks for it.
void Unpublish() {
    const uint32_t kMagic = 0x5a0c5e77;
    HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "Local\\ZOV_IpcServer_1");
    if (m == nullptr) return;
    uint32_t* p = static_cast<uint32_t*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 8));
    if (p != nullptr) {
        if (p[0] == kMagic && p[1] == GetCurrentProcessId()) p[0] = 0;
        UnmapViewOfFile(p);
    }
    CloseHandle(m);
}

}  // namespace

// The C runtime's splitter of the wide command line.
struct StartupInfo {
    int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                                      StartupInfo* startup);

int main() {
    // The wide arguments from the C runtime: the shell's splitter would load
    // the shell and the window system into the server at every start.
    int argc = 0;
    wchar_t** wargv = nullptr;
    wchar_t** wenv = nullptr;
    StartupInfo startup = {0};
    std::vector<std::string> args;
    if (__wgetmainargs(&argc, &wargv, &wenv, 0, &startup) >= 0 && wargv != nullptr)
        for (int i = 0; i < argc; ++i) args.push_back(Narrow(wargv[i]));
    // program, options, 0x3, type, handle, connect id, server connect id, log, log flag, console flag
    uint64_t handle = 0;
    if (args.size() != 10 || args[2] != "0x3" || args[3] != "IPC_TYPE_SYMBOL_64" || !ParseHex(args[4], &handle) ||
        args[5].empty() || args[6].empty()) {
        fprintf(stderr, "symserver: started with an unexpected command line\n");
        return 2;
    }
    InitializeCriticalSection(&g_lock);
    g_shutdown = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (args[8] == "0x1") g_log = fopen(args[7].c_str(), "a");
    Log("server for " + args[5] + " started");
    EnterCriticalSection(&g_lock);
    bool first = StartClient(reinterpret_cast<HANDLE>(handle), args[5], 2);
    LeaveCriticalSection(&g_lock);
    if (!first) return 1;
    std::string serverConnectId = args[6];
    HANDLE registrations = CreateThread(nullptr, 0, &ServeRegistrations, &serverConnectId, 0, nullptr);
    WaitForSingleObject(g_shutdown, INFINITE);
    Unpublish();
    if (registrations != nullptr) {
        WaitForSingleObject(registrations, 5000);
        CloseHandle(registrations);
    }
    Log("server ends");
    if (g_log != nullptr) fclose(g_log);
    EnterCriticalSection(&g_lock);
    if (g_dbghelpReady) SymCleanup(kSession);
    LeaveCriticalSection(&g_lock);
    return 0;
}
