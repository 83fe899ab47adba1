/*
 * Implements a two-way message link between two processes over named kernel objects. Each
 * direction has a data event, an acknowledgement event and a shared-memory view. Init opens all
 * six objects with names swapped by role, so one side's send objects are the other side's receive
 * objects. SendMessageA splits a message into chunks and waits for an acknowledgement after each
 * one; GetMessageA checks each chunk's header and rebuilds the message in a malloc'd block that it
 * hands to the caller. Any wait that does not end with IPC_WAIT_OK closes the whole connection, so
 * Init must run again before the connection is reused.
 */
#include "ipc_connection_windows.h"

#include <winternl.h>

#include <cstdlib>
#include <cstring>

#include "message.h"
#include "util.h"
#include "util_windows.h"

extern "C" {
NTSTATUS NTAPI NtSetEvent(HANDLE event, PLONG previous);
NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE process, PVOID base);
}

namespace LEVEL_BASE {

namespace {

// Passed as the wait type so that the wait returns as soon as any one of the handles is signalled.
const int32_t kWaitAny = 1;
// Compared with the wait result to report that the wait ran out of time.
const LONG kStatusTimeout = 0x102;

void Warn(const std::string& text) {
    if (MessageTypeWarning.on()) MessageTypeWarning.Message(text, true, 0, 0);
}

// Whether the creation of a named object satisfies the open mode.
bool ModeAccepts(int openMode, DWORD lastError) {
    // Mode 0 demands a newly created object and fails if the name already existed; mode 1 demands
    // an existing one; any other mode accepts either.
    if (openMode == 0) return lastError != ERROR_ALREADY_EXISTS;
    if (openMode == 1) return lastError == ERROR_ALREADY_EXISTS;
    return true;
}

}  // namespace

// --- EVENT

bool IPC_DUPLEX_CONNECTION::EVENT::Open(const std::string& name, SECURITY_ATTRIBUTES* sa, int openMode) {
    _name = name;
    // Cleared first so that a leftover ERROR_ALREADY_EXISTS from an earlier call cannot be
    // mistaken for the result of this creation.
    SetLastError(0);
    // Auto-reset and initially unsignalled, so each Signal releases exactly one wait.
    _handle = CreateEventA(sa, FALSE, FALSE, name.c_str());
    if (_handle == nullptr) return false;
    if (ModeAccepts(openMode, GetLastError())) return true;
    CloseHandle(_handle);
    _handle = nullptr;
    return false;
}

void IPC_DUPLEX_CONNECTION::EVENT::Signal() {
    NTSTATUS status = NtSetEvent(_handle, nullptr);
    ZOV_ASSERT_MESSAGE(status >= 0, "assertion failed: NT_SUCCESS(status)\n");
}

// The event's own handle always sits at index 0; the peer and shutdown handles take the next free
// slots. For example, with no peer and a shutdown event, shutdown is index 1 and count is 2.
int IPC_DUPLEX_CONNECTION::EVENT::WaitForSignal(int32_t timeoutMs, HANDLE peerProcess, HANDLE shutdownEvent) {
    HANDLE handles[3];
    uint32_t count = 0;
    handles[count++] = _handle;
    int peerIndex = -1, shutdownIndex = -1;
    if (peerProcess != nullptr) {
        peerIndex = static_cast<int>(count);
        handles[count++] = peerProcess;
    }
    if (shutdownEvent != nullptr) {
        shutdownIndex = static_cast<int>(count);
        handles[count++] = shutdownEvent;
    }
    ZOV_NTSTATUS status = WaitForMultipleObjectsMs(count, handles, kWaitAny, static_cast<uint32_t>(timeoutMs));
    if (status == 0) return IPC_WAIT_OK;
    if (status == kStatusTimeout) return IPC_WAIT_TIMEOUT;
    // Index 0 was already reported as OK, so only statuses from 1 to count-1 name the peer or the
    // shutdown event.
    if (status > 0 && status < static_cast<ZOV_NTSTATUS>(count)) {
        if (status == peerIndex) return IPC_WAIT_PEER_ENDED;
        if (status == shutdownIndex) return IPC_WAIT_SHUTDOWN;
    }
    if (MessageTypeAssert.on()) {
        AssertFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__,
                     "Unexpected NtWaitForMultipleObjects return value = " +
                         HexStringFromUint32(static_cast<uint32_t>(status), 0, true) + "\n");
    }
    // With assertions off an unexpected status ends the exchange like a
    // peer that went away.
    return IPC_WAIT_PEER_ENDED;
}

