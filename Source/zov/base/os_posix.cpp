// The operating-system services of the host build: a POSIX stand-in for the
// Windows layer, so that the portable part of the library builds and runs on
// the development host.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "os_services.h"

namespace LEVEL_BASE {

namespace {
// Mapping sizes are rounded up to this, and unaddressed mappings start on a multiple of it.
const uint64_t kGranularity = 65536;
// Running total of rounded sizes, raised by MapAnonymousMemory and lowered by UnmapMemory.
uint64_t g_mapped_bytes = 0;

class POSIX_LOG_FILE : public FILE_INTERFACE {
  public:
    // Does nothing when already open, so a later Open with another name keeps the first file.
    // Without append, the file is truncated.
    void Open(const std::string& name, bool append) override {
        std::lock_guard<std::mutex> guard(_lock);
        if (_fd >= 0) return;
        _fd = open(name.c_str(), O_RDWR | O_CREAT | (append ? 0 : O_TRUNC), 0644);
    }
    bool IsOpen() override { return _fd >= 0; }
    void Close() override {
        if (_fd >= 0) close(_fd);
        _fd = -1;
    }
    void Write(const void* data, uint32_t length) override {
        if (_fd < 0) return;
        // Seeks to the end before each write, so appended output lands after anything placed at an
        // offset by WriteAt.
        lseek(_fd, 0, SEEK_END);
        ssize_t r = write(_fd, data, length);
        (void)r;
    }
    void WriteAt(const void* data, uint32_t length, int64_t offset) override {
        if (_fd < 0) return;
        ssize_t r = pwrite(_fd, data, length, off_t(offset));
        (void)r;
    }

  private:
    int _fd = -1;
    std::mutex _lock;
};
}  // namespace

FILE_INTERFACE* GetLogFile() {
    // Created once and never deleted, so it is still usable from messages sent during static
    // destruction.
    static POSIX_LOG_FILE* file = new POSIX_LOG_FILE();
    return file;
}

bool SleepMilliseconds(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return true;
    }
    // 0xFFFFFFFF means forever: the loop never returns. Other values return false when nanosleep
    // is interrupted.
    if (ms == 0xFFFFFFFFu) {
        for (;;) pause();
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    return nanosleep(&ts, nullptr) == 0;
}

void GiveUpTimeSlice() { sched_yield(); }

uint32_t GetPid() { return uint32_t(getpid()); }

void TerminateCurrentProcess(uint32_t status) { _exit(int(status & 0xFF)); }

uint64_t GetAllocationGranularity() { return kGranularity; }

uint64_t GetMappedBytes() { return g_mapped_bytes; }

void* MapAnonymousMemory(void* address, uint64_t size, uint32_t protection, uint32_t flags) {
    if ((flags & MAP_FLAG_ANONYMOUS) == 0) return MapFailed();
    int prot = 0;
    // Bit 1 is read, bit 2 write and bit 4 execute; write and execute each add read.
    if (protection & 1) prot |= PROT_READ;
    if (protection & 2) prot |= PROT_WRITE | PROT_READ;
    if (protection & 4) prot |= PROT_EXEC | PROT_READ;
    // Rounds up to the granularity: 1 byte gives 65536 and 65537 gives 131072.
    uint64_t rounded = (size + kGranularity - 1) & ~(kGranularity - 1);
    if (address != nullptr) {
        int mflags = MAP_PRIVATE | MAP_ANONYMOUS | ((flags & MAP_FLAG_FIXED) ? MAP_FIXED : 0);
        void* p = mmap(address, rounded, prot, mflags, -1, 0);
        if (p == MAP_FAILED) return MapFailed();
        g_mapped_bytes += rounded;
        return p;
    }
    // Over-allocate and trim so the region starts on the granularity.
    uint64_t span = rounded + kGranularity;
    char* p = static_cast<char*>(mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) return MapFailed();
    // With rounded 0x10000 and p at 0x13000, the span is 0x20000 and start is 0x20000. The head of
    // 0xD000 and the tail of 0x3000 are unmapped.
    uint64_t start = (reinterpret_cast<uint64_t>(p) + kGranularity - 1) & ~(kGranularity - 1);
    uint64_t head = start - reinterpret_cast<uint64_t>(p);
    if (head != 0) munmap(p, head);
    uint64_t tail = span - head - rounded;
    if (tail != 0) munmap(reinterpret_cast<char*>(start) + rounded, tail);
    g_mapped_bytes += rounded;
    return reinterpret_cast<void*>(start);
}

int UnmapMemory(void* address, uint64_t size) {
    // Rounds the same way as mapping, so the counter drops by what mapping added; on failure it
    // returns -1 and leaves the counter unchanged.
    uint64_t rounded = (size + kGranularity - 1) & ~(kGranularity - 1);
    if (munmap(address, rounded) != 0) return -1;
    g_mapped_bytes -= rounded;
    return 0;
}

}  // namespace LEVEL_BASE
