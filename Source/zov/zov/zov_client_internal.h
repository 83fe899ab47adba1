// Internals of the client runtime shared by its files (and its tests): the
// client state, the callback lists, the dispatchers the VM calls, client
// thread-local storage and the internal-exception handlers.
#ifndef ZOV_CLIENT_INTERNAL_H
#define ZOV_CLIENT_INTERNAL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util.h"
#include "zov_client.h"

namespace LEVEL_ZOVCLIENT {

// ---------------------------------------------------------------- state
class ZOV_CLIENT_STATE {
  public:
    enum : uint32_t {
        CLIENT_INITIALIZING = 0x01,
        CLIENT_INITIALIZED = 0x02,
        CLIENT_STARTED = 0x04,
        APPLICATION_STARTING = 0x08,
        APPLICATION_STARTED = 0x10,
        CLIENT_DETACHING = 0x20,
        CLIENT_DETACHED = 0x40,
        CLIENT_ATTACHING = 0x80,
    };

    explicit ZOV_CLIENT_STATE(uint32_t state = CLIENT_INITIALIZING) : m_state(state) {}

    // The process's state object, created on first use.
    static ZOV_CLIENT_STATE *Instance();

    void SetClientInitialized();
    void SetClientStarted();
    void SetApplicationStarting();
    void SetApplicationStarted();
    void SetClientDetachedFromApplication();

    bool IsClientInitialized() const { return (m_state & CLIENT_INITIALIZED) != 0; }
    bool IsClientStarted() const { return (m_state & CLIENT_STARTED) != 0; }
    bool IsApplicationStarting() const { return (m_state & APPLICATION_STARTING) != 0; }
    bool IsApplicationStarted() const { return (m_state & APPLICATION_STARTED) != 0; }
    bool IsClientAttachingToApplication() const { return (m_state & CLIENT_ATTACHING) != 0; }
    bool IsClientDetachingFromApplication() const { return (m_state & CLIENT_DETACHING) != 0; }