void IPC_DUPLEX_CONNECTION::EVENT::Close() {
    if (_handle != nullptr) CloseNativeHandle(_handle);
    _handle = nullptr;
    _name.clear();
}

// --- FILE

bool IPC_DUPLEX_CONNECTION::FILE::Open(const std::string& name, SECURITY_ATTRIBUTES* sa, int openMode) {
    _name = name;
    SetLastError(0);
    // A pagefile-backed mapping of IPC_VIEW_SIZE bytes; opening the same name in both processes
    // maps the same memory.
    _mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, IPC_VIEW_SIZE, name.c_str());
    if (_mapping == nullptr) return false;
    if (!ModeAccepts(openMode, GetLastError())) {
        CloseHandle(_mapping);
        _mapping = nullptr;
        return false;
    }
    _view = MapViewOfFile(_mapping, FILE_MAP_WRITE, 0, 0, IPC_VIEW_SIZE);
    if (_view == nullptr) {
        CloseHandle(_mapping);
        _mapping = nullptr;
        return false;
    }
    return true;
}

void IPC_DUPLEX_CONNECTION::FILE::Close() {
    if (_view != nullptr) NtUnmapViewOfSection(GetCurrentProcess(), _view);
    if (_mapping != nullptr) CloseNativeHandle(_mapping);
    _view = nullptr;
    _mapping = nullptr;
    _name.clear();
}

// --- IPC_DUPLEX_CONNECTION

IPC_DUPLEX_CONNECTION::IPC_DUPLEX_CONNECTION()
    : m_isInitialized(false), m_isClient(true), m_timeoutMs(0), m_peerProcess(nullptr), m_shutdownEvent(nullptr) {}

IPC_DUPLEX_CONNECTION::~IPC_DUPLEX_CONNECTION() { Close(); }

