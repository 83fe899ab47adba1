// The client's callback lists and the dispatchers through which the VM
// reaches them: the event slots 52, 57, 64 and 66 to 72, the ten VM event
// slots 147 to 156, the single callback of slot 75, the debug interpreter
// and the buffer-full callbacks.
#include <cstdarg>
#include <string>

#include "client_base.h"
#include "core.h"
#include "client_messages.h"
#include "zov_client_internal.h"
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

namespace {

// Every per-event list and map the dispatchers below read, plus the single callback, the debug
// interpreter list and the buffer map.
CLIENT_LISTS g_lists;
std::vector<REPLACEMENT_ENTRY> g_replacements;
// One list per VM event slot; index 0 belongs to SLOT_VM_EVENT_FIRST, so the array holds exactly
// the ten slots 147 to 156.
CALLBACK_LIST g_vmEventLists[SLOT_VM_EVENT_LAST - SLOT_VM_EVENT_FIRST + 1];

// Checks that init was called and holds the client lock for the whole list, so callbacks that
// register or remove entries during the run cannot race other threads.
template <typename F, typename... A>
void RunLocked(const CALLBACK_LIST &list, A... args) {
    CheckZovInitCalled();
    ZOV_LockClient();
    RunList<F>(list, args...);
    ZOV_UnlockClient();
}

// Uses EnterClientLock/LeaveClientLock rather than ZOV_LockClient and skips the init check; this
// variant is used for the calls reached from inside another dispatcher or from the VM's thread
// paths.
template <typename F, typename... A>
void RunEntered(const CALLBACK_LIST &list, A... args) {
    EnterClientLock();
    RunList<F>(list, args...);
    LeaveClientLock();
}

// The VM event lists pass the event's arguments only, not the value.
template <typename F, typename... A>
void RunVmEvent(unsigned slot, A... args) {
    EnterClientLock();
    const CALLBACK_LIST &list = VmEventList(slot);
    // Each entry is cast to the dispatcher's signature, so a callback registered with a different
    // parameter list receives the wrong arguments.
    for (size_t i = 0; i < list.size(); ++i) reinterpret_cast<F>(list[i].function)(args...);
    LeaveClientLock();
}

// Each dispatcher fixes its slot offset and its argument types; these must match the order and
// types the VM uses when it calls that slot.
void Slot147Dispatcher() { RunVmEvent<void (*)()>(SLOT_VM_EVENT_FIRST + 0); }
void Slot148Dispatcher(uint32_t a) { RunVmEvent<void (*)(uint32_t)>(SLOT_VM_EVENT_FIRST + 1, a); }
void Slot149Dispatcher(uint32_t a, uint32_t b) { RunVmEvent<void (*)(uint32_t, uint32_t)>(SLOT_VM_EVENT_FIRST + 2, a, b); }
void Slot150Dispatcher(uint32_t a, uint32_t b) { RunVmEvent<void (*)(uint32_t, uint32_t)>(SLOT_VM_EVENT_FIRST + 3, a, b); }
void Slot151Dispatcher() { RunVmEvent<void (*)()>(SLOT_VM_EVENT_FIRST + 4); }
void Slot152Dispatcher(void *a, void *b, BOOL c) { RunVmEvent<void (*)(void *, void *, BOOL)>(SLOT_VM_EVENT_FIRST + 5, a, b, c); }
void Slot153Dispatcher(void *a) { RunVmEvent<void (*)(void *)>(SLOT_VM_EVENT_FIRST + 6, a); }
void Slot154Dispatcher(void *a) { RunVmEvent<void (*)(void *)>(SLOT_VM_EVENT_FIRST + 7, a); }
void Slot155Dispatcher(void *a, void *b) { RunVmEvent<void (*)(void *, void *)>(SLOT_VM_EVENT_FIRST + 8, a, b); }
void Slot156Dispatcher(void *a, void *b) { RunVmEvent<void (*)(void *, void *)>(SLOT_VM_EVENT_FIRST + 9, a, b); }

}  // namespace

CLIENT_LISTS &ClientLists() { return g_lists; }
std::vector<REPLACEMENT_ENTRY> &ReplacementList() { return g_replacements; }
// The slot must lie in the VM event range; a smaller slot wraps below zero and a larger one
// indexes past the array.
CALLBACK_LIST &VmEventList(unsigned slot) { return g_vmEventLists[slot - SLOT_VM_EVENT_FIRST]; }