    uint32_t m_state;
};

inline ZOV_CLIENT_STATE &ClientState() { return *ZOV_CLIENT_STATE::Instance(); }

THREADID GetThreadId();
void CheckZovInitCalled();
void CheckClientLockHeld(const char *function);
void EnterClientLock();
void LeaveClientLock();
BOOL ClientLockOwnedBy(THREADID tid);
// The owner field of the client lock (0 when free) and its recursion count.
uint32_t ClientLockOwner();
uint32_t ClientLockCount();
void ResetClientLock();

// ---------------------------------------------------------------- lists
struct CALLBACK_ENTRY {
    void *function;
    uint64_t value;
};
typedef std::vector<CALLBACK_ENTRY> CALLBACK_LIST;

// Runs every entry of a list in registration order; an entry appended by a
// callback is run in the same pass. F is the callback's type.
template <typename F, typename... A>
inline void RunList(const CALLBACK_LIST &list, A... args) {
    for (size_t i = 0; i < list.size(); ++i) {
        const CALLBACK_ENTRY &e = list[i];
        reinterpret_cast<F>(e.function)(args..., e.value);
    }
}

struct CLIENT_LISTS {
    CALLBACK_LIST insList;          // (INS, value)
    CALLBACK_LIST fragmentList;     // (FRAGMENT*, value)
    CALLBACK_LIST slot73List;       // (FRAGMENT*, 0)
    CALLBACK_LIST slot69List;       // (code, value)
    CALLBACK_LIST slot70List;
    CALLBACK_LIST slot71List;
    CALLBACK_LIST slot72List;       // (32-bit, 64-bit, value)
    CALLBACK_LIST slot52List;       // (value)
    CALLBACK_LIST appStartList;     // (value)
    CALLBACK_LIST detachList;       // (value)
    CALLBACK_LIST slot57List;       // (value)
    CALLBACK_LIST threadStartList;  // (tid, ctxt, flags, value)
    CALLBACK_LIST threadFiniList;   // (tid, ctxt, code, value)
    CALLBACK_LIST slot64List;       // (tid, kind, a, b, n, value)
    CALLBACK_LIST slot64Kind1List;  // (tid, n, a, b, value)
    CALLBACK_LIST slot64Kind2List;  // (tid, a, b, value)
    CALLBACK_LIST threadStackList;  // (tid, sp, flags, value)
    CALLBACK_LIST threadExitCodeList;  // (tid, code, value)
    CALLBACK_LIST slot66List;       // (32-bit, 64-bit, 32-bit, value)
    CALLBACK_LIST slot67List;
    std::map<int32_t, CALLBACK_ENTRY> slot68Map;  // (x, key, y, flag, value) -> BOOL
    CALLBACK_LIST finiList;         // (code, value)
    CALLBACK_LIST imageProbedList;  // (IMG, value)
    CALLBACK_LIST unnamedList;
    std::map<uint32_t, CALLBACK_ENTRY> bufferMap;  // (id, tid, ctxt, buf, count, value) -> buf
    CALLBACK_LIST debugInterpreterList;
    CALLBACK_ENTRY singleCallback;         // slot 75
    CALLBACK_ENTRY attachCallback;         // slot 54
    CALLBACK_ENTRY unnamedSingleCallback;  // counts as a JIT-mode callback
};
CLIENT_LISTS &ClientLists();

// The ten VM event lists of slots 147 to 156 (index slot - 147).
CALLBACK_LIST &VmEventList(unsigned slot);
BOOL VmEventListsEmpty();

struct REPLACEMENT_ENTRY {
    IADDR address;
    AFUNPTR replacement;
    uint8_t flag;
    uint64_t value;
};
std::vector<REPLACEMENT_ENTRY> &ReplacementList();

void ClearAllCallbackLists();
BOOL JitCallbacksEmpty();

// Dispatchers and runs of this runtime (slot numbers in the table).
void Slot52Dispatcher();
void Slot57Dispatcher();
void Slot64Dispatcher(THREADID tid, uint32_t kind, uint64_t a, uint64_t b, uint32_t n);
void Slot66Dispatcher(uint32_t x, uint64_t y, uint32_t z);
void Slot67Dispatcher(uint32_t x, uint64_t y, uint32_t z);
BOOL Slot68Dispatcher(uint32_t x, int32_t key, uint64_t y, BOOL flag);
void Slot69Dispatcher(uint32_t code);
void Slot70Dispatcher(uint32_t x, uint64_t y);
void Slot71Dispatcher(uint32_t x, uint64_t y);
void Slot72Dispatcher(uint32_t x, uint64_t y);
void *SingleCallbackDispatcher(void *a, void *b, void *c, void *d);
BOOL DebugInterpreterDispatcher(THREADID tid, REG_CONTEXT *ctxt, const char *command, const char **reply);
void *CallBufferFullCallback(uint32_t id, THREADID tid, REG_CONTEXT *ctxt, void *buffer, uint64_t count);
void CallAllBufferFullCallbacks(THREADID tid, REG_CONTEXT *ctxt);
void CallSlot64Kind1Callbacks(THREADID tid, uint32_t n, uint64_t a, uint64_t b);
void CallSlot64Kind2Callbacks(THREADID tid, uint64_t a, uint64_t b);
void CallThreadStackCallbacks(THREADID tid, ADDRINT sp, uint32_t flags);
void CallThreadExitCodeCallbacks(THREADID tid, uint32_t code);
void CallImageProbedCallbacks(IMG img);
void ReplayRoutineAddressList(INS ins);
void RegisterVmEventDispatchers();
void RegisterDebugInterpreterDispatcher();
void *AppendArgs(void *list, ...);
void FreeArgList(void *list);

// ------------------------------------------------- application start, fini
struct FRAGMENT {
    void *handle;
    RTN codeRtn;
    RTN appRtn;

