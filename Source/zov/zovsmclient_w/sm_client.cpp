/*
 * Talks to the symbol server for the whole process through one client built on first use. Each
 * request is the text "Name arguments", and the reply begins with a status word followed by
 * space-separated fields that the parsers here check. Start must succeed before module notices or
 * queries are sent. NotifyModuleLoad records the server's id for each module base in a map under
 * the lock. The symbol and line queries then look that id up by base, so an unknown base gives
 * NO_INFO without any request being sent.
 */
#include "sm_client.h"

#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "knob.h"
#include "message.h"
#include "util.h"
#include "util_windows.h"

extern "C" NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE process, PVOID base);

namespace LEVEL_ZOVSM {

using namespace LEVEL_BASE;

// Start sends this path to the server only when it is not empty.
KNOB<std::string> KnobSymbolPath(KNOB_MODE_WRITEONCE, "zovtool", "symbol_path", "",
                                 "List of paths separated with semicolons that is searched for symbol and line "
                                 "information");
// A value of -1 keeps the server's own limit. Any other negative value is ignored with a warning.
KNOB<int> KnobDebugInfoMaxSize(KNOB_MODE_WRITEONCE, "supported", "debug_info_max_size", "-1",
                               "Max size of loaded debug info in symbol server (in MB)");

namespace {

// This table is indexed by SM_CLIENT_REQUEST, so its order must match the enum values 0 through 6.
const char* const kRequestNames[] = {"NotifyModuleLoad", "NotifyModuleUnload",   "SetSymbolPath",
                                     "SetDebugInfoSizeLimit", "GetSymbolInfo", "GetLineInfoByAddress",
                                     "UnRegisterClient"};

void Warn(const std::string& text) {
    if (MessageTypeWarning.on()) MessageTypeWarning.Message(text, true, 0, 0);
}

// For example, id 7 becomes "0x7", the form in which ids go back to the server.
std::string Hex32(uint32_t v) { return HexStringFromUint32(v, 0, true); }

// Takes the process's lock for the module map: requests may come from more
// than one thread (image loads and the tool's source-line queries).
class MAP_GUARD {
  public:
    // The lock is taken with the calling thread's id, and the destructor unlocks it, so every
    // return path releases it.
    explicit MAP_GUARD(COMPLEX_LOCK<unsigned int, 1, 0>& lock) : _lock(lock) { _lock.Lock(GetCurrentThreadId()); }
    ~MAP_GUARD() { _lock.Unlock(); }

  private:
    COMPLEX_LOCK<unsigned int, 1, 0>& _lock;
};

SM_CLIENT* g_instance = nullptr;

// The destructor is called by hand because the object lives in static storage that is never freed.
void DestroyInstance() {
    if (g_instance != nullptr) g_instance->~SM_CLIENT();
}

}  // namespace

// For example, "OK 42 0 C:\a b" returns "OK" and leaves "42 0 C:\a b". When the separator is
// absent, the swap leaves text empty.
std::string SplitAtFirstSeparator(std::string& text, const std::string& separator) {
    size_t at = text.find(separator);
    if (at == std::string::npos) {
        std::string head;
        head.swap(text);
        return head;
    }
    std::string head = text.substr(0, at);
    text.erase(0, at + separator.size());
    return head;
}

// Leading blanks are skipped. Anything after the digits, including a trailing blank, fails the
// parse. A lone "0" stays decimal because octal needs at least one more character: "017" gives 15,
// and "0x" fails once nothing follows the prefix.
bool ParseReplyAddress(const std::string& text, uint64_t* value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) return false;
    unsigned base = 10;
    if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (text[i] == '0' && text.size() - i > 1) {
        base = 8;
        i += 1;
    }
    if (i == text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        // This rejects any digit that would carry v past 2^64-1 before the multiply happens.
        if (v > (~uint64_t(0) - d) / base) return false;
        v = v * base + d;
    }
    *value = v;
    return true;
}

