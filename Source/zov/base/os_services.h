// The support library's face over the operating system: UTF-8 / UTF-16
// conversions, waits and yields, the process id, mmap-style anonymous memory,
// process termination, the log-file and lock interfaces, standard output and
// a few processor helpers. Texts are UTF-8 everywhere in the framework.
//
// The portable part lives in Source/zov/base; the operating-system calls are
// made behind the functions marked "OS" below, implemented for Windows in
// Source/zov/base_w and for the host build by a small POSIX stand-in.
#ifndef ZOV_BASE_OS_SERVICES_H
#define ZOV_BASE_OS_SERVICES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace LEVEL_BASE {

// --- Text conversions (capacities count units or bytes of the destination,
// the terminator included; the destination must not be null). A text that does
// not fit is cut at the last whole code point that fits, terminated, and the
// capacity is returned.
uint64_t Utf8ToUtf16(const char* source, uint16_t* destination, uint64_t capacity);
uint64_t Utf16ToUtf8(const uint16_t* source, char* destination, uint64_t capacity);
uint64_t Utf8LengthOfUtf16(const uint16_t* source);
// A new UTF-8 text of a 0-terminated UTF-16 text.
std::string Utf16StringToUtf8(const uint16_t* source);

// --- Log file and lock interfaces.
class FILE_INTERFACE {
  public:
    virtual void Open(const std::string& name, bool append) = 0;
    virtual bool IsOpen() = 0;
    virtual void Close() = 0;
    virtual void Write(const void* data, uint32_t length) = 0;
    virtual void WriteAt(const void* data, uint32_t length, int64_t offset) = 0;
    virtual ~FILE_INTERFACE() {}
};

class MUTEX_INTERFACE {
  public:
    virtual void Lock() = 0;
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
    virtual ~MUTEX_INTERFACE() {}
};

// OS: the process-wide log-file object, built on the first call (closed).
FILE_INTERFACE* GetLogFile();

// --- Standard output: writes the text to the standard output stream and
// flushes it (a failed flush is not reported).
void WriteStdout(const char* text);
void WriteStdoutString(const std::string& text);

// --- Waits and process services.
bool SleepMilliseconds(uint32_t ms);  // OS; 0 yields, 0xFFFFFFFF waits without limit
void GiveUpTimeSlice();               // OS
void YieldThread();                   // SleepMilliseconds(0)
bool SleepSeconds(int32_t n);         // SleepMilliseconds(n * 1000)
uint32_t GetPid();                    // OS
[[noreturn]] void TerminateCurrentProcess(uint32_t status);  // OS; no exit routine runs

// --- Memory (mmap-style): protection bits 1 read, 2 write, 4 execute; flags
// 0x02 private, 0x10 fixed, 0x20 anonymous (required). Results: the address or
// all ones; 0 or -1.
const uint32_t MAP_FLAG_PRIVATE = 0x02;
const uint32_t MAP_FLAG_FIXED = 0x10;
const uint32_t MAP_FLAG_ANONYMOUS = 0x20;
void* MapAnonymousMemory(void* address, uint64_t size, uint32_t protection, uint32_t flags);  // OS
int UnmapMemory(void* address, uint64_t size);                                            // OS
uint64_t GetAllocationGranularity();  // OS
uint64_t GetMappedBytes();            // OS: bytes held through MapAnonymousMemory

inline void* MapFailed() { return reinterpret_cast<void*>(~uintptr_t(0)); }

// Page memory through the VM's services when it offers them, natively
// otherwise (the private allocator and the big arrays use these).
void* VmAllocateMemory(void* address, uint64_t size, int protection, int flags, int fd, int offset);
int VmFreeMemory(void* address, uint64_t size);

// The client runtime tells the base layer where the VM's memory services
// are: the addresses of the slot-table words that hold them (slots 34 and
// 35). While not registered, or while a slot holds null, memory comes from the
// operating system.
typedef void* (*VM_ALLOCATE_FN)(void* address, uint64_t size, int protection, int flags, int fd, int offset);
typedef int (*VM_FREE_FN)(void* address, uint64_t size);
void RegisterVmMemorySlots(void* const volatile* allocate_slot, void* const volatile* free_slot);

// --- Processor helpers.
void GetCpuid(uint32_t leaf, uint32_t out[4]);
uint32_t IsAvxUsable();
uint64_t ReadTsc();

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_OS_SERVICES_H
