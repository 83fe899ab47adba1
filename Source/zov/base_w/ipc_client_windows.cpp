/*
 * Connects this process to a helper server process over IPC, reusing a server already recorded in
 * shared init data or launching a new one. Each IPC_TYPE maps to one of two shared records, read
 * through replaceable handlers before Init and written back after it succeeds, so later clients
 * find the same server. Joining a running server registers under a per-server named mutex over a
 * generic connection, then opens a private connection and sends a Ping. Requests go as
 * NUL-terminated text, and each reply must be exactly one NUL-terminated string. The init data
 * shares its server handle through a reference-counted holder, and a thread lock guards the
 * connected state for the locked calls.
 */
#include "ipc_client_windows.h"

#include <winternl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "knob.h"
#include "os_services.h"
#include "util.h"
#include "util_windows.h"

extern "C" {
// Used by DuplicateHandleToServer, which passes its option bits by number.
NTSTATUS NTAPI NtDuplicateObject(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target,
                                 ACCESS_MASK access, ULONG attributes, ULONG options);
}

namespace LEVEL_BASE {

MESSAGE_TYPE MessageTypeLogIpcClient("log_ipc_client", "", false, false, false, false, MESSAGE_DESTINATION_LOGFILE,
                                     "zov log: Windows");

// Write-once knobs that default to off; CreateServer passes their values to the server as 0x0 or
// 0x1, and the console knob also decides whether the server gets a window.
KNOB<bool> KnobLogServer(KNOB_MODE_WRITEONCE, "supported:message", "log_server", "0", "log server messages");
KNOB<bool> KnobConsoleServer(KNOB_MODE_WRITEONCE, "supported:message", "console_server", "0",
                             "console server messages");

namespace {

// Indexed by IPC_TYPE, 0 through 7; IpcTypeName and Init both reject other values before indexing.
const char* const kTypeNames[] = {"IPC_TYPE_INJECTION_TO_64", "IPC_TYPE_INJECTION_TO_32", "IPC_TYPE_SYMBOL_32",
                                  "IPC_TYPE_SYMBOL_64",       "IPC_TYPE_DEBUGGER_32",     "IPC_TYPE_DEBUGGER_64",
                                  "IPC_TYPE_VIRTUAL_32",      "IPC_TYPE_VIRTUAL_64"};
// Each type name ending in _64 maps to shared record 1 and each ending in _32 to record 0; for
// example IPC_TYPE_SYMBOL_32 (2) uses record 0.
const int kTypeSlot[] = {1, 0, 0, 1, 0, 1, 0, 1};

// Wait for the registration mutex, for a running server's registration
// answer, and for a private connection's replies.
const int32_t kRegistrationTimeoutMs = 10000;
// 180000 ms is three minutes.
const int32_t kPrivateTimeoutMs = 180000;

void Warn(const std::string& text) {
    if (MessageTypeWarning.on()) MessageTypeWarning.Message(text, true, 0, 0);
}

void Log(const std::string& text) {
    if (MessageTypeLogIpcClient.on()) MessageTypeLogIpcClient.Message("IPC_CLIENT:  " + text, true, 0, 0);
}

// For example Hex32(500) gives "0x1f4"; Hex64 always has at least nine digits, so 0x1a4 gives
// "0x0000001a4".
std::string Hex32(uint32_t v) { return HexStringFromUint32(v, 0, true); }
std::string Hex64(uint64_t v) { return HexStringFromUint64(v, 0); }
std::string HandleText(HANDLE h) { return Hex64(reinterpret_cast<uint64_t>(h)); }

// The library's own shared records and handlers.
IPC_CLIENT_INIT_DATA* SharedRecords() {
    // Built at the first call, one record for each of the two slots.
    static IPC_CLIENT_INIT_DATA records[2];
    return records;
}
void OwnSet(int slot, const IPC_CLIENT_INIT_DATA* data) {
    // A slot outside 0 and 1 or a null pointer is ignored; the assignment copies the texts and
    // shares the server-handle holder, raising its count.
    if (slot < 0 || slot > 1 || data == nullptr) return;
    SharedRecords()[slot] = *data;
}
void OwnGet(int slot, IPC_CLIENT_INIT_DATA* data) {
    if (slot < 0 || slot > 1 || data == nullptr) return;
    *data = SharedRecords()[slot];
}
// The defaults use this library's own records; SetSharedDataHandlers can replace both.
IPC_SET_SHARED_DATA g_set = &OwnSet;
IPC_GET_SHARED_DATA g_get = &OwnGet;

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // Two passes: the first call returns the needed length, and the second fills the string sized
    // to it.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &w[0], n);
    return w;
}

std::string InitDataLines(const IPC_CLIENT_INIT_DATA& d) {
    return "                  serverPathName = " + d.serverPathName + "\n" +
           "                  serverCommandLine = " + d.serverCommandLine + "\n" +
           "                  serverConnectId = " + d.serverConnectId + "\n" +
           "                  serverHandle = " + HandleText(d.ServerHandle()) + "\n";
}

}  // namespace

