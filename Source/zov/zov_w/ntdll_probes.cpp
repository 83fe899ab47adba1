/*
 * Puts probes on routines of ntdll.dll and turns their calls into events for the rest of the
 * client. One group follows the creation of child processes and threads and reports each success
 * through the process-event slot. The other watches section mappings and unmappings and passes
 * image views to the image tracker through its slot-table entries. Each group keeps a static table
 * whose entry holds the routine's name, its replacement, the original entry returned by the probe
 * and the probed address; each replacement reaches the original routine through its fixed index in
 * that table. Probes are installed once ntdll's image is known, and each table's installed probes
 * are removed at process exit.
 */
#include "ntdll_probes.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client_base.h"
#include "client_messages.h"
#include "core_records.h"
#include "message.h"
#include "os_services_windows.h"
#include "util.h"
#include "util_windows.h"
#include "zov_client_internal.h"
#include "zov_image.h"
#include "zov_image_client.h"
#include "zov_probe.h"

namespace LEVEL_ZOVCLIENT {

namespace {

// Event codes passed as the first argument to the process-event slot; ReportEvent forwards them
// unchanged.
const int32_t EVENT_CREATE_PROCESS = ZOV_CONTRACT::PROCESS_EVENT_CREATE_PROCESS;
const int32_t EVENT_CREATE_USER_PROCESS = ZOV_CONTRACT::PROCESS_EVENT_CREATE_USER_PROCESS;
const int32_t EVENT_CREATE_THREAD = ZOV_CONTRACT::PROCESS_EVENT_CREATE_THREAD;
const int32_t EVENT_CREATE_THREAD_EX = ZOV_CONTRACT::PROCESS_EVENT_CREATE_THREAD_EX;
const int32_t EVENT_RESUME_THREAD = ZOV_CONTRACT::PROCESS_EVENT_RESUME_THREAD;
const int32_t EVENT_TERMINATE_PROCESS = ZOV_CONTRACT::PROCESS_EVENT_TERMINATE_PROCESS;

// Removes only the probes that were installed, which are the entries with an original, and clears
// that original so a second run removes nothing.
void RemoveTableProbes(NTDLL_PROBE *table, int count) {
    for (int i = 0; i < count; ++i) {
        if (table[i].original != nullptr) {
            RemoveProbeAt(table[i].address);
            table[i].original = nullptr;
        }
    }
}

// The event reaches the slot only after the application has started; until then it is dropped. The
// client lock is held around both the check and the call.
void ReportEvent(int32_t code, BOOL flag, void *a, void *b, void *c) {
    EnterClientLock();
    if (ClientState().IsApplicationStarted()) {
        SlotFn<void (*)(int32_t, BOOL, void *, void *, void *)>(SLOT_REPORT_PROCESS_EVENT)(code, flag, a, b, c);
    }
    LeaveClientLock();
}

uint32_t OwnProcessId() { return GetCurrentProcessId(); }

// Minus one is the current-process pseudo-handle and counts as this process; any other handle is
// compared by its process id.
bool NamesAnotherProcess(void *process) {
    if (process == reinterpret_cast<void *>(-1)) return false;
    return LEVEL_BASE::ProcessIdFromHandle(static_cast<HANDLE>(process)) != OwnProcessId();
}

// Casts the stored original entry to the signature of the probe that calls it.
template <typename F>
F Original(NTDLL_PROBE *table, int index) {
    return reinterpret_cast<F>(table[index].original);
}

// The calling thread's information block (its self pointer at gs:0x30).
NT_TIB *CurrentTib() {
    NT_TIB *tib;
    __asm__("movq %%gs:0x30, %0" : "=r"(tib));
    return tib;
}

// A case-insensitive suffix test, so any full path ending in ntdll.dll matches.
bool IsNtdll(IMG img) { return LEVEL_BASE::EndsWithNoCase(IMG_Name(img), "ntdll.dll"); }

void RegisterMappingQueue();

}  // namespace

// The entry order fixes the indices used below: 0 NtCreateProcess through 6 NtTerminateProcess,
// with 2 and 4 installed only on version 6.0 and later.
NTDLL_PROBE *FollowChildProbeTable() {
    static NTDLL_PROBE table[FOLLOW_CHILD_PROBES] = {
        {nullptr, 0, reinterpret_cast<void *>(&NtCreateProcessProbe), "NtCreateProcess"},
        {nullptr, 0, reinterpret_cast<void *>(&NtCreateProcessExProbe), "NtCreateProcessEx"},
        {nullptr, 0, reinterpret_cast<void *>(&NtCreateUserProcessProbe), "NtCreateUserProcess"},
        {nullptr, 0, reinterpret_cast<void *>(&NtCreateThreadProbe), "NtCreateThread"},
        {nullptr, 0, reinterpret_cast<void *>(&NtCreateThreadExProbe), "NtCreateThreadEx"},
        {nullptr, 0, reinterpret_cast<void *>(&NtResumeThreadProbe), "NtResumeThread"},
        {nullptr, 0, reinterpret_cast<void *>(&NtTerminateProcessProbe), "NtTerminateProcess"},
    };
    // The initializer runs once, on the first call, and registers an exit handler. That handler
    // calls this function again and gets the same static table.
    static bool exitRegistered = (std::atexit([] { RemoveTableProbes(FollowChildProbeTable(), FOLLOW_CHILD_PROBES); }), true);
    (void)exitRegistered;
    return table;
}

// Index 0 maps a view and index 1 unmaps one; the DLL-load probes reach their originals through
// these indices.
NTDLL_PROBE *DllLoadProbeTable() {
    static NTDLL_PROBE table[DLL_LOAD_PROBES] = {
        {nullptr, 0, reinterpret_cast<void *>(&NtMapViewOfSectionProbe), "NtMapViewOfSection"},
        {nullptr, 0, reinterpret_cast<void *>(&NtUnmapViewOfSectionProbe), "NtUnmapViewOfSection"},
    };
    static bool exitRegistered = (std::atexit([] { RemoveTableProbes(DllLoadProbeTable(), DLL_LOAD_PROBES); }), true);
    (void)exitRegistered;
    return table;
}

// Undecorates each registered symbol of the image until one matches the name. The symbol's value
// plus the image's low address gives the routine. The first match that is a valid routine, safe
// for probed replacement, is replaced. Its returned original and its address are stored in the
// entry. The result is TRUE whenever the entry has an original, including one stored by an earlier
// call.
BOOL InstallNtdllProbe(NTDLL_PROBE *table, IMG img, const char *name, int index) {
    NTDLL_PROBE &entry = table[index];
    for (SYM s = LEVEL_CORE::ImgRec(img).regsym_head; s > 0; s = LEVEL_CORE::SymRec(s).next) {
        std::string undecorated;
        ZOV_UndecorateName(undecorated, SYM_Name(s), 1);
        if (undecorated != name) continue;
        IADDR address = SYM_Value(s) + IMG_LowAddress(img);
        RTN rtn = RTN_FindByAddress(address);
        if (RTN_Valid(rtn) && RTN_IsSafeForProbedReplacement(rtn)) {
            entry.original =
                reinterpret_cast<void *>(RTN_ReplaceProbed(rtn, reinterpret_cast<AFUNPTR>(entry.replacement)));
            entry.address = address;
            break;
        }
    }
    return entry.original != nullptr ? TRUE : FALSE;
}

namespace {

void InstallFollowChildProbe(NTDLL_PROBE *table, IMG img, int index) {
    // A failed follow-child probe is a warning, whereas a failed DLL-load probe below is only a
    // log message.
    if (!InstallNtdllProbe(table, img, table[index].name, index) && LEVEL_BASE::MessageTypeWarning.on()) {
        LEVEL_BASE::MessageTypeWarning.Message(
            std::string("follow_execv is not fully functional due to failure to probe ") + table[index].name + "\n",
            true, 0, 0);
    }
}

void InstallDllLoadProbe(NTDLL_PROBE *table, IMG img, int index) {
    if (!InstallNtdllProbe(table, img, table[index].name, index) && LEVEL_BASE::MessageTypeLog.on()) {
        LEVEL_BASE::MessageTypeLog.Message(std::string("DLL load event delivery not fully functional due to "
                                                       "failure to probe ") +
                                               table[index].name + "\n",
                                           true, 0, 0);
    }
}

void InstallFollowChildProbes(NTDLL_PROBE *table, IMG img) {
    if (!IsNtdll(img)) return;
    // Indices 2 (NtCreateUserProcess) and 4 (NtCreateThreadEx) are left for the version test
    // below.
    for (int index : {0, 1, 3, 5, 6}) InstallFollowChildProbe(table, img, index);
    // A null version pointer counts as version 0, so only the five probes above are installed.
    const uint64_t *version = SlotFn<const uint64_t *(*)()>(SLOT_OS_VERSION)();
    uint64_t v = version != nullptr ? *version : 0;
    // Version 6.0 or later, whatever the minor version (6.1 and 6.3 create
    // processes through NtCreateUserProcess too).
    if (v >= (uint64_t(6) << 32)) {
        InstallFollowChildProbe(table, img, 2);
        InstallFollowChildProbe(table, img, 4);
    }
}

}  // namespace

// Called per image; both groups act only on ntdll.dll. The follow-child test sits inside
// InstallFollowChildProbes.
void InstallNtdllProbes(IMG img) {
    NTDLL_PROBE *dll = DllLoadProbeTable();
    if (IsNtdll(img)) {
        // The client lock gets the queue counter and its drain routine before the mapping probes
        // exist, so every queued mapping has a drain.
        RegisterMappingQueue();
        InstallDllLoadProbe(dll, img, 0);
        InstallDllLoadProbe(dll, img, 1);
    }
    if (SlotFn<BOOL (*)()>(SLOT_FOLLOW_CHILD_WANTED)()) InstallFollowChildProbes(FollowChildProbeTable(), img);
}

// ------------------------------------------------------------- follow child

NTSTATUS_T NtCreateProcessProbe(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7, void *a8) {
    typedef NTSTATUS_T (*F)(void *, void *, void *, void *, void *, void *, void *, void *);
    // The original runs first, and the event is sent only for a non-negative NTSTATUS (success or
    // informational).
    NTSTATUS_T status = Original<F>(FollowChildProbeTable(), 0)(a1, a2, a3, a4, a5, a6, a7, a8);
    if (status >= 0) ReportEvent(EVENT_CREATE_PROCESS, TRUE, a1, nullptr, nullptr);
    return status;
}

NTSTATUS_T NtCreateProcessExProbe(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7, void *a8,
                                  void *a9) {
    typedef NTSTATUS_T (*F)(void *, void *, void *, void *, void *, void *, void *, void *, void *);
    NTSTATUS_T status = Original<F>(FollowChildProbeTable(), 1)(a1, a2, a3, a4, a5, a6, a7, a8, a9);
    if (status >= 0) ReportEvent(EVENT_CREATE_PROCESS, TRUE, a1, nullptr, nullptr);
    return status;
}

NTSTATUS_T NtCreateUserProcessProbe(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, uint32_t a7,
                                    uint32_t a8, void *a9, void *a10, void *a11) {
    typedef NTSTATUS_T (*F)(void *, void *, void *, void *, void *, void *, uint32_t, uint32_t, void *, void *,
                            void *);
    NTSTATUS_T status = Original<F>(FollowChildProbeTable(), 2)(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
    if (status >= 0) {
        // A nonzero eighth argument is reported as TRUE through a pointer to this local, which
        // lives only during the report.
        BOOL suspended = a8 != 0 ? TRUE : FALSE;
        ReportEvent(EVENT_CREATE_USER_PROCESS, TRUE, a1, a2, &suspended);
    }
    return status;
}

NTSTATUS_T NtCreateThreadProbe(void *a1, void *a2, void *a3, void *process, void *a5, void *a6, void *a7,
                               uint8_t suspended) {
    typedef NTSTATUS_T (*F)(void *, void *, void *, void *, void *, void *, void *, uint8_t);
    NTSTATUS_T status = Original<F>(FollowChildProbeTable(), 3)(a1, a2, a3, process, a5, a6, a7, suspended);
    if (status >= 0 && NamesAnotherProcess(process)) {
        BOOL s = suspended != 0 ? TRUE : FALSE;
        // Threads made in this process are not reported. The handle is passed by address, and the
        // address stays valid only for the call.
        ReportEvent(EVENT_CREATE_THREAD, TRUE, &process, a1, &s);
    }
    return status;
}

NTSTATUS_T NtCreateThreadExProbe(void *a1, void *a2, void *a3, void *process, void *a5, void *a6, uint32_t flags,
                                 uintptr_t a8, uintptr_t a9, uintptr_t a10, void *a11) {
    typedef NTSTATUS_T (*F)(void *, void *, void *, void *, void *, void *, uint32_t, uintptr_t, uintptr_t,
                            uintptr_t, void *);
    NTSTATUS_T status = Original<F>(FollowChildProbeTable(), 4)(a1, a2, a3, process, a5, a6, flags, a8, a9, a10, a11);
    if (status >= 0 && NamesAnotherProcess(process)) {
        // Any nonzero creation flags are reported as TRUE.
        BOOL s = flags != 0 ? TRUE : FALSE;
        ReportEvent(EVENT_CREATE_THREAD_EX, TRUE, &process, a1, &s);
    }
    return status;
}

NTSTATUS_T NtResumeThreadProbe(void *thread, void *previousCount) {
    // Unlike the other probes, this one reports before the original runs, and with FALSE. Minus
    // two, the current-thread pseudo-handle, and threads of this process are skipped.
    if (thread != reinterpret_cast<void *>(-2) &&
        LEVEL_BASE::ProcessIdFromThreadHandle(static_cast<HANDLE>(thread)) != OwnProcessId()) {
        ReportEvent(EVENT_RESUME_THREAD, FALSE, nullptr, &thread, nullptr);
    }
    typedef NTSTATUS_T (*F)(void *, void *);
    return Original<F>(FollowChildProbeTable(), 5)(thread, previousCount);
}

NTSTATUS_T NtTerminateProcessProbe(void *process, int32_t exitStatus) {
    typedef NTSTATUS_T (*F)(void *, int32_t);
    NTSTATUS_T status = Original<F>(FollowChildProbeTable(), 6)(process, exitStatus);
    // Ending this process (a null handle or minus one) is not reported; only a successful end of
    // another process is.
    if (status >= 0 && process != nullptr && process != reinterpret_cast<void *>(-1) &&
        NamesAnotherProcess(process)) {
        ReportEvent(EVENT_TERMINATE_PROCESS, TRUE, &process, nullptr, nullptr);
    }
    return status;
}

// ---------------------------------------------------------------- DLL load

// Image mappings are reported while the loader lock is held (the loader
// maps a DLL inside LdrLoadDll). Waiting there for the client lock could
// deadlock: its holder may itself need the loader lock (a tool callback that
// loads a DLL, the symbol engine loading its own). So the client lock is
// only waited for a short, bounded time; when it stays busy the mapping is
// queued. The client lock delivers the queue, in order, with the lock held:
// its holder does so as it releases it (or the next thread to take it with a
// bounded wait, as here or at the end of the process). The queuing thread
// tries the lock once more without waiting afterwards, in case the holder
// released it just before the mapping was counted. Unmappings take the same
// road, in the same queue.
namespace {

// An unmapping carries only its base; its size is 0 and its path empty.
struct PENDING_MAPPING {
    bool unmap;
    uint64_t base;
    uint64_t size;
    std::string path;
};
// Guards the vector. The vector is allocated on the first queued mapping and is never freed here.
SRWLOCK g_pendingLock = SRWLOCK_INIT;
std::vector<PENDING_MAPPING> *g_pending = nullptr;
// Read without the SRW lock by the client lock and the drain loop; nonzero means entries may be
// waiting.
volatile LONG g_pendingCount = 0;

const uint32_t kMapLockWaitMs = 50;

// The count is raised after the push and under the same lock, so a drain that sees it nonzero
// finds the entry.
void QueueMapping(bool unmap, uint64_t base, uint64_t size, std::string path) {
    AcquireSRWLockExclusive(&g_pendingLock);
    if (g_pending == nullptr) g_pending = new std::vector<PENDING_MAPPING>();
    g_pending->push_back(PENDING_MAPPING{unmap, base, size, std::move(path)});
    InterlockedIncrement(&g_pendingCount);
    ReleaseSRWLockExclusive(&g_pendingLock);
}

// Reaches the tracker's AddImage and DeliverLoad through the slot table: the image is recorded
// first and then its load callback runs once.
void DeliverMapping(uint64_t base, uint64_t size, const std::string &path) {
    SlotFn<BOOL (*)(uint64_t, uint64_t, std::string)>(SLOT_TRACKER_ADD_IMAGE)(base, size, path);
    SlotFn<BOOL (*)(uint64_t)>(SLOT_TRACKER_DELIVER_LOAD)(base);
}

// With the client lock held: the queued mappings, oldest first.
void DeliverQueuedMappings() {
    // The loop repeats because delivery can map more images, which queue and raise the count
    // again. The swap and the reset happen under one lock, so any entry queued later raises the
    // count anew.
    while (g_pendingCount != 0) {
        std::vector<PENDING_MAPPING> batch;
        AcquireSRWLockExclusive(&g_pendingLock);
        if (g_pending != nullptr) batch.swap(*g_pending);
        InterlockedExchange(&g_pendingCount, 0);
        ReleaseSRWLockExclusive(&g_pendingLock);
        for (const PENDING_MAPPING &m : batch) {
            if (m.unmap) {
                SlotFn<BOOL (*)(uint64_t)>(SLOT_TRACKER_REMOVE_IMAGE)(m.base);
                continue;
            }
            // One unmapped meanwhile is no image there any more.
            LEVEL_BASE::MEMORY_REGION_INFO region;
            region._process = GetCurrentProcess();
            // A queued mapping whose base is now free or not an image is dropped; unmappings are
            // forwarded unchecked.
            if (LEVEL_BASE::QueryMemoryRegion(region, m.base) && region._info.State != MEM_FREE &&
                (region._info.Type & MEM_IMAGE) != 0) {
                DeliverMapping(m.base, m.size, m.path);
            }
        }
    }
}

// The client lock's drain of the queue; before the program starts the
// mappings stay queued.
bool DrainQueuedMappingsLocked() {
    // Returning false leaves the queue untouched until the application has started.
    if (!ClientState().IsApplicationStarted()) return false;
    DeliverQueuedMappings();
    return true;
}

void RegisterMappingQueue() { SetClientLockQueue(&g_pendingCount, &DrainQueuedMappingsLocked); }

// Queues first, then tries the client lock once without waiting, in case its holder released it
// before the count rose.
void QueueAndTryDrain(bool unmap, uint64_t base, uint64_t size, std::string path) {
    QueueMapping(unmap, base, size, std::move(path));
    TryDrainClientLockQueue(GetThreadId());
}

}  // namespace

NTSTATUS_T NtMapViewOfSectionProbe(void *section, void *process, void **base, uintptr_t zeroBits,
                                   uintptr_t commitSize, void *offset, uintptr_t *viewSize, uint32_t inherit,
                                   uint32_t allocationType, uint32_t protection) {
    typedef NTSTATUS_T (*F)(void *, void *, void **, uintptr_t, uintptr_t, void *, uintptr_t *, uint32_t, uint32_t,
                            uint32_t);
    NTSTATUS_T status = Original<F>(DllLoadProbeTable(), 0)(section, process, base, zeroBits, commitSize, offset,
                                                           viewSize, inherit, allocationType, protection);
    // Mappings into other processes pass straight through.
    if (NamesAnotherProcess(process)) return status;
    // What was mapped, found without the client lock.
    uint64_t b = 0;
    uint64_t size = 0;
    std::string utf8;
    // Only a successful, non-empty image view with a path sets size. With size 0, nothing is
    // queued or delivered.
    if (status >= 0 && viewSize != nullptr && *viewSize != 0 && base != nullptr) {
        b = reinterpret_cast<uint64_t>(*base);
        LEVEL_BASE::MEMORY_REGION_INFO region;
        region._process = GetCurrentProcess();
        if (LEVEL_BASE::QueryMemoryRegion(region, b) && region._info.State != MEM_FREE &&
            (region._info.Type & MEM_IMAGE) != 0) {
            // The path is taken from the calling thread's ArbitraryUserPointer; an empty or null
            // one leaves the view unreported.
            const wchar_t *path = static_cast<const wchar_t *>(CurrentTib()->ArbitraryUserPointer);
            if (path != nullptr && path[0] != L'\0') {
                utf8 = LEVEL_BASE::WideStringToUtf8(path);
                size = *viewSize;
            }
        }
    }
    // When the bounded wait fails, the mapping is queued for the lock's holder instead.
    if (!ZOV_LockClientBounded(kMapLockWaitMs, nullptr)) {
        if (size != 0) QueueAndTryDrain(false, b, size, std::move(utf8));
        return status;
    }
    // Queued mappings go first to keep their order. Before the application starts, a mapping seen
    // here with the lock held is neither delivered nor queued.
    if (ClientState().IsApplicationStarted()) {
        DeliverQueuedMappings();
        if (size != 0) DeliverMapping(b, size, utf8);
    }
    LeaveClientLock();
    return status;
}

NTSTATUS_T NtUnmapViewOfSectionProbe(void *process, void *base) {
    typedef NTSTATUS_T (*F)(void *, void *);
    // Unmappings in another process skip the tracker entirely.
    if (NamesAnotherProcess(process)) return Original<F>(DllLoadProbeTable(), 1)(process, base);
    // FreeLibrary unmaps under the loader lock too: the same bounded wait.
    if (!ZOV_LockClientBounded(kMapLockWaitMs, nullptr)) {
        // Queued removals are applied later, after the view is already gone.
        QueueAndTryDrain(true, reinterpret_cast<uint64_t>(base), 0, std::string());
    } else {
        if (ClientState().IsApplicationStarted()) {
            DeliverQueuedMappings();
            // Here the removal, and any unload callback it runs, happens before the original
            // unmaps the view.
            SlotFn<BOOL (*)(uint64_t)>(SLOT_TRACKER_REMOVE_IMAGE)(reinterpret_cast<uint64_t>(base));
        }
        LeaveClientLock();
    }
    return Original<F>(DllLoadProbeTable(), 1)(process, base);
}

}  // namespace LEVEL_ZOVCLIENT