// Returns TRUE only when all ten lists are empty; a single entry in any slot gives FALSE.
BOOL VmEventListsEmpty() {
    for (const CALLBACK_LIST &l : g_vmEventLists) {
        if (!l.empty()) return FALSE;
    }
    return TRUE;
}

// Writes each dispatcher into its slot of the client interface table, so the VM calls these
// functions, which then fan out to the lists above.
void RegisterVmEventDispatchers() {
    LEVEL_VM::ZOVCLIENTINT *t = ClientInt();
    t->Slot(SLOT_VM_EVENT_FIRST + 0) = reinterpret_cast<void *>(&Slot147Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 1) = reinterpret_cast<void *>(&Slot148Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 2) = reinterpret_cast<void *>(&Slot149Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 3) = reinterpret_cast<void *>(&Slot150Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 4) = reinterpret_cast<void *>(&Slot151Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 5) = reinterpret_cast<void *>(&Slot152Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 6) = reinterpret_cast<void *>(&Slot153Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 7) = reinterpret_cast<void *>(&Slot154Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 8) = reinterpret_cast<void *>(&Slot155Dispatcher);
    t->Slot(SLOT_VM_EVENT_FIRST + 9) = reinterpret_cast<void *>(&Slot156Dispatcher);
}

// The callback type ends in a uint64_t that the dispatcher does not pass itself, unlike the VM
// event lists, which pass the arguments only.
void Slot52Dispatcher() { RunLocked<void (*)(uint64_t)>(g_lists.slot52List); }
void Slot57Dispatcher() { RunLocked<void (*)(uint64_t)>(g_lists.slot57List); }

void Slot64Dispatcher(THREADID tid, uint32_t kind, uint64_t a, uint64_t b, uint32_t n) {
    RunLocked<void (*)(THREADID, uint32_t, uint64_t, uint64_t, uint32_t, uint64_t)>(g_lists.slot64List, tid,
                                                                                    kind, a, b, n);
    // After the general slot-64 list has run and released the lock, kind 1 and kind 2 also run
    // their own lists. For example, kind == 1 runs slot64List and then slot64Kind1List with the
    // arguments reordered as (tid, n, a, b). Any other kind runs only the general list.
    if (kind == 1) {
        CallSlot64Kind1Callbacks(tid, n, a, b);
    } else if (kind == 2) {
        CallSlot64Kind2Callbacks(tid, a, b);
    }
}

void Slot66Dispatcher(uint32_t x, uint64_t y, uint32_t z) {
    RunLocked<void (*)(uint32_t, uint64_t, uint32_t, uint64_t)>(g_lists.slot66List, x, y, z);
}

void Slot67Dispatcher(uint32_t x, uint64_t y, uint32_t z) {
    RunLocked<void (*)(uint32_t, uint64_t, uint32_t, uint64_t)>(g_lists.slot67List, x, y, z);
}

BOOL Slot68Dispatcher(uint32_t x, int32_t key, uint64_t y, BOOL flag) {
    CheckZovInitCalled();
    ZOV_LockClient();
    BOOL result = FALSE;
    // Only one callback per key; a key with no entry returns FALSE without calling anything, and
    // otherwise the callback's own result is returned.
    auto it = g_lists.slot68Map.find(key);
    if (it != g_lists.slot68Map.end()) {
        typedef BOOL (*F)(uint32_t, int32_t, uint64_t, BOOL, uint64_t);
        result = reinterpret_cast<F>(it->second.function)(x, key, y, flag, it->second.value);
    }
    ZOV_UnlockClient();
    return result;
}

void Slot69Dispatcher(uint32_t code) {
    CheckZovInitCalled();
    ZOV_LockClient();
    // Outside probe mode all images are unloaded first, under the same lock, so the slot-69
    // callbacks run after the image unload callbacks.
    if (!ZOV_IsProbeModeActive()) UnloadAllImages(FALSE);
    RunList<void (*)(uint32_t, uint64_t)>(g_lists.slot69List, code);
    ZOV_UnlockClient();
}

void Slot70Dispatcher(uint32_t x, uint64_t y) {
    RunLocked<void (*)(uint32_t, uint64_t, uint64_t)>(g_lists.slot70List, x, y);
}