std::string IpcTypeName(IPC_TYPE type) {
    // Out-of-range values get a fixed name instead of indexing past kTypeNames.
    if (type < 0 || type > 7) return "IPC_TYPE_INVALID";
    return kTypeNames[type];
}

IPC_REPLY_STATUS IpcReplyStatus(const std::string& word) {
    // Exact, case-sensitive matches only; any other word, the empty one included, gives
    // IPC_REPLY_STATUS_INVALID.
    if (word == "OK") return IPC_REPLY_STATUS_OK;
    if (word == "SERVER_INACTIVE") return IPC_REPLY_STATUS_SERVER_INACTIVE;
    if (word == "ERR") return IPC_REPLY_STATUS_ERR;
    if (word == "NO_INFO") return IPC_REPLY_STATUS_NO_INFO;
    if (word == "TIMEOUT") return IPC_REPLY_STATUS_TIMEOUT;
    return IPC_REPLY_STATUS_INVALID;
}

// --- IPC_CLIENT_INIT_DATA

SHARED_HANDLE_HOLDER* IPC_CLIENT_INIT_DATA::NewHolder(HANDLE handle, bool owned) {
    // A fresh holder starts with one reference, the caller's.
    SHARED_HANDLE_HOLDER* h = new SHARED_HANDLE_HOLDER;
    h->record = new SHARED_HANDLE{handle, owned};
    h->count = 1;
    return h;
}

void IPC_CLIENT_INIT_DATA::Release(SHARED_HANDLE_HOLDER* holder) {
    // The handle is closed only by the last reference, and only when it is owned and not null.
    if (holder == nullptr || --holder->count != 0) return;
    if (holder->record->owned && holder->record->handle != nullptr) CloseNativeHandle(holder->record->handle);
    delete holder->record;
    delete holder;
}

// Starts with a null, owned handle, so every object has a holder and the copy and release code
// never meets a null holder.
IPC_CLIENT_INIT_DATA::IPC_CLIENT_INIT_DATA()
    : serverCommandLine("----"), serverHandle(NewHolder(nullptr, true)) {}

IPC_CLIENT_INIT_DATA::IPC_CLIENT_INIT_DATA(const std::string& path, const std::string& commandLine,
                                           const std::string& connectId, HANDLE handle, bool owned)
    : serverPathName(path),
      serverCommandLine(commandLine),
      serverConnectId(connectId),
      serverHandle(NewHolder(handle, owned)) {}

IPC_CLIENT_INIT_DATA::IPC_CLIENT_INIT_DATA(const IPC_CLIENT_INIT_DATA& o)
    : serverPathName(o.serverPathName),
      serverCommandLine(o.serverCommandLine),
      serverConnectId(o.serverConnectId),
      serverHandle(o.serverHandle) {
    // Copies share the holder; the handle stays open until the last copy is released.
    ++serverHandle->count;
}

