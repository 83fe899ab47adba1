/*
 * Implements the native OS layer, mostly by calling ntdll's native services directly. A load-time
 * object builds the two process-wide records before other code asks for them: the memory record
 * and the WOW64 record. The memory record holds the system's page size, allocation granularity and
 * user address limits, plus a running count of allocated bytes. Allocate and Free keep that count
 * in step with the sizes the system reports back. AllocationRange walks a region chain to find one
 * whole allocation, and both Free's retry and AllocationSizeAtBase rely on it. The remaining
 * functions are independent wrappers for process and thread ids, waits, PE header checks, native
 * files, security attributes and error texts.
 */
#include "util_windows.h"

#include <winternl.h>

#include <cstdlib>
#include <cstring>

#include "message.h"
#include "os_services.h"
#include "os_services_windows.h"

extern "C" {
// All but RtlGetFullPathName_U return an NTSTATUS that callers test with NtSuccess;
// RtlGetFullPathName_U returns a length in bytes, with 0 meaning failure.
NTSTATUS NTAPI NtAllocateVirtualMemory(HANDLE process, PVOID* base, ULONG_PTR zero_bits, PSIZE_T size,
                                       ULONG type, ULONG protect);
NTSTATUS NTAPI NtFreeVirtualMemory(HANDLE process, PVOID* base, PSIZE_T size, ULONG type);
NTSTATUS NTAPI NtQueryVirtualMemory(HANDLE process, PVOID base, int info_class, PVOID info, SIZE_T length,
                                    PSIZE_T result_length);
NTSTATUS NTAPI NtDuplicateObject(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target,
                                 ACCESS_MASK access, ULONG attributes, ULONG options);
NTSTATUS NTAPI NtWaitForMultipleObjects(ULONG count, const HANDLE* handles, int wait_type, BOOLEAN alertable,
                                        PLARGE_INTEGER timeout);
NTSTATUS NTAPI NtDelayExecution(BOOLEAN alertable, PLARGE_INTEGER interval);
NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context, PIO_STATUS_BLOCK status,
                           PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
ULONG NTAPI RtlGetFullPathName_U(PCWSTR name, ULONG size, PWSTR buffer, PWSTR* file_part);
NTSTATUS NTAPI RtlCreateSecurityDescriptor(PVOID descriptor, ULONG revision);
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PVOID descriptor, BOOLEAN present, PACL dacl, BOOLEAN defaulted);
}