void Slot71Dispatcher(uint32_t x, uint64_t y) {
    RunLocked<void (*)(uint32_t, uint64_t, uint64_t)>(g_lists.slot71List, x, y);
}

void Slot72Dispatcher(uint32_t x, uint64_t y) {
    // Must come before RunLocked, which takes the client lock right after the reset.
    ResetClientLock();
    RunLocked<void (*)(uint32_t, uint64_t, uint64_t)>(g_lists.slot72List, x, y);
}

void CallSlot64Kind1Callbacks(THREADID tid, uint32_t n, uint64_t a, uint64_t b) {
    RunEntered<void (*)(THREADID, uint32_t, uint64_t, uint64_t, uint64_t)>(g_lists.slot64Kind1List, tid, n, a, b);
}

void CallSlot64Kind2Callbacks(THREADID tid, uint64_t a, uint64_t b) {
    RunEntered<void (*)(THREADID, uint64_t, uint64_t, uint64_t)>(g_lists.slot64Kind2List, tid, a, b);
}

void CallThreadStackCallbacks(THREADID tid, ADDRINT sp, uint32_t flags) {
    RunEntered<void (*)(THREADID, ADDRINT, uint32_t, uint64_t)>(g_lists.threadStackList, tid, sp, flags);
}

void CallThreadExitCodeCallbacks(THREADID tid, uint32_t code) {
    RunEntered<void (*)(THREADID, uint32_t, uint64_t)>(g_lists.threadExitCodeList, tid, code);
}

void CallImageProbedCallbacks(IMG img) {
    RunLocked<void (*)(IMG, uint64_t)>(g_lists.imageProbedList, img);
}

// No lock and no init check here. The second argument from the VM is replaced by the stored value,
// and an unset callback returns nullptr.
void *SingleCallbackDispatcher(void *a, void *b, void *c, void *d) {
    const CALLBACK_ENTRY &e = g_lists.singleCallback;
    if (e.function == nullptr) return nullptr;
    typedef void *(*F)(void *, void *, void *, void *);
    return reinterpret_cast<F>(e.function)(a, reinterpret_cast<void *>(e.value), c, d);
}

BOOL DebugInterpreterDispatcher(THREADID tid, REG_CONTEXT *ctxt, const char *command, const char **reply) {
    // A null command becomes an empty string, so callbacks always receive a valid pointer.
    std::string cmd(command != nullptr ? command : "");
    // Static, so the pointer stored in *reply still points to live text after return. It stays
    // valid only until the next call clears it.
    static std::string replyText;
    EnterClientLock();
    BOOL result = FALSE;
    const CALLBACK_LIST &list = g_lists.debugInterpreterList;
    typedef BOOL (*F)(THREADID, REG_CONTEXT *, const std::string *, std::string *, uint64_t);
    // Callbacks are tried in order; the first one that returns TRUE supplies the reply and stops
    // the loop. If none does, *reply is left as it was and FALSE is returned.
    for (size_t i = 0; i < list.size(); ++i) {
        replyText.clear();
        if (reinterpret_cast<F>(list[i].function)(tid, ctxt, &cmd, &replyText, list[i].value) == TRUE) {
            *reply = replyText.c_str();
            result = TRUE;
            break;
        }
    }
    LeaveClientLock();
    return result;
}

void RegisterDebugInterpreterDispatcher() {
    ClientInt()->Slot(SLOT_DEBUG_INTERPRETER_DISPATCHER) = reinterpret_cast<void *>(&DebugInterpreterDispatcher);
}

void *CallBufferFullCallback(uint32_t id, THREADID tid, REG_CONTEXT *ctxt, void *buffer, uint64_t count) {
    auto it = g_lists.bufferMap.find(id);
    // An unknown id reports an assertion when asserts are enabled, returns nullptr and never takes
    // the lock.
    if (it == g_lists.bufferMap.end()) {
        if (AssertEnabled()) {
            AssertMessage("Source\\zov\\zov\\callbacks", "LEVEL_ZOVCLIENT::CallBufferFullCallback", __LINE__,
                          "CallBufferFullCallback with invalid BUFFER_ID\n");
        }
        return nullptr;
    }
    CheckZovInitCalled();
    ZOV_LockClient();
    typedef void *(*F)(uint32_t, THREADID, REG_CONTEXT *, void *, uint64_t, uint64_t);
    void *result = reinterpret_cast<F>(it->second.function)(id, tid, ctxt, buffer, count, it->second.value);
    ZOV_UnlockClient();
    // The log line is written after the lock is released and shows the buffer address the VM
    // passed in, not the returned one.
    VmLog("BUFFER", "Buffer callback: tid = " + std::to_string(tid) +
                        ", buf = " + HexText64(reinterpret_cast<uint64_t>(buffer)) + "\n");
    return result;
}

