// One two-way message link between this process and one peer process: six
// named kernel objects in the Local\ namespace. Each direction has a 64 KB
// file mapping that holds one chunk of a message at a time, an event set by
// the writer when a chunk is ready and an event set by the reader when it has
// taken the chunk. Every wait also watches the peer's process and, when one
// is given, this end's own shutdown event.
#ifndef ZOV_BASE_W_IPC_CONNECTION_WINDOWS_H
#define ZOV_BASE_W_IPC_CONNECTION_WINDOWS_H

#include <windows.h>

#include <cstdint>
#include <string>

namespace LEVEL_BASE {

// Result of a wait, a send or a receive.
enum IPC_WAIT_RESULT {
    IPC_WAIT_OK = 0,
    IPC_WAIT_TIMEOUT = 1,
    IPC_WAIT_PEER_ENDED = 2,
    IPC_WAIT_BAD_MESSAGE = 3,  // the peer's chunk headers do not describe one message
    IPC_WAIT_SHUTDOWN = 4,     // this end's shutdown event was set
    IPC_WAIT_NO_MEMORY = 5,    // the receive block could not be allocated
};

// Bytes of one mapping, of the chunk header, and the largest chunk payload.
const uint32_t IPC_VIEW_SIZE = 0x10000;
const uint32_t IPC_HEADER_SIZE = 8;
const uint32_t IPC_MAX_CHUNK = IPC_VIEW_SIZE - IPC_HEADER_SIZE;
// The largest message a receiver accepts; requests and replies are short
// texts, bulk data travels in mappings of its own.
const uint32_t IPC_MAX_MESSAGE = 64u << 20;

struct IPC_MESSAGE_HEADER {
    uint32_t totalLength;
    uint32_t chunkLength;
};

class IPC_DUPLEX_CONNECTION {
  public:
    class EVENT {
      public:
        bool Open(const std::string& name, SECURITY_ATTRIBUTES* securityAttributes, int openMode);
        void Signal();
        // Waits for the event, the peer process (when not null) and the
        // shutdown event (when not null).
        int WaitForSignal(int32_t timeoutMs, HANDLE peerProcess, HANDLE shutdownEvent = nullptr);
        void Close();
        HANDLE Handle() const { return _handle; }
        const std::string& Name() const { return _name; }

      private:
        std::string _name;
        HANDLE _handle = nullptr;
    };

    class FILE {
      public:
        bool Open(const std::string& name, SECURITY_ATTRIBUTES* securityAttributes, int openMode);
        void Close();
        void* View() const { return _view; }
        const std::string& Name() const { return _name; }

      private:
        std::string _name;
        HANDLE _mapping = nullptr;
        void* _view = nullptr;
    };

    IPC_DUPLEX_CONNECTION();
    ~IPC_DUPLEX_CONNECTION();
    IPC_DUPLEX_CONNECTION(const IPC_DUPLEX_CONNECTION&) = delete;
    IPC_DUPLEX_CONNECTION& operator=(const IPC_DUPLEX_CONNECTION&) = delete;

    // openMode 0: the objects must be new; 1: they must exist; else either.
    bool Init(const std::string& id, bool isClient, int32_t timeoutMs, HANDLE peerProcess,
              SECURITY_ATTRIBUTES* securityAttributes, int openMode);
    int SendMessageA(const void* data, uint32_t length);
    // On success *buffer is a malloc'ed block of *size bytes for the caller
    // to free.
    int GetMessageA(void** buffer, uint32_t* size);
    void Close();

    // An event of this end (not owned) whose setting ends every wait of this
    // connection with IPC_WAIT_SHUTDOWN; null for none.
    void SetShutdownEvent(HANDLE event) { m_shutdownEvent = event; }
    bool IsInitialized() const { return m_isInitialized; }
    bool IsClient() const { return m_isClient; }
    const std::string& NameSuffix() const { return m_nameSuffix; }

  private:
    // Closes the peer handle and every event and file; marks the connection
    // uninitialised (used by Close and by a failed Init).
    void ReleaseObjects();

    bool m_isInitialized;
    bool m_isClient;
    std::string m_nameSuffix;
    int32_t m_timeoutMs;
    HANDLE m_peerProcess;
    EVENT m_recvEvent;
    EVENT m_recvAckEvent;
    FILE m_recvFile;
    EVENT m_sendEvent;
    EVENT m_sendAckEvent;
    FILE m_sendFile;
    HANDLE m_shutdownEvent;
};

}  // namespace LEVEL_BASE

#endif
