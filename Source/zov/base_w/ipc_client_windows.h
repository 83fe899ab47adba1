// The client end of a request-and-reply link to a server process of the
// framework: finds a running server through the init data shared per
// bitness, or starts one, registers with it, keeps a private duplex
// connection to it and offers request-and-reply calls of text under a lock.
#ifndef ZOV_BASE_W_IPC_CLIENT_WINDOWS_H
#define ZOV_BASE_W_IPC_CLIENT_WINDOWS_H

#include <windows.h>

#include <cstdint>
#include <string>

#include "complexlock.h"
#include "ipc_connection_windows.h"
#include "message.h"

namespace LEVEL_BASE {

typedef int32_t IPC_TYPE;
enum {
    IPC_TYPE_INJECTION_TO_64 = 0,
    IPC_TYPE_INJECTION_TO_32 = 1,
    IPC_TYPE_SYMBOL_32 = 2,
    IPC_TYPE_SYMBOL_64 = 3,
    IPC_TYPE_DEBUGGER_32 = 4,
    IPC_TYPE_DEBUGGER_64 = 5,
    IPC_TYPE_VIRTUAL_32 = 6,
    IPC_TYPE_VIRTUAL_64 = 7,
};

enum IPC_REPLY_STATUS {
    IPC_REPLY_STATUS_INVALID = 0,
    IPC_REPLY_STATUS_OK = 1,
    IPC_REPLY_STATUS_SERVER_INACTIVE = 2,
    IPC_REPLY_STATUS_ERR = 3,
    IPC_REPLY_STATUS_NO_INFO = 4,
    IPC_REPLY_STATUS_TIMEOUT = 5,
};

std::string IpcTypeName(IPC_TYPE type);
IPC_REPLY_STATUS IpcReplyStatus(const std::string& word);

// A process handle shared by reference counting (plain count). The layout
// of the holder and the record is shared with the VM library's
// GetIpcClientData/SetIpcClientData: holder {record*, count}, record
// {handle, owned}.
struct SHARED_HANDLE {
    HANDLE handle;
    bool owned;
};
struct SHARED_HANDLE_HOLDER {
    SHARED_HANDLE* record;
    uint32_t count;
};

// What a client needs to find or start its server. Layout shared with the
// VM library: three texts, then the holder pointer.
class IPC_CLIENT_INIT_DATA {
  public:
    IPC_CLIENT_INIT_DATA();
    IPC_CLIENT_INIT_DATA(const std::string& serverPathName, const std::string& serverCommandLine,
                         const std::string& serverConnectId, HANDLE handle, bool owned);
    IPC_CLIENT_INIT_DATA(const IPC_CLIENT_INIT_DATA& other);
    IPC_CLIENT_INIT_DATA& operator=(const IPC_CLIENT_INIT_DATA& other);
    ~IPC_CLIENT_INIT_DATA();

    HANDLE ServerHandle() const { return serverHandle->record->handle; }
    // Replaces the shared handle by a new holder of its own.
    void ResetServerHandle(HANDLE handle, bool owned);

    std::string serverPathName;
    std::string serverCommandLine;
    std::string serverConnectId;
    SHARED_HANDLE_HOLDER* serverHandle;

  private:
    static SHARED_HANDLE_HOLDER* NewHolder(HANDLE handle, bool owned);
    static void Release(SHARED_HANDLE_HOLDER* holder);
};

// Shared-data handlers: (slot, record).
typedef void (*IPC_SET_SHARED_DATA)(int slot, const IPC_CLIENT_INIT_DATA* data);
typedef void (*IPC_GET_SHARED_DATA)(int slot, IPC_CLIENT_INIT_DATA* data);

extern MESSAGE_TYPE MessageTypeLogIpcClient;  // "log_ipc_client"

class IPC_CLIENT {
  public:
    IPC_CLIENT();
    virtual ~IPC_CLIENT();
    IPC_CLIENT(const IPC_CLIENT&) = delete;
    IPC_CLIENT& operator=(const IPC_CLIENT&) = delete;

    static void SetSharedDataHandlers(IPC_SET_SHARED_DATA set, IPC_GET_SHARED_DATA get);

    bool Init(IPC_TYPE type);
    bool Init(IPC_CLIENT_INIT_DATA& data);
    bool LockedRemoteProcedureCall(const std::string& request, std::string& reply);
    // Puts a duplicate of a handle of this process into the server, with the
    // given access (the handle's own access when access is 0).
    bool DuplicateHandleToServer(HANDLE handle, HANDLE* target, DWORD access = 0);
    void UnRegisterClient();
    // Ends any wait of this client's connection at once (callable from any
    // thread); the client is disconnected afterwards.
    void Shutdown();

    bool IsConnected() const { return m_connected; }
    const IPC_CLIENT_INIT_DATA& InitData() const { return m_initData; }

  protected:
    std::string MakeConnectId();
    void ConnectToServer(const std::string& connectId);
    void CreateServer(const std::string& connectId);
    bool RemoteProcedureCall(const std::string& request, std::string& reply, IPC_DUPLEX_CONNECTION& connection);
    void PrintSystemError(bool ok, const std::string& callName);
    void Lock();
    void Unlock();

    IPC_CLIENT_INIT_DATA m_initData;
    IPC_TYPE m_ipcType;
    bool m_connected;
    IPC_DUPLEX_CONNECTION m_connection;
    COMPLEX_LOCK<unsigned int, 1, 0> m_lock;
    HANDLE m_shutdownEvent;
};

// Security attributes that give the current user (and the system) full
// access to a named object and nobody else; null when they cannot be made.
SECURITY_ATTRIBUTES* CreateCurrentUserSecurityAttributes();
void FreeCurrentUserSecurityAttributes(SECURITY_ATTRIBUTES* attributes);

}  // namespace LEVEL_BASE

#endif