namespace LEVEL_BASE {

namespace {
// Success and informational statuses are non-negative; warnings and errors have the top bit set,
// so they read as negative.
inline bool NtSuccess(NTSTATUS s) { return s >= 0; }
// These are the system's pseudo handles for the calling process and thread; they are never closed.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(-1);
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(-2);

// The system's basic information (64 bytes).
struct BASIC_INFORMATION {
    ULONG reserved;
    ULONG timer_resolution;
    ULONG page_size;
    ULONG physical_pages;
    ULONG lowest_physical_page;
    ULONG highest_physical_page;
    ULONG allocation_granularity;
    ULONG_PTR minimum_user_address;
    ULONG_PTR maximum_user_address;
    ULONG_PTR active_processors;
    CCHAR processor_count;
};

// Must match the system's basic process record byte for byte, because the query below writes into
// it; the assertion catches a layout drift.
struct PROCESS_BASIC {
    NTSTATUS exit_status;
    PVOID peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR unique_process_id;
    ULONG_PTR parent_process_id;
};
static_assert(sizeof(PROCESS_BASIC) == 48, "process basic information is 48 bytes");

// Laid out like the system's basic thread record (class 0), which NtQueryInformationThread fills
// whole.
struct THREAD_BASIC {
    NTSTATUS exit_status;
    PVOID teb;
    HANDLE unique_process;
    HANDLE unique_thread;
    ULONG_PTR affinity;
    LONG priority;
    LONG base_priority;
};
static_assert(sizeof(THREAD_BASIC) == 48, "thread basic information is 48 bytes");

const int kMemoryBasicInformation = 0;
const int kProcessWow64Information = 26;

// A negative interval means relative time in 100 ns units, so 250 ms becomes -2,500,000.
void RelativeInterval(uint32_t ms, LARGE_INTEGER* li) { li->QuadPart = -int64_t(ms) * 10000; }

// Both records are filled while the library loads, on one thread.
struct LOAD_TIME_RECORDS {
    // Runs during static initialisation, so the unlocked made flags in both Instance methods are
    // set while only one thread runs.
    LOAD_TIME_RECORDS() {
        WIN_MEM_INFO::Instance();
        WOW64_INFO::Instance();
    }
} g_load_time_records;
}  // namespace

// Reads the last-error field at offset 0x68 of the thread block that gs points at, without a
// system call.
uint32_t ThreadLastError() {
    uint32_t v;
    __asm__ volatile("movl %%gs:0x68, %0" : "=r"(v));
    return v;
}

// --- Memory
WIN_MEM_INFO::WIN_MEM_INFO() : _bytesAllocated(0) {
    BASIC_INFORMATION info;
    memset(&info, 0, sizeof(info));
    NTSTATUS s = NtQuerySystemInformation(SystemBasicInformation, &info, sizeof(info), nullptr);
    if (!NtSuccess(s)) {
        // The record cannot be filled without it: end here.
        *static_cast<volatile int*>(nullptr) = 0;
    }
    _pageSize = info.page_size;
    _allocationGranularity = info.allocation_granularity;
    _lowestUserAddress = info.minimum_user_address;
    _highestUserAddress = info.maximum_user_address;
}

// Builds the record once, by placement new into static storage. The made flag has no lock, so a
// first call made while several threads run could race; the load-time object prevents this by
// making the first call early.
WIN_MEM_INFO& WIN_MEM_INFO::Instance() {
    static bool made = false;
    static char storage[sizeof(WIN_MEM_INFO)] __attribute__((aligned(16)));
    if (!made) {
        new (storage) WIN_MEM_INFO();
        made = true;
    }
    return *reinterpret_cast<WIN_MEM_INFO*>(storage);
}

// PAGE_NOACCESS only reserves. Any other protection reserves and commits in one call. The system
// may round base down and size up, and writes the granted values back into base and size.
bool WIN_MEM_INFO::Allocate(ADDRESS_RANGE& range, uint32_t page_protection, bool fixed) {
    ULONG type = (page_protection == PAGE_NOACCESS) ? MEM_RESERVE : (MEM_RESERVE | MEM_COMMIT);
    PVOID base = reinterpret_cast<PVOID>(range._base);
    SIZE_T size = SIZE_T(range._size);
    NTSTATUS s = NtAllocateVirtualMemory(kCurrentProcess, &base, 0, &size, type, page_protection);
    // Only a request at a given base gets a second try. If fixed is set, the retry commits within
    // what is presumably an existing reservation at that base; otherwise a null base lets the
    // system choose any address.
    if (!NtSuccess(s) && range._base != 0) {
        base = reinterpret_cast<PVOID>(range._base);
        size = SIZE_T(range._size);
        if (fixed) {
            s = NtAllocateVirtualMemory(kCurrentProcess, &base, 0, &size, MEM_COMMIT, page_protection);
        } else {
            base = nullptr;
            s = NtAllocateVirtualMemory(kCurrentProcess, &base, 0, &size, type, page_protection);
        }
    }
    if (!NtSuccess(s)) return false;
    // Counts the granted size, which can exceed the requested one after rounding: for example, a
    // request for 0x1800 bytes with 0x1000-byte pages is counted as 0x2000.
    _bytesAllocated += size;
    range._base = reinterpret_cast<uint64_t>(base);
    range._size = size;
    return true;
}

// With MEM_RELEASE, a successful call writes back the size actually released, so the count drops
// by what the system freed.
bool WIN_MEM_INFO::Free(ADDRESS_RANGE& range) {
    PVOID base = reinterpret_cast<PVOID>(range._base);
    SIZE_T size = SIZE_T(range._size);
    NTSTATUS s = NtFreeVirtualMemory(kCurrentProcess, &base, &size, MEM_RELEASE);
    if (!NtSuccess(s)) {
        // Some systems release a whole allocation only when asked with size 0:
        // do so when the range is exactly one whole allocation.
        ADDRESS_RANGE whole = AllocationRange(range._base, kCurrentProcess);
        if (whole._base != range._base || whole._size != range._size) return false;
        base = reinterpret_cast<PVOID>(range._base);
        size = 0;
        s = NtFreeVirtualMemory(kCurrentProcess, &base, &size, MEM_RELEASE);
        if (!NtSuccess(s)) return false;
    }
    _bytesAllocated -= size;
    return true;
}

// Returns {0, 0} when the address is free or the query fails.
ADDRESS_RANGE WIN_MEM_INFO::AllocationRange(uint64_t address, HANDLE process) {
    MEMORY_BASIC_INFORMATION mbi;
    NTSTATUS s = NtQueryVirtualMemory(process, reinterpret_cast<PVOID>(address), kMemoryBasicInformation, &mbi,
                                      sizeof(mbi), nullptr);
    if (!NtSuccess(s) || mbi.State == MEM_FREE) return ADDRESS_RANGE();
    uint64_t allocation_base = reinterpret_cast<uint64_t>(mbi.AllocationBase);
    // When the address lies inside an allocation, the walk restarts at the allocation base. For
    // example, with regions 0x20000-0x22000 and 0x22000-0x30000, a query at 0x21000 restarts at
    // 0x20000, steps to 0x22000, then to 0x30000, stops there, and returns {0x20000, 0x10000}.
    uint64_t next = (reinterpret_cast<uint64_t>(mbi.BaseAddress) == allocation_base)
                        ? reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize
                        : allocation_base;
    for (;;) {
        s = NtQueryVirtualMemory(process, reinterpret_cast<PVOID>(next), kMemoryBasicInformation, &mbi, sizeof(mbi),
                                 nullptr);
        // The walk ends at the first region that is free, belongs to another allocation, or cannot
        // be queried.
        if (!NtSuccess(s) || mbi.State == MEM_FREE ||
            reinterpret_cast<uint64_t>(mbi.AllocationBase) != allocation_base)
            break;
        ADDRESS_RANGE region(reinterpret_cast<uint64_t>(mbi.BaseAddress), mbi.RegionSize);
        ASSERTX(!region.IsEmpty());
        // Ends the walk on a zero-size region even when the assertion does not stop it; without
        // this, next would never advance.
        if (region.IsEmpty()) break;
        next = region._base + region._size;
    }
    return ADDRESS_RANGE(allocation_base, next - allocation_base);
}

uint32_t ProtectionToPageProtection(uint32_t protection) {
    // Only the low three bits are read. Bit 0 is read, bit 1 is write and bit 2 is execute, and
    // write-only is widened to read-write: for example, 6 (write and execute) falls to the
    // default, PAGE_EXECUTE_READWRITE.
    switch (protection & 7) {
        case 0: return PAGE_NOACCESS;
        case 1: return PAGE_READONLY;
        case 2:
        case 3: return PAGE_READWRITE;
        case 4: return PAGE_EXECUTE;
        case 5: return PAGE_EXECUTE_READ;
        default: return PAGE_EXECUTE_READWRITE;
    }
}

// Queries whichever process info._process names, and fills info._info only when the call succeeds.
bool QueryMemoryRegion(MEMORY_REGION_INFO& info, uint64_t address) {
    NTSTATUS s = NtQueryVirtualMemory(info._process, reinterpret_cast<PVOID>(address), kMemoryBasicInformation,
                                      &info._info, sizeof(info._info), nullptr);
    return NtSuccess(s);
}

uint64_t AllocationSizeAtBase(uint64_t address) {
    ADDRESS_RANGE r = WIN_MEM_INFO::AllocationRange(address, kCurrentProcess);
    // Gives a nonzero size only when the address is exactly the start of an allocation; an address
    // inside one yields 0.
    return r._base == address ? r._size : 0;
}

// --- Processes, threads, handles
namespace {
// Runs the query on the handle and, when that fails, once more on a
// duplicate with the given access.
template <typename QUERY>
bool QueryWithDuplicate(HANDLE handle, ACCESS_MASK access, QUERY query) {
    // A handle without query access fails the first query but can still be duplicated with the
    // access that is needed. The duplicate is closed whether or not the second query succeeds.
    if (NtSuccess(query(handle))) return true;
    HANDLE dup = nullptr;
    if (!NtSuccess(NtDuplicateObject(kCurrentProcess, handle, kCurrentProcess, &dup, access, 0,
                                     4 /* DUPLICATE_SAME_ATTRIBUTES */)))
        return false;
    bool ok = NtSuccess(query(dup));
    NtClose(dup);
    return ok;
}
}  // namespace

uint32_t ProcessIdFromHandle(HANDLE process) {
    // The pseudo handle answers at once, with no query.
    if (process == kCurrentProcess) return GetPid();
    PROCESS_BASIC info;
    bool ok = QueryWithDuplicate(process, PROCESS_QUERY_INFORMATION, [&info](HANDLE h) {
        return NtQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof(info), nullptr);
    });
    // Returns 0 when the query fails, even after retrying on a duplicate.
    return ok ? uint32_t(info.unique_process_id) : 0;
}

