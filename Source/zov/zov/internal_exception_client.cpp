// Internal-exception handlers: one process-wide list and one list per
// thread (in slot 141 of the thread's client TLS block), asked newest first.
#include <new>

#include "client_messages.h"
#include "zov_client_internal.h"

namespace LEVEL_ZOVCLIENT {

namespace {

const char *const kFile = "Source\\zov\\zov\\internal_exception_client";

alignas(16) unsigned char g_iehStorage[sizeof(IEH_CALLBACKS)];
IEH_CALLBACKS *g_ieh = nullptr;

struct IEH_INITIALIZER {
    IEH_INITIALIZER() { IEH_CALLBACKS::Instance(); }
} g_iehInitializer;

CALLBACK_LIST *ThreadList(THREADID tid) {
    void **block = CLIENT_TLS::Instance()->Block(tid);
    return block != nullptr ? static_cast<CALLBACK_LIST *>(block[CLIENT_TLS_IEH_SLOT]) : nullptr;
}

// Walks a list from its newest entry; 0 and 1 are final answers.
bool AskHandlers(const CALLBACK_LIST &list, THREADID tid, void *a, void **b, int32_t *answer) {
    for (size_t i = list.size(); i-- > 0;) {
        const CALLBACK_ENTRY &e = list[i];
        int32_t r = reinterpret_cast<INTERNAL_EXCEPTION_CALLBACK>(e.function)(tid, a, b, e.value);
        if (r == 0 || r == 1) {
            *answer = r;
            return true;
        }
    }
    return false;
}

}  // namespace

IEH_CALLBACKS *IEH_CALLBACKS::Instance() {
    if (g_ieh == nullptr) g_ieh = new (g_iehStorage) IEH_CALLBACKS();
    return g_ieh;
}

int32_t InternalExceptionDispatcher(THREADID tid, void *a, void *b) {
    int32_t answer = 1;
    if (CLIENT_TLS::Instance()->IsCurrentTlsAllocated(tid)) {
        CALLBACK_LIST *own = ThreadList(tid);
        if (own != nullptr && AskHandlers(*own, tid, a, &b, &answer)) return answer;
    }
    EnterClientLock();
    CALLBACK_LIST copy = IEH_CALLBACKS::Instance()->_globalList;
    LeaveClientLock();
    if (AskHandlers(copy, tid, a, &b, &answer)) return answer;
    return 1;
}

void IEH_CALLBACKS::NotifyThreadStart(THREADID tid) {
    CALLBACK_LIST *list = new (std::nothrow) CALLBACK_LIST();
    if (AssertEnabled() && list == nullptr) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::IEH_CALLBACKS::NotifyThreadStart", __LINE__,
                      "assertion failed: perThreadExceptionCallbacks != NULL\n");
    }
    // A thread the VM has no id for keeps no list.
    if (!CLIENT_TLS::Instance()->SetData(CLIENT_TLS_IEH_SLOT, list)) delete list;
}

void IEH_CALLBACKS::NotifyThreadFini(THREADID tid) {
    CALLBACK_LIST *list = ThreadList(tid);
    if (AssertEnabled() && list == nullptr) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::IEH_CALLBACKS::NotifyThreadFini", __LINE__,
                      "assertion failed: perThreadExceptionCallbacks != NULL\n");
    }
    delete list;
    // The freed list must not stay reachable through the thread's block,
    // whichever thread the VM reports the end on.
    void **block = CLIENT_TLS::Instance()->Block(tid);
    if (block != nullptr) block[CLIENT_TLS_IEH_SLOT] = nullptr;
    CLIENT_TLS::Instance()->SetData(CLIENT_TLS_IEH_SLOT, nullptr);
}

void IEH_CALLBACKS::NotifyDetachCompleted() {
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IEH_CALLBACKS::NotifyDetachCompleted");
    Instance()->_globalList.clear();
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IEH_CALLBACKS::NotifyDetachCompleted");
}

BOOL IEH_CALLBACKS::IsGlobalListEmpty() { return Instance()->_globalList.empty() ? TRUE : FALSE; }

uint8_t IEH_CALLBACKS::SetEnabled(uint8_t flag) {
    uint8_t old = Instance()->_enabled;
    Instance()->_enabled = flag;
    return old;
}

}  // namespace LEVEL_ZOVCLIENT