IPC_CLIENT_INIT_DATA& IPC_CLIENT_INIT_DATA::operator=(const IPC_CLIENT_INIT_DATA& o) {
    if (this == &o) return *this;
    serverPathName = o.serverPathName;
    serverCommandLine = o.serverCommandLine;
    serverConnectId = o.serverConnectId;
    // The source count goes up before the old holder is released, so assigning from an object that
    // already shares the holder never drops its count to zero in between.
    ++o.serverHandle->count;
    SHARED_HANDLE_HOLDER* old = serverHandle;
    serverHandle = o.serverHandle;
    Release(old);
    return *this;
}

IPC_CLIENT_INIT_DATA::~IPC_CLIENT_INIT_DATA() { Release(serverHandle); }

void IPC_CLIENT_INIT_DATA::ResetServerHandle(HANDLE handle, bool owned) {
    SHARED_HANDLE_HOLDER* old = serverHandle;
    // A new holder, not a change to the shared record, so other copies keep the old handle and
    // only this object sees the new one.
    serverHandle = NewHolder(handle, owned);
    Release(old);
}

// --- security attributes for the current user

SECURITY_ATTRIBUTES* CreateCurrentUserSecurityAttributes() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD needed = 0;
    // The first call, without a buffer, only reports the needed size in needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<uint8_t> userBuffer(needed ? needed : 1);
    bool ok = needed != 0 && GetTokenInformation(token, TokenUser, userBuffer.data(), needed, &needed);
    CloseHandle(token);
    if (!ok) return nullptr;
    PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer.data())->User.Sid;
    if (!IsValidSid(user)) return nullptr;
    // The access list holds one allow entry giving GENERIC_ALL to the token's user, so objects
    // made with these attributes are open to that user only.
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
    // One block: attributes, descriptor, then the access list.
    size_t total = sizeof(SECURITY_ATTRIBUTES) + sizeof(SECURITY_DESCRIPTOR) + aclSize + 16;
    // Attributes, descriptor and access list share one zeroed block, so
    // FreeCurrentUserSecurityAttributes releases everything with one free; the 16 spare bytes
    // cover rounding the list up to 8 bytes.
    uint8_t* block = static_cast<uint8_t*>(calloc(1, total));
    if (block == nullptr) return nullptr;
    SECURITY_ATTRIBUTES* sa = reinterpret_cast<SECURITY_ATTRIBUTES*>(block);
    SECURITY_DESCRIPTOR* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(block + sizeof(SECURITY_ATTRIBUTES));
    uintptr_t aclAt = reinterpret_cast<uintptr_t>(sd + 1);
    aclAt = (aclAt + 7) & ~uintptr_t(7);
    PACL acl = reinterpret_cast<PACL>(aclAt);
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
        !InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE)) {
        free(block);
        return nullptr;
    }
    sa->nLength = sizeof(SECURITY_ATTRIBUTES);
    sa->lpSecurityDescriptor = sd;
    sa->bInheritHandle = FALSE;
    return sa;
}

// Also takes null, which callers pass when building the attributes failed.
void FreeCurrentUserSecurityAttributes(SECURITY_ATTRIBUTES* attributes) { free(attributes); }

// --- IPC_CLIENT

IPC_CLIENT::IPC_CLIENT() : m_ipcType(-1), m_connected(false), m_shutdownEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    // A manual-reset event, created unsignalled; Shutdown signals it, and every connection this
    // client opens is handed the same event.
    m_connection.SetShutdownEvent(m_shutdownEvent);
}

IPC_CLIENT::~IPC_CLIENT() {
    // Unregisters while the private connection is still open, then closes the connection, then
    // closes the event the connection was using.
    UnRegisterClient();
    m_connection.Close();
    if (m_shutdownEvent != nullptr) CloseNativeHandle(m_shutdownEvent);
}

