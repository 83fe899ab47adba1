// Client thread-local storage: one block of pointer-sized slots per VM
// thread id, found without the operating system's thread-local storage.
#include <cstdlib>
#include <cstring>
#include <new>

#include "client_messages.h"
#include "zov_client_internal.h"

namespace LEVEL_ZOVCLIENT {

namespace {

const char *const kFile = "Source\\zov\\zov\\tls_client";

// Raw aligned storage: no constructor runs, and Instance sets every field by hand.
alignas(16) unsigned char g_tlsStorage[sizeof(CLIENT_TLS)];
CLIENT_TLS *g_tls = nullptr;
// Thread 0's block is static, so thread 0 never needs a heap block.
void *g_thread0Block[CLIENT_TLS_SLOTS];
CLIENT_TLS::KEY_REGISTRY g_keys;

// The table exists before any thread callback.
struct TLS_INITIALIZER {
    // Runs at static construction so the table exists before the VM reports any thread; Instance
    // does the work only once, however often it is called.
    TLS_INITIALIZER() { CLIENT_TLS::Instance(); }
} g_tlsInitializer;

void CheckThreadId(THREADID tid, const char *function) {
    // Only reports the bad id; the callers still return early for ids out of range.
    if (AssertEnabled() && !(tid < ZOV_MAX_THREADS)) {
        AssertMessage(kFile, function, __LINE__,
                      "assertion failed: (UINT32)currentThreadId < ZOV_MAX_THREADS\n");
    }
}

}  // namespace

CLIENT_TLS *CLIENT_TLS::Instance() {
    if (g_tls == nullptr) {
        CLIENT_TLS *t = reinterpret_cast<CLIENT_TLS *>(g_tlsStorage);
        // Every thread pointer starts null except thread 0's, and the key registry is zeroed, so
        // there are no destructors until keys are registered.
        for (uint32_t i = 0; i < ZOV_MAX_THREADS; ++i) t->_threads[i] = nullptr;
        std::memset(&g_keys, 0, sizeof(g_keys));
        t->_keys = &g_keys;
        std::memset(g_thread0Block, 0, sizeof(g_thread0Block));
        t->_threads[0] = g_thread0Block;
        g_tls = t;
    }
    return g_tls;
}

BOOL CLIENT_TLS::SetData(int32_t index, void *value) {
    // The thread id comes from the VM's slot, not from the operating system; the all-ones id is
    // refused.
    uint32_t id = SlotFn<uint32_t (*)()>(SLOT_TLS_THREAD_ID)();
    if (id == 0xFFFFFFFFu) return FALSE;
    void **block = id < ZOV_MAX_THREADS ? _threads[id] : nullptr;
    if (AssertEnabled() && block == nullptr) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::CLIENT_TLS::SetData", __LINE__, "assertion failed: slots != 0\n");
    }
    // Ids out of range and threads without a block are refused.
    if (block == nullptr) return FALSE;
    // The index is compared unsigned, so a negative index fails as well.
    if (static_cast<uint32_t>(index) >= CLIENT_TLS_SLOTS) return FALSE;
    block[index] = value;
    return TRUE;
}

// Allocates the block on first use and re-zeros an existing one, so a reused thread id starts with
// empty slots. If malloc fails, the id stays without a block and SetData refuses it.
void CLIENT_TLS::InitCurrentTls(THREADID currentThreadId) {
    CheckThreadId(currentThreadId, "LEVEL_ZOVCLIENT::CLIENT_TLS::InitCurrentTls");
    if (currentThreadId >= ZOV_MAX_THREADS) return;
    void **block = _threads[currentThreadId];
    if (block == nullptr) {
        block = static_cast<void **>(std::malloc(CLIENT_TLS_SLOTS * sizeof(void *)));
        if (block == nullptr) return;
        std::memset(block, 0, CLIENT_TLS_SLOTS * sizeof(void *));
        _threads[currentThreadId] = block;
    } else {
        std::memset(block, 0, CLIENT_TLS_SLOTS * sizeof(void *));
    }
}

void CLIENT_TLS::DestructCurrentTls(THREADID currentThreadId) {
    CheckThreadId(currentThreadId, "LEVEL_ZOVCLIENT::CLIENT_TLS::DestructCurrentTls");
    if (currentThreadId >= ZOV_MAX_THREADS) return;
    void **block = _threads[currentThreadId];
    if (block == nullptr) return;
    // Only the keyed slots, from CLIENT_TLS_FIRST_KEYED_SLOT on, have destructors; the registry is
    // indexed from that slot, so slot CLIENT_TLS_FIRST_KEYED_SLOT uses destructors[0].
    for (uint32_t s = CLIENT_TLS_FIRST_KEYED_SLOT; s < CLIENT_TLS_SLOTS; ++s) {
        DESTRUCTOR d = _keys->destructors[s - CLIENT_TLS_FIRST_KEYED_SLOT];
        if (d != nullptr && block[s] != nullptr) {
            d(block[s]);
            // Cleared after destruction so a second call does not run the destructor again. The
            // block itself is kept for reuse by InitCurrentTls.
            block[s] = nullptr;
        }
    }
}

BOOL CLIENT_TLS::IsCurrentTlsAllocated(THREADID currentThreadId) {
    CheckThreadId(currentThreadId, "LEVEL_ZOVCLIENT::CLIENT_TLS::IsCurrentTlsAllocated");
    if (currentThreadId >= ZOV_MAX_THREADS) return FALSE;
    return _threads[currentThreadId] != nullptr;
}

}  // namespace LEVEL_ZOVCLIENT