void CallAllBufferFullCallbacks(THREADID tid, REG_CONTEXT *ctxt) {
    uint32_t n = SlotFn<uint32_t (*)()>(SLOT_NUM_BUFFERS)();
    VmLog("BUFFER", "CallAllBufferFullCallbacks: numBuffers = " + std::to_string(n) + "\n");
    typedef BOOL (*GET)(uint32_t, THREADID, void **, uint32_t *);
    // Buffer ids start at 1. The id != 0 test ends the loop if id wraps after UINT32_MAX, so n ==
    // UINT32_MAX cannot loop forever.
    for (uint32_t id = 1; id <= n && id != 0; ++id) {
        void *buffer = nullptr;
        uint32_t count = 0;
        // A callback runs only for buffers the VM reports for this thread. The uint32_t count is
        // widened to the uint64_t parameter.
        if (SlotFn<GET>(SLOT_THREAD_BUFFER)(id, tid, &buffer, &count)) {
            CallBufferFullCallback(id, tid, ctxt, buffer, count);
        }
    }
}

void ReplayRoutineAddressList(INS ins) {
    // The map is keyed by instruction address; an address with no entry does nothing.
    auto it = LEVEL_CORE::rtnAddressReplayMap.find(INS_Address(ins));
    if (it == LEVEL_CORE::rtnAddressReplayMap.end()) return;
    typedef void (*F)(uint32_t, INS, uint64_t);
    // Each stored pair is passed with its second member first and its first member last, together
    // with the instruction.
    for (const auto &entry : it->second) SlotFn<F>(SLOT_REPLAY_RTN_ADDRESS)(entry.second, ins, entry.first);
}

// Only the lists named here are emptied. The replacement list, the VM event lists, slot69List, the
// single callback, the debug interpreter list and the thread stack, exit code and slot-64 kind
// lists keep their entries.
void ClearAllCallbackLists() {
    CLIENT_LISTS &l = g_lists;
    l.unnamedList.clear();
    l.bufferMap.clear();
    l.imageProbedList.clear();
    l.slot68Map.clear();
    l.slot67List.clear();
    l.slot66List.clear();
    l.slot64List.clear();
    l.threadFiniList.clear();
    l.slot57List.clear();
    l.threadStartList.clear();
    l.appStartList.clear();
    l.detachList.clear();
    l.slot52List.clear();
    l.slot72List.clear();
    l.slot71List.clear();
    l.slot70List.clear();
    l.slot73List.clear();
    l.fragmentList.clear();
    l.insList.clear();
}

ADDRINT ZOV_WriteContextRegister(REG_CONTEXT *ctxt, REG reg, ADDRINT value) {
    return SlotFn<ADDRINT (*)(REG_CONTEXT *, REG, ADDRINT)>(SLOT_WRITE_CONTEXT_REGISTER)(ctxt, reg, value);
}

ADDRINT ZOV_ReadContextRegister(const REG_CONTEXT *ctxt, REG reg) {
    return SlotFn<ADDRINT (*)(const REG_CONTEXT *, REG)>(SLOT_READ_CONTEXT_REGISTER)(ctxt, reg);
}

void *AppendArgs(void *list, ...) {
    va_list ap;
    va_start(ap, list);
    // On this platform a variable argument list is a pointer to the first
    // variable argument, which is what the VM walks.
    typedef void *(*F)(void *, void *, ADDRINT, ADDRINT);
    void *result = SlotFn<F>(SLOT_ARGLIST_APPEND)(list, reinterpret_cast<void *>(ap), 0, 0);
    va_end(ap);
    return result;
}

void FreeArgList(void *list) { SlotFn<void (*)(void *)>(SLOT_ARGLIST_FREE)(list); }

}  // namespace LEVEL_ZOVCLIENT