void IPC_CLIENT::SetSharedDataHandlers(IPC_SET_SHARED_DATA set, IPC_GET_SHARED_DATA get) {
    g_set = set;
    g_get = get;
}

// The owner is recorded by thread id, and UnRegisterClient uses the same id with Try.
void IPC_CLIENT::Lock() { m_lock.Lock(GetCurrentThreadId()); }
void IPC_CLIENT::Unlock() { m_lock.Unlock(); }

void IPC_CLIENT::Shutdown() {
    if (m_shutdownEvent != nullptr) SetEvent(m_shutdownEvent);
}

std::string IPC_CLIENT::MakeConnectId() {
    // Process id, thread id and time-stamp counter, such as "0x1f4_0x9c_0x012345678"; the counter
    // makes ids differ between calls.
    return Hex32(GetPid()) + "_" + Hex32(GetCurrentThreadId()) + "_" + Hex64(ReadTsc());
}

bool IPC_CLIENT::Init(IPC_TYPE type) {
    if (type < 0 || type > 7) {
        if (MessageTypeAssert.on())
            AssertFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__, "IPC_CLIENT: unexpected IPC_TYPE\n");
        return false;
    }
    // The slot must be read before Init(data) and written only after success, so a failed attempt
    // leaves the shared record as it was.
    int slot = kTypeSlot[type];
    IPC_CLIENT_INIT_DATA data;
    // Room for a handler in another module to write the texts in place,
    // without allocating from a heap that is not this library's.
    data.serverPathName.reserve(4096);
    data.serverCommandLine.reserve(256);
    data.serverConnectId.reserve(256);
    g_get(slot, &data);
    m_ipcType = type;
    bool ok = Init(data);
    if (ok) g_set(slot, &data);
    return ok;
}

bool IPC_CLIENT::Init(IPC_CLIENT_INIT_DATA& data) {
    if (MessageTypeLogIpcClient.on()) Log("Entry IPC_CLIENT::Init, init data = \n" + InitDataLines(data));
    m_initData = data;
    std::string connectId = MakeConnectId();
    // An existing server is tried only when the record has both a connect id and a handle;
    // creating a server is the fallback when a server path is known.
    if (!m_initData.serverConnectId.empty() && m_initData.ServerHandle() != nullptr) ConnectToServer(connectId);
    if (!m_connected && !m_initData.serverPathName.empty()) CreateServer(connectId);
    // On success the caller's record gets the server handle and connect id actually used, which
    // Init(IPC_TYPE) then stores in the shared slot.
    if (m_connected) data = m_initData;
    if (MessageTypeLogIpcClient.on()) {
        WOW64_INFO& w = WOW64_INFO::Instance();
        // Reports 0x20 for a server running under WOW64, otherwise this process's own width;
        // clientBits is always 0x40.
        uint32_t serverBits = WOW64_INFO::IsWow64Process(m_initData.ServerHandle()) ? 0x20 : w._width;
        Log("Exit IPC_CLIENT::Init, init data = \n" + InitDataLines(data) + "                  clientBits = " +
            Hex32(0x40) + "\n" + "                  serverBits = " + Hex32(serverBits) + "\n" +
            "                  connected = " + Hex32(m_connected ? 1 : 0) + "\n");
    }
    return m_connected;
}

void IPC_CLIENT::PrintSystemError(bool ok, const std::string& callName) {
    // Must run right after the failing call, because the warning text is built from the last
    // system error.
    if (ok) return;
    // A system call of the server link that fails leaves the client without
    // a server; the application goes on without symbols.
    Warn("IPC_CLIENT: " + LastSystemErrorText(callName) + "\n");
}