bool ParseReplyUint32(const std::string& text, uint32_t* value) {
    uint64_t v = 0;
    // For example, "0x100000000" parses as a 64-bit value but is refused here.
    if (!ParseReplyAddress(text, &v) || v > 0xFFFFFFFFu) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

SM_CLIENT& SM_CLIENT::Instance() {
    // Built in static storage and destroyed at process exit by the runtime's
    // exit list, after the image layer's last request.
    static bool made = false;
    // The storage is sized and aligned for one SM_CLIENT. The made flag ensures placement new runs
    // only once.
    static char storage[sizeof(SM_CLIENT)] __attribute__((aligned(16)));
    if (!made) {
        g_instance = new (storage) SM_CLIENT();
        made = true;
        atexit(&DestroyInstance);
    }
    return *g_instance;
}

SM_CLIENT::SM_CLIENT() : m_started(false), m_localMode(false) {}

SM_CLIENT::~SM_CLIENT() {
    // Stopping here sends UnRegisterClient before the object goes away.
    if (m_started) Stop();
}

uint32_t SM_CLIENT::ModuleId(uint64_t base) {
    MAP_GUARD guard(m_lock);
    auto it = m_moduleIds.find(base);
    return it == m_moduleIds.end() ? 0 : it->second;
}

// Arguments are sent as they are. A path with spaces such as "C:\app\my app.exe" still reaches the
// server whole, because the server splits only at the first space.
bool SM_CLIENT::Request(SM_CLIENT_REQUEST kind, const std::string& arguments, std::string& reply) {
    return LockedRemoteProcedureCall(std::string(kRequestNames[kind]) + " " + arguments, reply);
}

bool SM_CLIENT::Start(bool localMode) {
    if (m_started) return true;
    // Local mode marks the client started without contacting any server. Module notices then
    // return INVALID, and the queries return NO_INFO.
    if (localMode) {
        m_localMode = true;
        m_started = true;
        return true;
    }
    HMODULE vm = GetModuleHandleA("zovvm.dll");
    ZOV_ASSERT_MESSAGE(vm != nullptr, "assertion failed: zovvmHandle != NULL\n");
    if (vm == nullptr) return false;
    FARPROC set = GetProcAddress(vm, "SetIpcClientData");
    ZOV_ASSERT_MESSAGE(set != nullptr, "assertion failed: pSet != NULL\n");
    FARPROC get = GetProcAddress(vm, "GetIpcClientData");
    ZOV_ASSERT_MESSAGE(get != nullptr, "assertion failed: pGet != NULL\n");
    if (set == nullptr || get == nullptr) return false;
    // The data handlers exported by the VM module are registered before Init opens the connection.
    SetSharedDataHandlers(reinterpret_cast<IPC_SET_SHARED_DATA>(set), reinterpret_cast<IPC_GET_SHARED_DATA>(get));
    WOW64_INFO::Instance();
    m_localMode = false;
    m_started = Init(IPC_TYPE_SYMBOL_64);
    if (m_started && !KnobSymbolPath.Value().empty()) {
        std::string scratch;
        // The server's echo of the path is not needed here.
        SetSymbolPath(KnobSymbolPath.Value(), &scratch);
    }
    if (m_started) {
        int32_t v = KnobDebugInfoMaxSize.Value();
        if (v >= 0) {
            uint32_t scratch = 0;
            SetDebugInfoSizeLimit(v, &scratch);
        } else if (v != -1) {
            Warn("Invalid value " + StringFromInt64(v, 0) + " of option -debug_info_max_size is ignored.\n");
        }
    }
    return m_started;
}

bool SM_CLIENT::Stop() {
    if (m_started) {
        // The server is unregistered before the map is cleared, while the client still counts as
        // started.
        UnRegisterClient();
        MAP_GUARD guard(m_lock);
        m_moduleIds.clear();
        m_localMode = false;
        m_started = false;
    }
    return true;
}

IPC_REPLY_STATUS SM_CLIENT::NotifyModuleLoad(const std::string& path, uint64_t base) {
    if (!m_started) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    if (m_localMode) return IPC_REPLY_STATUS_INVALID;
    std::string reply;
    if (!Request(SM_REQUEST_NOTIFY_MODULE_LOAD, path, reply)) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    IPC_REPLY_STATUS status = IpcReplyStatus(SplitAtFirstSeparator(reply, " "));
    if (status != IPC_REPLY_STATUS_OK) return status;
    uint32_t id = 0;
    // An id of 0 counts as malformed because ModuleId uses 0 to mean that no module is known.
    if (!ParseReplyUint32(reply, &id) || id == 0) {
        Warn("Malformed module id in the symbol server's reply for " + path + "\n");
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    }
    uint32_t previous = 0;
    {
        MAP_GUARD guard(m_lock);
        // An insert fails when the base already has an entry. For example, after "OK 0x7" and then
        // "OK 0x8" at the same base, the base maps to 8 and 0x7 is sent as unloaded.
        auto res = m_moduleIds.insert(std::make_pair(base, id));
        if (!res.second) {
            // A module mapped again at the base of one whose unmapping was
            // never seen: the new module is the one there now, and the
            // server lets go of the old one.
            previous = res.first->second;
            res.first->second = id;
        }
    }
    // The old id is released only after the lock is dropped, so the lock is never held during an
    // exchange. A repeat of the same id sends nothing.
    if (previous != 0 && previous != id) {
        std::string ignored;
        Request(SM_REQUEST_NOTIFY_MODULE_UNLOAD, Hex32(previous), ignored);
    }
    return status;
}

IPC_REPLY_STATUS SM_CLIENT::NotifyModuleUnload(uint64_t base) {
    if (!m_started) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    if (m_localMode) return IPC_REPLY_STATUS_INVALID;
    uint32_t id = 0;
    {
        MAP_GUARD guard(m_lock);
        auto it = m_moduleIds.find(base);
        if (it != m_moduleIds.end()) {
            id = it->second;
            // The entry is erased before the request is sent, so the base is forgotten even when
            // the server fails the unload.
            m_moduleIds.erase(it);
        }
    }
    // An unknown base returns without sending anything.
    if (id == 0) return IPC_REPLY_STATUS_INVALID;
    std::string reply;
    if (!Request(SM_REQUEST_NOTIFY_MODULE_UNLOAD, Hex32(id), reply)) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    // The reply here is expected to be the status word alone.
    return IpcReplyStatus(reply);
}

IPC_REPLY_STATUS SM_CLIENT::SetSymbolPath(const std::string& path, std::string* out) {
    std::string reply;
    if (!Request(SM_REQUEST_SET_SYMBOL_PATH, path, reply)) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    IPC_REPLY_STATUS status = IpcReplyStatus(SplitAtFirstSeparator(reply, " "));
    // The rest of the reply is passed out only on success.
    if (status == IPC_REPLY_STATUS_OK && out != nullptr) *out = reply;
    return status;
}

IPC_REPLY_STATUS SM_CLIENT::SetDebugInfoSizeLimit(int32_t mb, uint32_t* out) {
    std::string reply;
    // The limit goes out in hex as an unsigned value. A reply of "OK 100" sets the output to 100.
    if (!Request(SM_REQUEST_SET_DEBUG_INFO_SIZE_LIMIT, Hex32(static_cast<uint32_t>(mb)), reply))
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    IPC_REPLY_STATUS status = IpcReplyStatus(SplitAtFirstSeparator(reply, " "));
    // When out is null, the number in the reply is not checked.
    if (out != nullptr) {
        uint32_t v = 0;
        if (!ParseReplyUint32(reply, &v)) {
            // Only a status word, or a malformed number: the request failed.
            if (status == IPC_REPLY_STATUS_OK) status = IPC_REPLY_STATUS_SERVER_INACTIVE;
        } else {
            *out = v;
        }
    }
    return status;
}

IPC_REPLY_STATUS SM_CLIENT::GetSymbolInfo(uint64_t base, SM_SYMBOL_INFO** out) {
    if (!m_started) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    if (m_localMode) return IPC_REPLY_STATUS_NO_INFO;
    uint32_t id = ModuleId(base);
    // The signed test turns away id 0 and every id of 0x80000000 or above.
    if (static_cast<int32_t>(id) <= 0) return IPC_REPLY_STATUS_NO_INFO;
    // The server maps a view into this process and checks which process
    // the handle names; nothing more.
    HANDLE handle = nullptr;
    // The duplicated handle carries only the access rights needed to map a view into this process
    // and to identify it.
    DuplicateHandleToServer(GetCurrentProcess(), &handle, PROCESS_VM_OPERATION | PROCESS_QUERY_LIMITED_INFORMATION);
    std::string reply;
    if (!Request(SM_REQUEST_GET_SYMBOL_INFO,
                 HexStringFromUint64(reinterpret_cast<uint64_t>(handle), 0) + " " + Hex32(id), reply))
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    IPC_REPLY_STATUS status = IpcReplyStatus(SplitAtFirstSeparator(reply, " "));
    if (status != IPC_REPLY_STATUS_OK) return status;
    uint64_t view = 0;
    if (!ParseReplyAddress(reply, &view) || view == 0) {
        Warn("Malformed view address in the symbol server's reply\n");
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    }
    void* p = reinterpret_cast<void*>(view);
    // Only a view the server mapped here is read, and only inside its size.
    if (MappedViewSize(p) == 0) {
        Warn("The symbol server's reply names no mapped view\n");
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    }
    if (out != nullptr) {
        *out = new (std::nothrow) SM_SYMBOL_INFO(p);
        if (*out == nullptr) NtUnmapViewOfSection(GetCurrentProcess(), p);
    } else {
        // No caller takes the view, so it is unmapped at once.
        NtUnmapViewOfSection(GetCurrentProcess(), p);
    }
    return status;
}

IPC_REPLY_STATUS SM_CLIENT::GetLineInfoByAddress(uint64_t address, uint64_t base, uint32_t* line, uint32_t* number,
                                                 std::string* file) {
    if (!m_started) return IPC_REPLY_STATUS_SERVER_INACTIVE;
    if (m_localMode) return IPC_REPLY_STATUS_NO_INFO;
    uint32_t id = ModuleId(base);
    if (static_cast<int32_t>(id) <= 0) return IPC_REPLY_STATUS_NO_INFO;
    std::string reply;
    // The server receives the offset from the module base together with the module's id.
    if (!Request(SM_REQUEST_GET_LINE_INFO_BY_ADDRESS, HexStringFromUint64(address - base, 0) + " " + Hex32(id),
                 reply))
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    IPC_REPLY_STATUS status = IpcReplyStatus(SplitAtFirstSeparator(reply, " "));
    if (status != IPC_REPLY_STATUS_OK) return status;
    uint32_t l = 0, n = 0;
    std::string lineText = SplitAtFirstSeparator(reply, " ");
    std::string numberText = SplitAtFirstSeparator(reply, " ");
    if (!ParseReplyUint32(lineText, &l) || !ParseReplyUint32(numberText, &n)) {
        Warn("Malformed line information in the symbol server's reply\n");
        return IPC_REPLY_STATUS_SERVER_INACTIVE;
    }
    *line = l;
    *number = n;
    *file = reply;
    return status;
}

}  // namespace LEVEL_ZOVSM
