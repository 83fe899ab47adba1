// The client state word and the client lock.
#include <new>

#include "client_messages.h"
#include "client_base.h"
#include "zov_client_internal.h"

namespace LEVEL_ZOVCLIENT {

namespace {

const char *const kStateFile = "Source\\zov\\zov\\zov_client_state";

// g_state is constant-initialised to null before any constructor runs, so Instance can build the
// object in this raw storage on first use, even from another global's constructor; the object is
// never destroyed.
alignas(16) unsigned char g_stateStorage[sizeof(ZOV_CLIENT_STATE)];
ZOV_CLIENT_STATE *g_state = nullptr;

// Built before main, whichever global reaches the state first.
struct STATE_INITIALIZER {
    // Makes sure the state exists by the time main runs, even if nothing else has asked for it.
    STATE_INITIALIZER() { ZOV_CLIENT_STATE::Instance(); }
} g_stateInitializer;

void StateCheck(bool ok, const char *function, const char *condition) {
    if (AssertEnabled() && !ok) {
        // __LINE__ is this line, so every failed check reports the same line; the function name
        // passed in tells the checks apart.
        AssertMessage(kStateFile, function, __LINE__, std::string("assertion failed: ") + condition + "\n");
    }
}

}  // namespace

ZOV_CLIENT_STATE *ZOV_CLIENT_STATE::Instance() {
    if (g_state == nullptr) {
        g_state = new (g_stateStorage) ZOV_CLIENT_STATE(CLIENT_INITIALIZING);
    }
    return g_state;
}

void ZOV_CLIENT_STATE::SetClientInitialized() {
    StateCheck(m_state == CLIENT_INITIALIZING, "LEVEL_ZOVCLIENT::ZOV_CLIENT_STATE::SetClientInitialized",
               "m_state == CLIENT_INITIALIZING");
    // Plain assignment drops CLIENT_INITIALIZING, so 0x01 becomes 0x02; the later setters OR bits
    // onto this.
    m_state = CLIENT_INITIALIZED;
}

void ZOV_CLIENT_STATE::SetClientStarted() {
    StateCheck(IsClientInitialized(), "LEVEL_ZOVCLIENT::ZOV_CLIENT_STATE::SetClientStarted",
               "IsClientInitialized()");
    m_state |= CLIENT_STARTED;
}

void ZOV_CLIENT_STATE::SetApplicationStarting() {
    StateCheck(IsClientStarted(), "LEVEL_ZOVCLIENT::ZOV_CLIENT_STATE::SetApplicationStarting",
               "IsClientStarted()");
    m_state |= APPLICATION_STARTING;
}

void ZOV_CLIENT_STATE::SetApplicationStarted() {
    StateCheck(IsApplicationStarting() || IsClientAttachingToApplication(),
               "LEVEL_ZOVCLIENT::ZOV_CLIENT_STATE::SetApplicationStarted",
               "IsApplicationStarting() || IsClientAttachingToApplication()");
    if (m_state & APPLICATION_STARTING) m_state ^= APPLICATION_STARTING;
    // XOR of both bits clears CLIENT_ATTACHING and flips CLIENT_DETACHED. For example, after a
    // detach the state is 0x46; with attaching set it is 0xC6, which becomes 0x06 here and 0x16
    // below.
    if (m_state & CLIENT_ATTACHING) m_state ^= (CLIENT_ATTACHING | CLIENT_DETACHED);
    m_state |= APPLICATION_STARTED;
}

void ZOV_CLIENT_STATE::SetClientDetachedFromApplication() {
    StateCheck(IsClientDetachingFromApplication(),
               "LEVEL_ZOVCLIENT::ZOV_CLIENT_STATE::SetClientDetachedFromApplication",
               "IsClientDetachingFromApplication()");
    // Worked case: 0x36 (initialised, started, application started, detaching) becomes 0x06 here
    // and 0x46 below.
    m_state ^= (CLIENT_DETACHING | APPLICATION_STARTED);
    m_state |= CLIENT_DETACHED;
}

THREADID GetThreadId() {
    // Reads the VM's thread-id service from its slot on every call.
    return SlotFn<uint32_t (*)()>(SLOT_VM_THREAD_ID)();
}

void CheckZovInitCalled() {
    if (!ClientState().IsClientInitialized() && ErrorTerminateEnabled()) {
        ErrorTerminate("ZOV_Init() must be called before other Zov API functions\n", ERROR_CODE_MISUSE);
    }
}

void ZOV_LockClient() {
    // Before CLIENT_STARTED the lock is not touched, and ZOV_UnlockClient skips it under the same
    // test.
    if (!ClientState().IsClientStarted()) return;
    LockClientLock(GetThreadId());
}

BOOL ZOV_LockClientBounded(uint32_t timeoutMs, BOOL *tookOver) {
    // tookOver may be null. It is cleared first, so it ends up TRUE only on a takeover.
    if (tookOver != nullptr) *tookOver = FALSE;
    // Not started yet: reported as taken, although no lock is held.
    if (!ClientState().IsClientStarted()) return TRUE;
    switch (LockClientLockBounded(GetThreadId(), timeoutMs)) {
        case LOCK_BOUNDED_TAKEN: return TRUE;
        case LOCK_BOUNDED_TAKEN_OVER:
            if (tookOver != nullptr) *tookOver = TRUE;
            return TRUE;
        default: return FALSE;
    }
}

void ZOV_UnlockClient() {
    if (ClientState().IsClientStarted()) UnlockClientLock();
}

void EnterClientLock() {
    CheckZovInitCalled();
    ZOV_LockClient();
}

void LeaveClientLock() { ZOV_UnlockClient(); }

void CheckClientLockHeld(const char *function) {
    CheckZovInitCalled();
    // Terminates only when all of these hold: the client is started, the lock-check knob is
    // non-zero, the calling thread is not the recorded owner, and error termination is enabled.
    if (ClientState().IsClientStarted() && CheckLocksKnob() != 0 &&
        ClientLockOwnerOf() != GetThreadId() && ErrorTerminateEnabled()) {
        ErrorTerminate(std::string("Function ") + function +
                           " called without holding lock. Call ZOV_LockClient()/ZOV_UnlockClient",
                       ERROR_CODE_MISUSE);
    }
}

BOOL ClientLockOwnedBy(THREADID tid) {
    // Before start no thread counts as owner, not even the caller.
    if (!ClientState().IsClientStarted()) return FALSE;
    return ClientLockOwnerOf() == tid;
}

// These three pass straight through, without the started test.
uint32_t ClientLockOwner() { return ClientLockOwnerOf(); }
uint32_t ClientLockCount() { return ClientLockCountOf(); }
void ResetClientLock() { ResetClientLockOf(); }

}  // namespace LEVEL_ZOVCLIENT