void IPC_CLIENT::ConnectToServer(const std::string& connectId) {
    std::string description = Hex32(3) + " " + IpcTypeName(m_ipcType) + " ";
    HANDLE self = nullptr;
    // The duplicate is made into the server's handle table, so the value sent in the description
    // is one the server itself can wait on.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), m_initData.ServerHandle(), &self,
                         SYNCHRONIZE | READ_CONTROL, FALSE, 0)) {
        DWORD code = GetLastError();
        Warn(std::string("IPC_CLIENT: Failed to duplicate servers handle, error = ") +
             strerror(static_cast<int>(code)) + "\n");
        return;
    }
    description += HandleText(self) + " " + connectId;

    SECURITY_ATTRIBUTES* sa = CreateCurrentUserSecurityAttributes();
    if (sa == nullptr) Warn("failed to initialize current user security attributes, using default...\n");
    // Named from the server's connect id, so every client of one server waits on the same mutex
    // and registrations with it run one at a time; null attributes mean default security.
    HANDLE mutex = CreateMutexA(sa, FALSE, ("Local\\ZovConnectToServerMutex_" + m_initData.serverConnectId).c_str());
    FreeCurrentUserSecurityAttributes(sa);
    if (mutex == nullptr) {
        PrintSystemError(false, "CreateMutex");
        return;
    }
    // Waits at most 10 seconds for the mutex.
    DWORD ret = WaitForSingleObject(mutex, kRegistrationTimeoutMs);
    if (ret == WAIT_TIMEOUT) {
        PrintSystemError(CloseHandle(mutex) != FALSE, "CloseHandle");
        Warn("IPC_CLIENT: Failed to connect to existing server, reason = time out\n");
        return;
    }
    if (ret == WAIT_ABANDONED) {
        // The wait made this thread the owner: give the mutex back before
        // closing it, or every later client would find it abandoned again.
        PrintSystemError(ReleaseMutex(mutex) != FALSE, "ReleaseMutex");
        PrintSystemError(CloseHandle(mutex) != FALSE, "CloseHandle");
        Warn("IPC_CLIENT: Failed to connect to existing server, reason = mutex abandoned\n");
        return;
    }
    // Any other result, such as a failed wait, ends the attempt without a server.
    if (ret != WAIT_OBJECT_0) {
        PrintSystemError(false, "WaitForSingleObject");
        CloseHandle(mutex);
        return;
    }
    sa = CreateCurrentUserSecurityAttributes();
    // The generic connection lives only for the registration call and is deleted before the mutex
    // is released.
    IPC_DUPLEX_CONNECTION* generic = new IPC_DUPLEX_CONNECTION;
    generic->SetShutdownEvent(m_shutdownEvent);
    bool opened = generic->Init(m_initData.serverConnectId, true, kRegistrationTimeoutMs, m_initData.ServerHandle(),
                                sa, 2);
    FreeCurrentUserSecurityAttributes(sa);
    if (!opened) {
        delete generic;
        PrintSystemError(ReleaseMutex(mutex) != FALSE, "ReleaseMutex");
        PrintSystemError(CloseHandle(mutex) != FALSE, "CloseHandle");
        Warn("IPC_CLIENT: Failed to init generic connection with existing server\n");
        return;
    }
    std::string reply;
    // Registration succeeds only on a successful call with an empty reply.
    bool registered = RemoteProcedureCall("RegisterClient " + description, reply, *generic) && reply.empty();
    delete generic;
    PrintSystemError(ReleaseMutex(mutex) != FALSE, "ReleaseMutex");
    PrintSystemError(CloseHandle(mutex) != FALSE, "CloseHandle");
    if (!registered) return;
    // The private connection is named by this client's own connect id, which the registration
    // request has just sent to the server.
    if (!m_connection.Init(connectId, true, kPrivateTimeoutMs, m_initData.ServerHandle(), nullptr, 1)) {
        Warn("IPC_CLIENT: Failed to init private connection with existing server\n");
        return;
    }
    // A Ping with an empty reply is what marks the client connected; otherwise the private
    // connection is closed.
    if (RemoteProcedureCall("Ping", reply, m_connection) && reply.empty()) {
        m_connected = true;
    } else {
        m_connection.Close();
    }
}