uint32_t ProcessIdOfThread(HANDLE thread) {
    if (thread == kCurrentThread) return GetPid();
    THREAD_BASIC info;
    bool ok = QueryWithDuplicate(thread, THREAD_QUERY_INFORMATION, [&info](HANDLE h) {
        return NtQueryInformationThread(h, THREADINFOCLASS(0), &info, sizeof(info), nullptr);
    });
    return ok ? uint32_t(reinterpret_cast<uintptr_t>(info.unique_process)) : 0;
}

bool CloseNativeHandle(HANDLE handle) {
    // Null and INVALID_HANDLE_VALUE count as already closed, so they report success without a
    // system call.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
    return NtSuccess(NtClose(handle));
}

WOW64_INFO::WOW64_INFO() : _isWow64(IsWow64Process(kCurrentProcess)), _width(64) {}

WOW64_INFO& WOW64_INFO::Instance() {
    static bool made = false;
    static char storage[sizeof(WOW64_INFO)] __attribute__((aligned(16)));
    if (!made) {
        new (storage) WOW64_INFO();
        made = true;
    }
    return *reinterpret_cast<WOW64_INFO*>(storage);
}

bool WOW64_INFO::IsWow64Process(HANDLE process) {
    ULONG_PTR value = 0;
    NTSTATUS s = NtQueryInformationProcess(process, PROCESSINFOCLASS(kProcessWow64Information), &value, sizeof(value),
                                           nullptr);
    // The system returns a nonzero value only for a process under WOW64; a failed query also gives
    // false.
    return NtSuccess(s) && value != 0;
}

