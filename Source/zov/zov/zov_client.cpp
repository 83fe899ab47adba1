// Client start-up: ZOV_Init, the writing of the client's callbacks into the
// slot table, the command-line step, the panic callback and the knobs that
// start-up reads.
#include <cstdio>
#include <string>

#include "client_base.h"
#include "client_messages.h"
#include "zov_client_internal.h"
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

namespace {

const char *const kFile = "Source\\zov\\zov\\zov_client";

// Writes a function's address into a slot as an untyped pointer; the VM must call it with the
// matching signature.
template <typename F>
void Store(unsigned slot, F f) {
    ClientInt()->Slot(slot) = reinterpret_cast<void *>(f);
}

}  // namespace

void InitializeCallBacks() {
    LEVEL_VM::ZOVCLIENTINT *t = ClientInt();
    if (AssertEnabled() && static_cast<uint32_t>(t->_magic) != LEVEL_VM::ZOVCLIENTINT::MAGIC) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::InitializeCallBacks", __LINE__,
                      "assertion failed: ClientInt()->_magic == ZOVCLIENTINT::MAGIC\n");
    }
    // The tracker slots start empty here and are filled later during image initialisation, which
    // the start-up test checks after main.
    t->Slot(SLOT_TRACKER_ADD_IMAGE) = nullptr;
    t->Slot(SLOT_TRACKER_DELIVER_LOAD) = nullptr;
    t->Slot(SLOT_TRACKER_REMOVE_IMAGE) = nullptr;

    Store(SLOT_CALL_FRAGMENT_CALLBACKS, &CallFragmentCallbacks);
    Store(SLOT_REPLACEMENT_DISPATCHER, &ReplacementDispatcher);
    Store(SLOT_52_DISPATCHER, &Slot52Dispatcher);
    Store(SLOT_DETACH_DISPATCHER, &DetachDispatcher);
    Store(SLOT_ATTACH_DISPATCHER, &AttachDispatcher);
    Store(SLOT_CLEAR_ALL_DISPATCHER, &ClearAllDispatcher);
    Store(SLOT_APPLICATION_START_DISPATCHER, &ApplicationStartDispatcher);
    Store(SLOT_57_DISPATCHER, &Slot57Dispatcher);
    Store(SLOT_THREAD_START_DISPATCHER, &ThreadStartDispatcher);
    Store(SLOT_THREAD_FINI_DISPATCHER, &ThreadFiniDispatcher);
    Store(SLOT_THREAD_TLS_INIT, &ThreadTlsInit);
    Store(SLOT_THREAD_TLS_FINI, &ThreadTlsFini);
    Store(SLOT_64_DISPATCHER, &Slot64Dispatcher);
    Store(SLOT_INTERNAL_EXCEPTION_DISPATCHER, &InternalExceptionDispatcher);
    Store(SLOT_66_DISPATCHER, &Slot66Dispatcher);
    Store(SLOT_67_DISPATCHER, &Slot67Dispatcher);
    Store(SLOT_68_DISPATCHER, &Slot68Dispatcher);
    Store(SLOT_69_DISPATCHER, &Slot69Dispatcher);
    Store(SLOT_70_DISPATCHER, &Slot70Dispatcher);
    Store(SLOT_71_DISPATCHER, &Slot71Dispatcher);
    Store(SLOT_72_DISPATCHER, &Slot72Dispatcher);
    Store(SLOT_73_DISPATCHER, &Slot73Dispatcher);
    Store(SLOT_FINI_DISPATCHER, &FiniDispatcher);
    Store(SLOT_SINGLE_CALLBACK_DISPATCHER, &SingleCallbackDispatcher);
    Store(SLOT_OPEN_RTN, &Open_Rtn);
    Store(SLOT_CLOSE_RTN, &Close_Rtn);
    Store(SLOT_RTN_SIZE, &RTN_Size);
    Store(SLOT_LOCK_CLIENT, &ZOV_LockClient);
    Store(SLOT_UNLOCK_CLIENT, &ZOV_UnlockClient);
    Store(SLOT_CLIENT_LOCK_OWNED_BY, &ClientLockOwnedBy);
    Store(SLOT_IMG_FIND_BY_ADDRESS, &IMG_FindByAddress);
    Store(SLOT_BUFFER_FULL_CALLBACK, &CallBufferFullCallback);
    Store(SLOT_ALL_BUFFER_FULL_CALLBACKS, &CallAllBufferFullCallbacks);
    Store(SLOT_FRAGMENT_INS_HEAD, &FRAGMENT_InsHeadCallback);

    // Further dispatchers are registered after the fixed slots have been written.
    RegisterVmEventDispatchers();
    RegisterFollowChildDispatcher();
}

// Returns TRUE when the caller should print usage and stop: either help was asked for or the knobs
// failed to parse. It returns FALSE to go on.
BOOL ProcessCommandLine(int32_t argc, char **argv) {
    int32_t count = 0;
    char **toolArgs = nullptr;
    if (!FindToolArguments(argc, argv, &count, &toolArgs)) {
        if (ErrorTerminateEnabled()) {
            ErrorTerminate("Malformed command line, tool arguments\n", ERROR_CODE_COMMAND_LINE);
        }
        // When termination on error is off, a malformed line falls through with no tool arguments
        // at all.
        count = 0;
        toolArgs = nullptr;
    }
    // The first tool argument is the tool's image name.
    const char *imageName = count >= 1 ? toolArgs[0] : nullptr;

    std::string errorText;
    bool ok = ParseToolKnobs(count, toolArgs, &errorText);
    CheckAllKnobs();

    std::string name = LogFileKnob();
    // A unique log name adds a dot and the process id, so "zovtool.log" becomes, for example,
    // "zovtool.log.1234".
    if (UniqueLogFileKnob()) name += "." + std::to_string(static_cast<int32_t>(ProcessId()));
    // The log is registered before the help check, so even a help run has its log file set up.
    RegisterLogFile(name, AppendLogfileKnob());

    if (HelpRequested()) return TRUE;
    if (imageName != nullptr) RegisterImageName(imageName);
    if (!ok) WarningMessage(errorText);
    return ok ? FALSE : TRUE;
}

void PanicCallback() {
    std::string records = VersionBuildRecords();
    std::fwrite(records.data(), 1, records.size(), stdout);
    std::fflush(stdout);
}

BOOL ZOV_Init(int32_t argc, char **argv) {
    DisableStartupMessageTypes();
    RegisterPanicCallBack(&PanicCallback);

    void *masterArrays = nullptr;
    void *masterAttributes = nullptr;
    void *hook = nullptr;
    // The VM hands back its tables. Mirroring its pools makes client allocations land in the VM's
    // pools, as the start-up test checks with the routine pool.
    SlotFn<void (*)(void **, void **, void **)>(SLOT_MASTER_TABLES)(&masterArrays, &masterAttributes, &hook);
    MirrorPoolsFromMaster(masterArrays);
    MirrorAttributes(masterAttributes);
    if (hook != nullptr) RegisterMessageHook(hook);
    WarmUpHeap();

    // The client is marked initialised before the callbacks and the command line are handled.
    ClientState().SetClientInitialized();
    ResetClientLock();
    SetAddrintFormat(true);
    InitializeCallBacks();
    RegisterDebugInterpreterDispatcher();
    // The command line's result becomes ZOV_Init's result; the decoder is still set up before
    // returning, even when the caller is about to stop.
    BOOL result = ProcessCommandLine(argc, argv);
    InitDecoder();
    return result;
}

}  // namespace LEVEL_ZOVCLIENT