void IPC_CLIENT::CreateServer(const std::string& connectId) {
    std::string description = Hex32(3) + " " + IpcTypeName(m_ipcType) + " ";
    // The one handle the server inherits: this process, with the access the
    // server needs to watch it.
    HANDLE self = OpenProcess(SYNCHRONIZE | READ_CONTROL, TRUE, GetCurrentProcessId());
    if (self == nullptr) {
        PrintSystemError(false, "OpenProcess");
        return;
    }
    description += HandleText(self) + " " + connectId + " ";
    // The new server gets its own connect id, derived from this client's, for later clients to
    // register with.
    m_initData.serverConnectId = "server_connect_id_" + connectId;
    description += m_initData.serverConnectId + " ";
    std::string logName = MESSAGE_TYPE::LogFileName();
    // The server's log file is named after this process's log file with ".server" appended, and
    // "zov.log" is used when no log file name is set.
    if (logName.empty()) logName = "zov.log";
    description += "\"" + logName + ".server\" ";
    description += Hex32(KnobLogServer.Value() ? 1 : 0) + " " + Hex32(KnobConsoleServer.Value() ? 1 : 0);
    const std::string& path = m_initData.serverPathName;
    // A path already between quotes is kept as it is; any other path is quoted so blanks in it
    // survive.
    std::string commandLine = path.size() >= 2 && path.front() == '"' && path.back() == '"' ? path : "\"" + path + "\"";
    commandLine += " " + m_initData.serverCommandLine + " " + description;
    Log("IPC_CLIENT::CreateServer, command line = " + commandLine + "\n");

    // Only the handle above is inherited: the application's own handles
    // (pipes above all) must not stay open in the server.
    SIZE_T attrSize = 0;
    // The first call only reports the size needed for a list with one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<uint8_t> attrBuffer(attrSize ? attrSize : 64);
    LPPROC_THREAD_ATTRIBUTE_LIST attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &self, sizeof self,
                                              nullptr, nullptr);
    STARTUPINFOEXW si;
    memset(&si, 0, sizeof si);
    // The extended size tells CreateProcessW to read lpAttributeList.
    si.StartupInfo.cb = haveList ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    si.lpAttributeList = haveList ? attrs : nullptr;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!KnobConsoleServer.Value()) flags |= CREATE_NO_WINDOW;
    std::wstring wideCommand = Utf8ToWide(commandLine);
    // CreateProcessW needs a writable command-line buffer, so the text is copied with its
    // terminating NUL.
    std::vector<wchar_t> commandBuffer(wideCommand.begin(), wideCommand.end());
    commandBuffer.push_back(L'\0');
    // Without an explicit list nothing is inherited, and the server cannot
    // watch this process: better no server than the application's handles
    // leaking into it.
    BOOL created = haveList && CreateProcessW(nullptr, commandBuffer.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                              nullptr, &si.StartupInfo, &pi);
    if (haveList) DeleteProcThreadAttributeList(attrs);
    if (!created) Warn("IPC_CLIENT: " + LastSystemErrorText("CreateProcessU8") + "\n");
    // The new process handle is owned, closed by the last holder; on failure the record gets a
    // null handle.
    m_initData.ResetServerHandle(created ? pi.hProcess : nullptr, true);
    if (created) CloseHandle(pi.hThread);
    // This process's copy is no longer needed; the child holds its own inherited one.
    CloseHandle(self);
    if (!created) return;
    // The connection is tied to the child's process handle.
    if (!m_connection.Init(connectId, true, kPrivateTimeoutMs, pi.hProcess, nullptr, 2)) {
        Warn("IPC_CLIENT: Failed to init private connection with newly created server\n");
        return;
    }
    std::string reply;
    if (RemoteProcedureCall("Ping", reply, m_connection) && reply.empty()) {
        m_connected = true;
    } else {
        m_connection.Close();
    }
}