ZOV_NTSTATUS WaitForMultipleObjectsMs(uint32_t count, const HANDLE* handles, uint32_t wait_type, uint32_t ms) {
    LARGE_INTEGER li;
    PLARGE_INTEGER timeout = nullptr;
    // 0xFFFFFFFF passes a null timeout, which waits without end; any other value becomes a
    // relative interval. The wait is never alertable.
    if (ms != 0xFFFFFFFFu) {
        RelativeInterval(ms, &li);
        timeout = &li;
    }
    return NtWaitForMultipleObjects(count, handles, int(wait_type), FALSE, timeout);
}

ZOV_NTSTATUS DelayExecution(bool alertable, int64_t* interval) {
    return NtDelayExecution(alertable ? TRUE : FALSE, reinterpret_cast<PLARGE_INTEGER>(interval));
}

bool SleepMilliseconds(uint32_t ms) {
    // An infinite sleep passes no interval at all.
    if (ms == 0xFFFFFFFFu) return NtSuccess(DelayExecution(false, nullptr));
    int64_t interval = -int64_t(ms) * 10000;
    return NtSuccess(DelayExecution(false, &interval));
}

// --- PE headers
namespace {
const uint8_t* CheckedHeaders(const ADDRESS_RANGE& image) {
    // An image of 64 bytes or fewer cannot hold the 4-byte header offset at 0x3C.
    if (image._base == 0 || image._size <= 64) return nullptr;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(image._base);
    if (*reinterpret_cast<const uint16_t*>(base) != 0x5A4D) return nullptr;
    int32_t e_lfanew = *reinterpret_cast<const int32_t*>(base + 0x3C);
    // A negative offset would point before the image.
    if (e_lfanew < 0) return nullptr;
    // Keeps every later read inside the image, including two bytes at +0x18 and eight bytes at
    // +0x88. For example, with an offset of 0xF0, the image must exceed 0x1F8 bytes.
    if (!(uint64_t(e_lfanew) + 0x108 < image._size)) return nullptr;
    if (*reinterpret_cast<const uint32_t*>(base + e_lfanew) != 0x00004550) return nullptr;
    return base + e_lfanew;
}
}  // namespace

