// The application's life as the client sees it: the hand-over to the VM,
// the dispatchers of application start, threads, fini, detach and attach,
// fragments, and routine replacement by mode.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "client_base.h"
#include "client_messages.h"
#include "zov_client_internal.h"
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

namespace {

const char *const kFile = "Source\\zov\\zov\\ozov_client";

// Calls f(ins) for every instruction of a code routine, blocks in list
// order, instructions in list order.
template <typename F>
void ForEachIns(RTN codeRtn, F f) {
    if (codeRtn == 0) return;
    for (BBL bbl = RTN_BblHead(codeRtn); bbl != 0; bbl = BBL_Next(bbl)) {
        for (INS ins = BBL_InsHead(bbl); ins != 0; ins = INS_Next(ins)) f(ins);
    }
}

INS FirstIns(RTN codeRtn) {
    if (codeRtn == 0) return 0;
    BBL bbl = RTN_BblHead(codeRtn);
    return bbl != 0 ? BBL_InsHead(bbl) : 0;
}

FRAGMENT MakeFragment(void *handle) {
    FRAGMENT f;
    f.handle = handle;
    f.codeRtn = SlotFn<RTN (*)(void *)>(SLOT_FRAGMENT_RTN)(handle);
    INS first = FirstIns(f.codeRtn);
    f.appRtn = first != 0 ? RTN_FindByAddress(INS_Address(first)) : 0;
    return f;
}

}  // namespace

void ZOV_StartProgramProbed() { StartProgramProbedImpl(); }

void StartProgramProbedImpl() {
    SlotFn<void (*)(BOOL)>(SLOT_CHOOSE_PROBE_MODE)(TRUE);
    if (!SymbolsEnabled()) SetSymbolMode(1);
    StartProgramCommon();
}

void StartProgramCommon() {
    ImageInitialize();
    if (!SlotSet(SLOT_START_PROGRAM)) {
        std::fputs("Error: A zovtool can only be invoked by zov (zov -t <zovtool> -- app)\n", stderr);
        std::fputs(VersionText(), stderr);
        std::fflush(stderr);
        std::exit(0);
    }
    ClientState().SetClientStarted();
    ClientState().SetApplicationStarting();
    if (ZOV_IsProbeModeActive()) {
        if (!JitCallbacksEmpty() && ErrorTerminateEnabled()) {
            ErrorTerminate("JIT mode callback can be used only with ZOV_StartProgram().\n", ERROR_CODE_MISUSE);
        }
    } else {
        const CLIENT_LISTS &l = ClientLists();
        if ((!l.imageProbedList.empty() || !l.slot57List.empty() || !l.detachList.empty() ||
             l.attachCallback.function != nullptr) &&
            ErrorTerminateEnabled()) {
            ErrorTerminate("Probe mode callback can be used only with ZOV_StartProgramProbed().\n",
                           ERROR_CODE_MISUSE);
        }
        IEH_CALLBACKS::SetEnabled(SlowAssertsKnob() ? 1 : 0);
    }
    SlotFn<void (*)(BOOL)>(SLOT_START_PROGRAM)(ZOV_IsProbeModeActive());
}

BOOL JitCallbacksEmpty() {
    const CLIENT_LISTS &l = ClientLists();
    const CALLBACK_LIST *lists[] = {&l.insList,       &l.fragmentList,    &l.slot73List,     &l.slot70List,
                                    &l.slot71List,    &l.slot72List,      &l.slot52List,     &l.threadStartList,
                                    &l.threadFiniList, &l.slot64List,     &l.slot66List,     &l.slot67List};
    for (const CALLBACK_LIST *p : lists) {
        if (!p->empty()) return FALSE;
    }
    if (!l.slot68Map.empty() || !l.bufferMap.empty() || !l.unnamedList.empty()) return FALSE;
    if (l.unnamedSingleCallback.function != nullptr) return FALSE;
    if (!VmEventListsEmpty()) return FALSE;
    return IEH_CALLBACKS::IsGlobalListEmpty();
}