bool IPC_CLIENT::RemoteProcedureCall(const std::string& request, std::string& reply,
                                     IPC_DUPLEX_CONNECTION& connection) {
    bool ok = false;
    if (connection.IsInitialized() &&
        connection.SendMessageA(request.c_str(), static_cast<uint32_t>(request.size() + 1)) == IPC_WAIT_OK) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (connection.GetMessageA(&buffer, &size) == IPC_WAIT_OK) {
            const char* text = static_cast<const char*>(buffer);
            size_t length = strnlen(text, size);
            // For example a block "OK\0" of size 3 gives length 2 and passes; "OK" of size 2
            // without a NUL gives 2 + 1 != 2 and is refused.
            if (length + 1 == size) {
                reply.assign(text, length);
                ok = true;
            } else {
                // No terminating NUL, or bytes after it: not a reply of this
                // protocol. Nothing is read past the received block.
                Warn("IPC_CLIENT: malformed reply to " + request.substr(0, request.find(' ')) + "\n");
                connection.Close();
            }
            // The received block is released with free whether the reply was accepted or not.
            free(buffer);
        }
    }
    if (MessageTypeLogIpcClient.on())
        Log("IPC_CLIENT::RemoteProcedureCall, " + reply + " :OUTPUT=INPUT: " + request + "\n");
    return ok;
}

bool IPC_CLIENT::LockedRemoteProcedureCall(const std::string& request, std::string& reply) {
    Lock();
    if (m_connected) {
        // One failed call drops the connection for good; later calls return false without sending
        // anything.
        m_connected = RemoteProcedureCall(request, reply, m_connection);
        if (!m_connected) {
            m_connection.Close();
            Warn("IPC_CLIENT: the server does not answer; going on without it\n");
        }
    }
    bool connected = m_connected;
    Unlock();
    return connected;
}

bool IPC_CLIENT::DuplicateHandleToServer(HANDLE handle, HANDLE* target, DWORD access) {
    if (target == nullptr) return false;
    Lock();
    if (m_connected) {
        // Access 0 keeps the source handle's access; a nonzero access asks for exactly that
        // access.
        ULONG options = access == 0 ? (DUPLICATE_SAME_ACCESS | 4 /* same attributes */) : 4;
        NTSTATUS status = NtDuplicateObject(GetCurrentProcess(), handle, m_initData.ServerHandle(), target, access, 0,
                                            options);
        // A negative NTSTATUS is a failure, and it disconnects the client just like a failed call.
        if (status < 0) {
            m_connected = false;
            m_connection.Close();
        }
    }
    bool connected = m_connected;
    Unlock();
    return connected;
}

void IPC_CLIENT::UnRegisterClient() {
    if (!m_connected) return;
    // At process exit the lock may belong to a thread that is gone: wait for
    // it a while, then leave the server to notice this process's end.
    bool locked = false;
    // Up to 200 tries 5 ms apart, about one second in all.
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = m_lock.Try(GetCurrentThreadId()) != FALSE;
        if (!locked) Sleep(5);
    }
    if (!locked) {
        // Without the lock no request is sent; signalling the shutdown event is the only action
        // left.
        Shutdown();
        return;
    }
    // Checked again under the lock, because another thread may have dropped the connection during
    // the wait.
    if (m_connected) {
        std::string reply;
        // Only the reply "UnRegisterClient:ERROR" gives a warning; the connection is closed
        // whatever the reply.
        if (RemoteProcedureCall("UnRegisterClient", reply, m_connection) && reply == "UnRegisterClient:ERROR")
            Warn("IPC_CLIENT: Error in client unregistration\n");
        m_connection.Close();
        m_connected = false;
    }
    Unlock();
}

}  // namespace LEVEL_BASE