    static FRAGMENT *Create(uint32_t kind, IADDR address, RTN rtn);
    static void Destroy(FRAGMENT *fragment);
    static BBL BblHead(const FRAGMENT *fragment);
    static RTN AppRtn(const FRAGMENT *fragment);
    static IADDR Address(const FRAGMENT *fragment);
};

void StartProgramProbedImpl();
void StartProgramCommon();
void CallFragmentCallbacks(void *handle);
void ReplacementDispatcher(void *handle, BOOL takeFirst);
void DetachDispatcher();
void AttachDispatcher();
void ClearAllDispatcher();
void ApplicationStartDispatcher();
void ThreadStartDispatcher(THREADID tid, REG_CONTEXT *ctxt, uint32_t flags);
void ThreadFiniDispatcher(THREADID tid, REG_CONTEXT *ctxt, uint32_t code);
void ThreadTlsInit(THREADID tid);
void ThreadTlsFini(THREADID tid);
void Slot73Dispatcher(void *handle);
void FiniDispatcher(uint32_t code, BOOL flag);
INS FRAGMENT_InsHeadCallback(const FRAGMENT *fragment);
int32_t RegisterNewThread(void *a, void *b, void *c, void *d);
BOOL INS_IsAddedForFunctionReplacement(INS ins);

// ------------------------------------------------------------- follow child
// The VM's record of a child process; fixed layout shared with the VM. Each
// command line is an argument vector {count, 4 bytes, array}.
struct CHILD_PROCESS_INFO {
    int32_t id;
    int32_t pad;
    LEVEL_BASE::ARGV_VECTOR requested;
    LEVEL_BASE::ARGV_VECTOR zov;
    LEVEL_BASE::ARGV_VECTOR full;
    uint8_t changed;

    BOOL GetCommandLine(int32_t *argc, const char *const **argv) const;
    BOOL SetZovCommandLine(int32_t argc, const char *const *argv);
};

BOOL CallFollowChildProcess(CHILD_PROCESS child, const char **out);
LEVEL_VM::ZOVCLIENTINT *RegisterFollowChildDispatcher();
void ClearFollowChildList();
CALLBACK_LIST &FollowChildProcessList();

// ------------------------------------------------------------ client TLS
const uint32_t ZOV_MAX_THREADS = 2048;
const uint32_t CLIENT_TLS_SLOTS = 206;
const uint32_t CLIENT_TLS_FIRST_KEYED_SLOT = 142;
const int32_t CLIENT_TLS_IEH_SLOT = 141;

class CLIENT_TLS {
  public:
    typedef void (*DESTRUCTOR)(void *);
    struct KEY_REGISTRY {
        uint32_t word0;
        uint32_t word1;
        uint64_t word2;
        DESTRUCTOR destructors[CLIENT_TLS_SLOTS - CLIENT_TLS_FIRST_KEYED_SLOT];
    };

    static CLIENT_TLS *Instance();
    BOOL SetData(int32_t index, void *value);
    void InitCurrentTls(THREADID currentThreadId);
    void DestructCurrentTls(THREADID currentThreadId);
    BOOL IsCurrentTlsAllocated(THREADID currentThreadId);

    // The block of a thread id, or null (no checks).
    void **Block(THREADID tid) const { return tid < ZOV_MAX_THREADS ? _threads[tid] : nullptr; }
    KEY_REGISTRY *Keys() const { return _keys; }

  private:
    void **_threads[ZOV_MAX_THREADS];
    KEY_REGISTRY *_keys;
};

// ------------------------------------------------- internal exceptions
typedef int32_t (*INTERNAL_EXCEPTION_CALLBACK)(THREADID tid, void *a, void **b, uint64_t value);

class IEH_CALLBACKS {
  public:
    static IEH_CALLBACKS *Instance();
    static void NotifyThreadStart(THREADID tid);
    static void NotifyThreadFini(THREADID tid);
    static void NotifyDetachCompleted();
    static BOOL IsGlobalListEmpty();
    static uint8_t SetEnabled(uint8_t flag);

    CALLBACK_LIST _globalList;
    uint8_t _enabled = 1;
};

int32_t InternalExceptionDispatcher(THREADID tid, void *a, void *b);

// ------------------------------------------------------------- start-up
void InitializeCallBacks();
BOOL ProcessCommandLine(int32_t argc, char **argv);
void PanicCallback();

}  // namespace LEVEL_ZOVCLIENT

#endif