void ApplicationStartDispatcher() {
    CheckZovInitCalled();
    ZOV_LockClient();
    if (SlotSet(SLOT_APPLICATION_START_HOOK)) SlotFn<void (*)()>(SLOT_APPLICATION_START_HOOK)();
    ClientState().SetApplicationStarted();
    RunList<void (*)(uint64_t)>(ClientLists().appStartList);
    ZOV_UnlockClient();
}

void FiniDispatcher(uint32_t code, BOOL flag) {
    CheckZovInitCalled();
    ZOV_LockClient();
    CALLBACK_LIST copy = ClientLists().finiList;
    ZOV_UnlockClient();
    if (!copy.empty() || flag) {
        BOOL wanted = SlotFn<BOOL (*)()>(SLOT_FINI_WANTED)();
        if (wanted) SlotFn<void (*)()>(SLOT_FINI_BEFORE)();
        RunList<void (*)(uint32_t, uint64_t)>(copy, code);
        if (flag) SlotFn<void (*)(ADDRINT)>(SLOT_FINI_STEP)(0);
        if (wanted) SlotFn<void (*)()>(SLOT_FINI_AFTER)();
    }
    if (SlotSet(SLOT_69_DISPATCHER)) SlotFn<void (*)(uint32_t)>(SLOT_69_DISPATCHER)(code);
    if (StatisticKnob()) {
        WriteStatisticsToLog();
    }
    if (SlotFn<BOOL (*)()>(SLOT_END_AFTER_FINI)()) std::exit(0);
}

void DetachDispatcher() {
    CheckZovInitCalled();
    ZOV_LockClient();
    if (ClientState().IsClientDetachingFromApplication()) {
        CALLBACK_LIST copy = ClientLists().detachList;
        ClearImageCallbacks();
        ClearFollowChildList();
        ClearAllCallbackLists();
        ImageUnInitialize();
        if (SlotSet(SLOT_DETACH_HOOK)) SlotFn<void (*)()>(SLOT_DETACH_HOOK)();
        ClientState().SetClientDetachedFromApplication();
        RunList<void (*)(uint64_t)>(copy);
    }
    ZOV_UnlockClient();
}

void ClearAllDispatcher() {
    CheckZovInitCalled();
    ZOV_LockClient();
    ClearAllCallbackLists();
    ClearImageCallbacks();
    ClearFollowChildList();
    IEH_CALLBACKS::NotifyDetachCompleted();
    ZOV_UnlockClient();
}

void AttachDispatcher() {
    CheckZovInitCalled();
    ZOV_LockClient();
    if (ClientState().IsClientAttachingToApplication()) {
        CALLBACK_ENTRY cb = ClientLists().attachCallback;
        ClientLists().attachCallback = CALLBACK_ENTRY{nullptr, 0};
        if (cb.function != nullptr) reinterpret_cast<void (*)(uint64_t)>(cb.function)(cb.value);
        ImageInitialize();
    }
    ZOV_UnlockClient();
}

void ThreadStartDispatcher(THREADID tid, REG_CONTEXT *ctxt, uint32_t flags) {
    if (tid != 0) CLIENT_TLS::Instance()->InitCurrentTls(tid);
    IEH_CALLBACKS::NotifyThreadStart(tid);
    if (SlotSet(SLOT_THREAD_START_HOOK)) SlotFn<void (*)()>(SLOT_THREAD_START_HOOK)();
    CheckZovInitCalled();
    ZOV_LockClient();
    RunList<void (*)(THREADID, REG_CONTEXT *, uint32_t, uint64_t)>(ClientLists().threadStartList, tid, ctxt, flags);
    ZOV_UnlockClient();
    if (tid != 0) {
        ADDRINT sp = ZOV_ReadContextRegister(ctxt, REG_STACK_PTR);
        CallThreadStackCallbacks(tid, sp, flags);
    }
}