bool IPC_DUPLEX_CONNECTION::Init(const std::string& id, bool isClient, int32_t timeoutMs, HANDLE peerProcess,
                                 SECURITY_ATTRIBUTES* sa, int openMode) {
    // A second Init first releases the objects of the previous one.
    if (m_isInitialized) Close();
    // For example, an id of "42" gives the object name "Local\\ZOV_IPC_EventSetByClient_42".
    m_nameSuffix = "_" + id;
    m_isClient = isClient;
    m_timeoutMs = timeoutMs;
    // The connection keeps its own duplicate of the handle, which ReleaseObjects closes; the
    // caller's handle stays the caller's.
    if (peerProcess != nullptr) {
        if (!DuplicateHandle(GetCurrentProcess(), peerProcess, GetCurrentProcess(), &m_peerProcess, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            m_peerProcess = nullptr;
            Warn("IPC_DUPLEX_CONNECTION::Init: Failed to DuplicateHandle()\n");
            return false;
        }
    }
    const char* const server[] = {"Local\\ZOV_IPC_EventSetByClient", "Local\\ZOV_IPC_EventAckSetByServer",
                                  "Local\\ZOV_IPC_FileSentByClient", "Local\\ZOV_IPC_EventSetByServer",
                                  "Local\\ZOV_IPC_EventAckSetByClient", "Local\\ZOV_IPC_FileSentByServer"};
    const char* const client[] = {"Local\\ZOV_IPC_EventSetByServer", "Local\\ZOV_IPC_EventAckSetByClient",
                                  "Local\\ZOV_IPC_FileSentByServer", "Local\\ZOV_IPC_EventSetByClient",
                                  "Local\\ZOV_IPC_EventAckSetByServer", "Local\\ZOV_IPC_FileSentByClient"};
    // The client's receive names are the server's send names, and the reverse, which makes the two
    // ends meet.
    const char* const* names = isClient ? client : server;
    // The && chain stops at the first object that fails to open; ReleaseObjects then closes
    // whichever objects did open.
    bool ok = m_recvEvent.Open(names[0] + m_nameSuffix, sa, openMode) &&
              m_recvAckEvent.Open(names[1] + m_nameSuffix, sa, openMode) &&
              m_recvFile.Open(names[2] + m_nameSuffix, sa, openMode) &&
              m_sendEvent.Open(names[3] + m_nameSuffix, sa, openMode) &&
              m_sendAckEvent.Open(names[4] + m_nameSuffix, sa, openMode) &&
              m_sendFile.Open(names[5] + m_nameSuffix, sa, openMode);
    if (ok) {
        m_isInitialized = true;
        return true;
    }
    ReleaseObjects();
    return false;
}

int IPC_DUPLEX_CONNECTION::SendMessageA(const void* data, uint32_t length) {
    ZOV_ASSERT_MESSAGE(m_isInitialized, "assertion failed: m_isInitialized == TRUE\n");
    if (!m_isInitialized) return IPC_WAIT_PEER_ENDED;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t left = length;
    while (left > 0) {
        // Every chunk's header carries the full length as well. With a length of 2.5 times
        // IPC_MAX_CHUNK, the loop sends two full chunks and then a half chunk.
        uint32_t chunk = left < IPC_MAX_CHUNK ? left : IPC_MAX_CHUNK;
        uint8_t* view = static_cast<uint8_t*>(m_sendFile.View());
        IPC_MESSAGE_HEADER header = {length, chunk};
        memcpy(view, &header, sizeof header);
        memcpy(view + IPC_HEADER_SIZE, p, chunk);
        m_sendEvent.Signal();
        // The view is not rewritten until the peer acknowledges, so a chunk is never overwritten
        // while the peer is still reading it.
        int r = m_sendAckEvent.WaitForSignal(m_timeoutMs, m_peerProcess, m_shutdownEvent);
        if (r != IPC_WAIT_OK) {
            // A timeout, peer exit or shutdown closes the connection and returns that reason.
            Close();
            return r;
        }
        p += chunk;
        left -= chunk;
    }
    return IPC_WAIT_OK;
}

int IPC_DUPLEX_CONNECTION::GetMessageA(void** buffer, uint32_t* size) {
    ZOV_ASSERT_MESSAGE(m_isInitialized, "assertion failed: m_isInitialized == TRUE\n");
    *buffer = nullptr;
    *size = 0;
    if (!m_isInitialized) return IPC_WAIT_PEER_ENDED;
    uint8_t* block = nullptr;
    uint32_t total = 0;
    uint32_t received = 0;
    for (;;) {
        int r = m_recvEvent.WaitForSignal(m_timeoutMs, m_peerProcess, m_shutdownEvent);
        if (r == IPC_WAIT_OK) {
            // The header is copied out once: the peer can write the view at
            // any time, and only the copy is checked and used.
            IPC_MESSAGE_HEADER header;
            const uint8_t* view = static_cast<const uint8_t*>(m_recvFile.View());
            memcpy(&header, view, sizeof header);
            // The first chunk fixes the total length and allocates the block; a zero total or one
            // above IPC_MAX_MESSAGE is rejected before any allocation.
            if (block == nullptr) {
                if (header.totalLength == 0 || header.totalLength > IPC_MAX_MESSAGE) {
                    r = IPC_WAIT_BAD_MESSAGE;
                } else {
                    total = header.totalLength;
                    block = static_cast<uint8_t*>(malloc(total));
                    if (block == nullptr) r = IPC_WAIT_NO_MEMORY;
                }
            }
            // Each chunk must repeat the first total, and its length must be nonzero, within
            // IPC_MAX_CHUNK and no larger than the bytes still expected. received never exceeds
            // total, so the subtraction cannot wrap.
            if (r == IPC_WAIT_OK &&
                (header.totalLength != total || header.chunkLength == 0 || header.chunkLength > IPC_MAX_CHUNK ||
                 header.chunkLength > total - received)) {
                r = IPC_WAIT_BAD_MESSAGE;
            }
            if (r == IPC_WAIT_OK) {
                memcpy(block + received, view + IPC_HEADER_SIZE, header.chunkLength);
                received += header.chunkLength;
                // The acknowledgement is sent only after the copy, because the sender may refill
                // the view as soon as it sees the acknowledgement.
                m_recvAckEvent.Signal();
                if (received == total) {
                    *buffer = block;
                    *size = total;
                    return IPC_WAIT_OK;
                }
                continue;
            }
        }
        // On any failure the partly filled block is freed and the connection is closed; free on a
        // null block is harmless.
        free(block);
        Close();
        return r;
    }
}

void IPC_DUPLEX_CONNECTION::Close() {
    // A no-op before a successful Init; Init's failure path calls ReleaseObjects directly because
    // the flag is still false at that point.
    if (!m_isInitialized) return;
    ReleaseObjects();
}

void IPC_DUPLEX_CONNECTION::ReleaseObjects() {
    CloseNativeHandle(m_peerProcess);
    m_peerProcess = nullptr;
    m_recvEvent.Close();
    m_recvAckEvent.Close();
    m_recvFile.Close();
    m_sendEvent.Close();
    m_sendAckEvent.Close();
    m_sendFile.Close();
    // Cleared last, so that SendMessageA and GetMessageA refuse to run on a connection whose
    // objects are gone.
    m_isInitialized = false;
}

}  // namespace LEVEL_BASE
