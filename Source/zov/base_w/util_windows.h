// The native OS layer: thin wrappers over ntdll's native services (memory,
// processes and threads, handles, waits and sleeping, PE headers in memory,
// native files, all-access security attributes, system error texts).
// Operations that can fail return a bool, true on success; the waits, the
// delay and the file close return the system's NTSTATUS unchanged. Time-outs
// are milliseconds, 0xFFFFFFFF meaning none.
#ifndef ZOV_BASE_W_UTIL_WINDOWS_H
#define ZOV_BASE_W_UTIL_WINDOWS_H

#include <windows.h>

#include <cstdint>
#include <string>

namespace LEVEL_BASE {

typedef LONG ZOV_NTSTATUS;

struct ADDRESS_RANGE {
    uint64_t _base;
    uint64_t _size;
    ADDRESS_RANGE() : _base(0), _size(0) {}
    ADDRESS_RANGE(uint64_t base, uint64_t size) : _base(base), _size(size) {}
    bool IsEmpty() const { return _size == 0; }
};

// The process-wide memory record, built once on first use.
class WIN_MEM_INFO {
  public:
    static WIN_MEM_INFO& Instance();
    // Reserves (PAGE_NOACCESS) or reserves and commits; retries once at a
    // given base (commit only when fixed, else anywhere). On success range
    // holds the granted base and size.
    bool Allocate(ADDRESS_RANGE& range, uint32_t page_protection, bool fixed);
    bool Free(ADDRESS_RANGE& range);
    // The whole allocation containing the address, {0, 0} when free.
    static ADDRESS_RANGE AllocationRange(uint64_t address, HANDLE process);

    uint64_t _pageSize;
    uint64_t _allocationGranularity;
    uint64_t _lowestUserAddress;
    uint64_t _highestUserAddress;
    uint64_t _bytesAllocated;

  private:
    WIN_MEM_INFO();
};

// {this process runs under WOW64, pointer width in bits}.
class WOW64_INFO {
  public:
    static WOW64_INFO& Instance();
    static bool IsWow64Process(HANDLE process);
    bool _isWow64;
    uint32_t _width;

  private:
    WOW64_INFO();
};

struct MEMORY_REGION_INFO {
    HANDLE _process;
    MEMORY_BASIC_INFORMATION _info;
};

uint32_t ProtectionToPageProtection(uint32_t protection);
bool QueryMemoryRegion(MEMORY_REGION_INFO& info, uint64_t address);
uint64_t AllocationSizeAtBase(uint64_t address);

uint32_t ProcessIdFromHandle(HANDLE process);
uint32_t ProcessIdOfThread(HANDLE thread);
inline uint32_t ProcessIdFromThreadHandle(HANDLE thread) { return ProcessIdOfThread(thread); }
bool CloseNativeHandle(HANDLE handle);

ZOV_NTSTATUS WaitForMultipleObjectsMs(uint32_t count, const HANDLE* handles, uint32_t wait_type, uint32_t ms);
ZOV_NTSTATUS DelayExecution(bool alertable, int64_t* interval);

// Pointer to the image's NT headers, or null; *is64 = optional header 0x20B.
void* GetPeHeaders(const ADDRESS_RANGE& image, bool* is64);
// Pointer to the export data-directory entry {RVA, size} of a 64-bit image.
void* GetPeExportDirectory(const ADDRESS_RANGE& image);

// A file opened through the native interface; its owner closes it.
class NATIVE_FILE {
  public:
    NATIVE_FILE() : _handle(INVALID_HANDLE_VALUE) {}
    bool IsOpen() const { return _handle != INVALID_HANDLE_VALUE; }
    // mode 1: create or overwrite; any other value: open or create. A handle
    // that is open already is closed first.
    void Open(const std::string& path, int mode);
    // offset -1: end of file; -2: current position; else the position
    // (below 4 GiB).
    void Write(const void* buffer, uint32_t length, int64_t offset);
    ZOV_NTSTATUS Close();
    HANDLE Handle() const { return _handle; }

  private:
    HANDLE _handle;
};

SECURITY_ATTRIBUTES* CreateAllAccessSecurityAttributes();
void FreeAllAccessSecurityAttributes(SECURITY_ATTRIBUTES* attributes);

// "System error: <runtime text> : <text> : <system message>".
std::string SystemErrorText(const std::string& text, uint32_t code);
std::string LastSystemErrorText(const std::string& text);

// The calling thread's last error value, read from its environment block.
uint32_t ThreadLastError();

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_W_UTIL_WINDOWS_H