void ThreadFiniDispatcher(THREADID tid, REG_CONTEXT *ctxt, uint32_t code) {
    if (SlotSet(SLOT_ALL_BUFFER_FULL_CALLBACKS)) {
        VmLog("BUFFER", "Calling back for thread exit\n");
        SlotFn<void (*)(THREADID, REG_CONTEXT *)>(SLOT_ALL_BUFFER_FULL_CALLBACKS)(tid, ctxt);
        VmLog("BUFFER", "Freeing buffers for thread exit\n");
        SlotFn<void (*)(THREADID)>(SLOT_RELEASE_THREAD_BUFFERS)(tid);
    }
    CheckZovInitCalled();
    ZOV_LockClient();
    RunList<void (*)(THREADID, REG_CONTEXT *, uint32_t, uint64_t)>(ClientLists().threadFiniList, tid, ctxt, code);
    ZOV_UnlockClient();
    if (tid != 0) CallThreadExitCodeCallbacks(tid, code);
    IEH_CALLBACKS::NotifyThreadFini(tid);
    CLIENT_TLS::Instance()->DestructCurrentTls(tid);
}

void ThreadTlsInit(THREADID tid) {
    if (tid != 0) CLIENT_TLS::Instance()->InitCurrentTls(tid);
    IEH_CALLBACKS::NotifyThreadStart(tid);
}

void ThreadTlsFini(THREADID tid) {
    IEH_CALLBACKS::NotifyThreadFini(tid);
    CLIENT_TLS::Instance()->DestructCurrentTls(tid);
}

int32_t RegisterNewThread(void *a, void *b, void *c, void *d) {
    int32_t tid = SlotFn<int32_t (*)(void *, void *, void *, void *)>(SLOT_REGISTER_NEW_THREAD)(a, b, c, d);
    if (tid != -1) SlotFn<void (*)(THREADID)>(SLOT_THREAD_TLS_INIT)(static_cast<THREADID>(tid));
    return tid;
}

IADDR RTN_Replace(RTN rtn, AFUNPTR replacement) {
    if (ZOV_IsProbeModeActive() && ErrorTerminateEnabled()) {
        ErrorTerminate("RTN_Replace() must be used with ZOV_StartProgram().", ERROR_CODE_MISUSE);
    }
    CheckZovInitCalled();
    ZOV_LockClient();
    ReplacementList().push_back(REPLACEMENT_ENTRY{RTN_Address(rtn), replacement, 0, 0});
    ZOV_UnlockClient();
    return RTN_Address(rtn);
}

IADDR RTN_ReplaceProbed(RTN rtn, AFUNPTR replacement) {
    if (!ZOV_IsProbeModeActive() && ErrorTerminateEnabled()) {
        ErrorTerminate("RTN_ReplaceProbed() must be used with ZOV_StartProgramProbed().", ERROR_CODE_MISUSE);
    }
    return RTN_InsertProbe(rtn, replacement, FALSE);
}

IADDR RTN_ReplaceByMode(RTN rtn, AFUNPTR replacement) {
    return ZOV_IsProbeModeActive() ? RTN_ReplaceProbed(rtn, replacement) : RTN_Replace(rtn, replacement);
}

FRAGMENT *FRAGMENT::Create(uint32_t kind, IADDR address, RTN rtn) {
    CheckZovInitCalled();
    ZOV_LockClient();
    FRAGMENT *f = new (std::nothrow) FRAGMENT;
    if (f == nullptr) {
        ZOV_UnlockClient();
        return nullptr;
    }
    f->handle = SlotFn<void *(*)(IADDR, uint32_t, RTN)>(SLOT_FRAGMENT_CREATE)(address, kind, rtn);
    f->codeRtn = SlotFn<RTN (*)(void *)>(SLOT_FRAGMENT_RTN)(f->handle);
    INS first = FirstIns(f->codeRtn);
    f->appRtn = first != 0 ? RTN_FindByAddress(INS_Address(first)) : 0;
    ZOV_UnlockClient();
    return f;
}