void* GetPeHeaders(const ADDRESS_RANGE& image, bool* is64) {
    const uint8_t* nt = CheckedHeaders(image);
    if (nt == nullptr) return nullptr;
    if (is64 != nullptr) *is64 = *reinterpret_cast<const uint16_t*>(nt + 0x18) == 0x20B;
    return const_cast<uint8_t*>(nt);
}

void* GetPeExportDirectory(const ADDRESS_RANGE& image) {
    const uint8_t* nt = CheckedHeaders(image);
    // The entry's position at +0x88 is assumed only for the 0x20B header layout, so other images
    // return null.
    if (nt == nullptr || *reinterpret_cast<const uint16_t*>(nt + 0x18) != 0x20B) return nullptr;
    const uint32_t* entry = reinterpret_cast<const uint32_t*>(nt + 0x88);
    // A zero RVA or a zero size means the image has no export directory.
    if (entry[0] == 0 || entry[1] == 0) return nullptr;
    return const_cast<uint32_t*>(entry);
}

// --- Native files
void NATIVE_FILE::Open(const std::string& path, int mode) {
    // A handle that Open replaces would otherwise be lost.
    if (IsOpen()) Close();
    const size_t kUnits = 1024;
    uint16_t wide[kUnits];
    // Fails when the UTF-16 form would need 1024 units or more, leaving the file closed.
    if (Utf8ToUtf16(path.c_str(), wide, kUnits) >= kUnits) return;  // the path does not fit
    WCHAR full[kUnits];
    // The buffer size is passed in bytes, and the returned length is in bytes too, so both checks
    // compare against sizeof(full).
    ULONG n = RtlGetFullPathName_U(reinterpret_cast<PCWSTR>(wide), sizeof(full), full, nullptr);
    if (n == 0 || n >= sizeof(full)) return;
    static const WCHAR kPrefix[] = L"\\DosDevices\\";
    const size_t prefix_len = sizeof(kPrefix) / sizeof(WCHAR) - 1;
    size_t full_len = wcslen(full);
    // The +1 makes room for the terminator that the second memcpy copies.
    if (prefix_len + full_len + 1 > kUnits) return;
    WCHAR nt_name[kUnits];
    memcpy(nt_name, kPrefix, prefix_len * sizeof(WCHAR));
    memcpy(nt_name + prefix_len, full, (full_len + 1) * sizeof(WCHAR));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nt_name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Mode 1 replaces an existing file's contents; any other mode keeps an existing file or
    // creates a new one.
    NTSTATUS s = NtCreateFile(&handle, 0x12019F, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, mode == 1 ? 5 /*FILE_OVERWRITE_IF*/ : 3 /*FILE_OPEN_IF*/,
                              0x860, nullptr, 0);
    // On failure the file stays closed, so IsOpen reports false.
    _handle = NtSuccess(s) ? handle : INVALID_HANDLE_VALUE;
}