void FRAGMENT::Destroy(FRAGMENT *fragment) {
    CheckZovInitCalled();
    ZOV_LockClient();
    SlotFn<void (*)(void *)>(SLOT_FRAGMENT_RELEASE)(fragment->handle);
    delete fragment;
    ZOV_UnlockClient();
}

BBL FRAGMENT::BblHead(const FRAGMENT *fragment) { return RTN_BblHead(fragment->codeRtn); }
RTN FRAGMENT::AppRtn(const FRAGMENT *fragment) { return fragment->appRtn; }
IADDR FRAGMENT::Address(const FRAGMENT *fragment) {
    INS first = FirstIns(fragment->codeRtn);
    return first != 0 ? CoreInsAddress(first) : ~static_cast<IADDR>(0);
}
INS FRAGMENT_InsHeadCallback(const FRAGMENT *fragment) { return FirstIns(fragment->codeRtn); }

BOOL INS_IsAddedForFunctionReplacement(INS ins) {
    void *bridge = ClientInt()->_INS_IsInsideFunReplaceBridge;
    if (AssertEnabled() && bridge == nullptr) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::INS_IsAddedForFunctionReplacement", __LINE__,
                      "assertion failed: ClientInt()->_INS_IsInsideFunReplaceBridge\n");
    }
    return reinterpret_cast<BOOL (*)(INS)>(bridge)(ins);
}

void CallFragmentCallbacks(void *handle) {
    CheckZovInitCalled();
    ZOV_LockClient();
    FRAGMENT record = MakeFragment(handle);
    bool added = false;
    ForEachIns(record.codeRtn, [&](INS ins) {
        if (!added && INS_IsAddedForFunctionReplacement(ins)) added = true;
    });
    if (!added) {
        CheckExecuteUninstrumentedCall(&record);
        SlotFn<void (*)(FRAGMENT *)>(SLOT_FRAGMENT_ANNOUNCE)(&record);
        RunList<void (*)(FRAGMENT *, uint64_t)>(ClientLists().fragmentList, &record);
        ForEachIns(record.codeRtn, [&](INS ins) {
            ReplayRoutineAddressList(ins);
            RunList<void (*)(INS, uint64_t)>(ClientLists().insList, ins);
        });
    }
    ZOV_UnlockClient();
}

void ReplacementDispatcher(void *handle, BOOL takeFirst) {
    CheckZovInitCalled();
    ZOV_LockClient();
    RTN codeRtn = SlotFn<RTN (*)(void *)>(SLOT_FRAGMENT_RTN)(handle);
    INS first = FirstIns(codeRtn);
    typedef void (*F)(INS, IADDR, AFUNPTR, BOOL, uint64_t);
    ForEachIns(codeRtn, [&](INS ins) {
        if (ins == first && !takeFirst) return;
        const std::vector<REPLACEMENT_ENTRY> &reps = ReplacementList();
        for (size_t i = 0; i < reps.size(); ++i) {
            if (reps[i].address == INS_Address(ins)) {
                SlotFn<F>(SLOT_JIT_REPLACE_AT_INS)(ins, reps[i].address, reps[i].replacement, reps[i].flag,
                                                   reps[i].value);
            }
        }
    });
    ZOV_UnlockClient();
}

void Slot73Dispatcher(void *handle) {
    CheckZovInitCalled();
    ZOV_LockClient();
    FRAGMENT record = MakeFragment(handle);
    const CALLBACK_LIST &list = ClientLists().slot73List;
    for (size_t i = 0; i < list.size(); ++i) {
        reinterpret_cast<void (*)(FRAGMENT *, uint64_t)>(list[i].function)(&record, 0);
    }
    ZOV_UnlockClient();
}

}  // namespace LEVEL_ZOVCLIENT