void NATIVE_FILE::Write(const void* buffer, uint32_t length, int64_t offset) {
    if (!IsOpen()) return;
    LARGE_INTEGER position;
    if (offset == -1) {
        position.LowPart = 0xFFFFFFFF;  // FILE_WRITE_TO_END_OF_FILE
        position.HighPart = -1;
    } else if (offset == -2) {
        position.LowPart = 0xFFFFFFFE;  // FILE_USE_FILE_POINTER_POSITION
        position.HighPart = -1;
    } else {
        // Only the low 32 bits of the offset are used.
        position.LowPart = uint32_t(offset);
        position.HighPart = 0;
    }
    IO_STATUS_BLOCK io;
    // The write's status is not returned to the caller.
    NtWriteFile(_handle, nullptr, nullptr, nullptr, &io, const_cast<void*>(buffer), length, &position, nullptr);
}

ZOV_NTSTATUS NATIVE_FILE::Close() {
    // The handle is reset even if NtClose fails, so IsOpen is false afterwards.
    NTSTATUS s = NtClose(_handle);
    _handle = INVALID_HANDLE_VALUE;
    return s;
}

// --- Security attributes
SECURITY_ATTRIBUTES* CreateAllAccessSecurityAttributes() {
    SECURITY_ATTRIBUTES* sa = static_cast<SECURITY_ATTRIBUTES*>(malloc(sizeof(SECURITY_ATTRIBUTES)));
    if (sa == nullptr) return nullptr;
    sa->nLength = sizeof(SECURITY_ATTRIBUTES);
    sa->bInheritHandle = FALSE;
    // 40 bytes holds an absolute-form security descriptor on 64-bit Windows.
    sa->lpSecurityDescriptor = malloc(40);
    if (sa->lpSecurityDescriptor == nullptr ||
        !NtSuccess(RtlCreateSecurityDescriptor(sa->lpSecurityDescriptor, 1)) ||
        !NtSuccess(RtlSetDaclSecurityDescriptor(sa->lpSecurityDescriptor, TRUE, nullptr, FALSE))) {
        FreeAllAccessSecurityAttributes(sa);
        return nullptr;
    }
    return sa;
}

// Accepts null and a record whose descriptor allocation failed, so the failure path in
// CreateAllAccessSecurityAttributes can call it.
void FreeAllAccessSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
    if (attributes == nullptr) return;
    if (attributes->lpSecurityDescriptor != nullptr) free(attributes->lpSecurityDescriptor);
    free(attributes);
}

// --- Error texts
std::string SystemErrorText(const std::string& text, uint32_t code) {
    // The message comes from the system's message table; the runtime
    // library's error numbers are a different numbering.
    char message[1024];
    // Starts empty, so strlen finds a terminator even if the lookup writes nothing.
    message[0] = '\0';
    FormatMessageUtf8(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x400, message,
                      sizeof(message), nullptr);
    size_t len = strlen(message);
    // Strips trailing newlines and spaces: for example, "Access is denied.\r\n" ends as "Access is
    // denied.".
    while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r' || message[len - 1] == ' '))
        message[--len] = '\0';
    return "System error: " + std::to_string(code) + " : " + text + " : " + message;
}

// Reads the last error before anything else can change it, since SystemErrorText makes further
// calls.
std::string LastSystemErrorText(const std::string& text) { return SystemErrorText(text, ThreadLastError()); }

}  // namespace LEVEL_BASE
