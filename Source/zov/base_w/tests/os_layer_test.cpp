// The native OS layer and the Windows side of the support library's OS
// services, run for real under the Windows loader.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os_services.h"
#include "sc_allocator.h"
#include "os_services_windows.h"
#include "util_windows.h"

using namespace LEVEL_BASE;

namespace {
// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The process id in the name keeps parallel processes apart; the file goes to the current
// directory.
std::string TempName(const char* stem) { return std::string(stem) + "_" + std::to_string(GetCurrentProcessId()) + ".txt"; }
}  // namespace

TEST(OsLayer, ProtectionTable) {
    struct {
        uint32_t bits, page;
    } cases[] = {{0, PAGE_NOACCESS},     {1, PAGE_READONLY},          {2, PAGE_READWRITE},
                 {3, PAGE_READWRITE},    {4, PAGE_EXECUTE},           {5, PAGE_EXECUTE_READ},
                 {6, PAGE_EXECUTE_READWRITE}, {7, PAGE_EXECUTE_READWRITE}, {8, PAGE_NOACCESS}};
    // As the table shows, bits 1, 2 and 4 stand for read, write and execute. Write includes read,
    // since 2 and 3 give the same result, and 8, outside those bits, maps to no access.
    for (auto& c : cases) EXPECT_EQ(ProtectionToPageProtection(c.bits), c.page) << c.bits;
}

TEST(OsLayer, AllocateFreeAndRanges) {
    WIN_MEM_INFO& info = WIN_MEM_INFO::Instance();
    // The values expected on 64-bit Windows are 64 KB allocation granularity and 4 KB pages.
    EXPECT_EQ(info._allocationGranularity, 65536u);
    EXPECT_EQ(info._pageSize, 4096u);
    EXPECT_EQ(GetAllocationGranularity(), 65536u);
    uint64_t before = info._bytesAllocated;
    ADDRESS_RANGE r(0, 3 * 65536);
    // With base 0 and not fixed, the system picks a base aligned to the granularity.
    ASSERT_TRUE(info.Allocate(r, PAGE_READWRITE, false));
    EXPECT_NE(r._base, 0u);
    EXPECT_EQ(r._base % 65536, 0u);
    EXPECT_EQ(info._bytesAllocated, before + 3 * 65536);
    // Three regions of one allocation: different protections in the middle.
    DWORD old;
    // Changing the middle 64 KB splits one allocation into three regions, so AllocationRange must
    // join them. From an address 100 bytes into the middle it reports the first base and all 3 x
    // 65536 bytes.
    ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(r._base + 65536), 65536, PAGE_READONLY, &old));
    ADDRESS_RANGE whole = WIN_MEM_INFO::AllocationRange(r._base + 65536 + 100, GetCurrentProcess());
    EXPECT_EQ(whole._base, r._base);
    EXPECT_EQ(whole._size, 3u * 65536);
    EXPECT_EQ(AllocationSizeAtBase(r._base), 3u * 65536);
    // AllocationSizeAtBase answers only at an allocation's base; one page in, it gives 0.
    EXPECT_EQ(AllocationSizeAtBase(r._base + 4096), 0u);
    MEMORY_REGION_INFO q;
    q._process = GetCurrentProcess();
    ASSERT_TRUE(QueryMemoryRegion(q, r._base + 65536));
    EXPECT_EQ(q._info.Protect, DWORD(PAGE_READONLY));
    ASSERT_TRUE(info.Free(r));
    EXPECT_EQ(info._bytesAllocated, before);
    // Once the allocation is freed, the lookup gives an empty range.
    ADDRESS_RANGE gone = WIN_MEM_INFO::AllocationRange(r._base, GetCurrentProcess());
    EXPECT_EQ(gone._base, 0u);
    EXPECT_EQ(gone._size, 0u);

    // No access: reserved, not committed; then committed at the same base.
    ADDRESS_RANGE reserved(0, 65536);
    // PAGE_NOACCESS only reserves the range; it commits nothing.
    ASSERT_TRUE(info.Allocate(reserved, PAGE_NOACCESS, false));
    q._process = GetCurrentProcess();
    ASSERT_TRUE(QueryMemoryRegion(q, reserved._base));
    EXPECT_EQ(q._info.State, DWORD(MEM_RESERVE));
    ADDRESS_RANGE fixed(reserved._base, 65536);
    ASSERT_TRUE(info.Allocate(fixed, PAGE_READWRITE, true));  // retried as a commit at that base
    EXPECT_EQ(fixed._base, reserved._base);
    *reinterpret_cast<volatile int*>(fixed._base) = 1;
    // Not fixed at a taken base: retried anywhere.
    ADDRESS_RANGE elsewhere(reserved._base, 65536);
    // When the request is not fixed, the taken base is given up and the system chooses another.
    ASSERT_TRUE(info.Allocate(elsewhere, PAGE_READWRITE, false));
    EXPECT_NE(elsewhere._base, reserved._base);
    EXPECT_TRUE(info.Free(elsewhere));
    EXPECT_TRUE(info.Free(reserved));
}

TEST(OsLayer, AnonymousMapping) {
    uint64_t mapped = GetMappedBytes();
    EXPECT_EQ(MapAnonymousMemory(nullptr, 65536, 3, MAP_FLAG_PRIVATE), MapFailed());  // not anonymous
    // Protection 8 lies outside the table, so the request fails even though it is anonymous.
    EXPECT_EQ(MapAnonymousMemory(nullptr, 65536, 8, MAP_FLAG_ANONYMOUS), MapFailed());
    // With no VM slots set, this call goes to the native allocator, which counts the bytes in
    // GetMappedBytes.
    void* p = VmAllocateMemory(nullptr, 65536, 3, 0x22, -1, 0);
    ASSERT_NE(p, MapFailed());
    EXPECT_EQ(reinterpret_cast<uint64_t>(p) % 65536, 0u);
    MEMORY_REGION_INFO q;
    q._process = GetCurrentProcess();
    ASSERT_TRUE(QueryMemoryRegion(q, reinterpret_cast<uint64_t>(p)));
    EXPECT_EQ(q._info.Protect, DWORD(PAGE_READWRITE));
    EXPECT_EQ(GetMappedBytes(), mapped + 65536);
    EXPECT_EQ(VmFreeMemory(p, 65536), 0);
    EXPECT_EQ(GetMappedBytes(), mapped);
    // The range was already freed, so a second unmap fails with -1.
    EXPECT_EQ(UnmapMemory(p, 65536), -1);
}

TEST(OsLayer, HeapPagesAreNotExecutable) {
    SIZE_CLASS_ALLOCATOR* heap = SIZE_CLASS_ALLOCATOR::Instance();
    void* small = heap->Allocate(100);
    void* large = heap->Allocate(100000);
    // Both a small and a large request must lie in read-write pages, not executable ones.
    for (void* p : {small, large}) {
        MEMORY_REGION_INFO q;
        q._process = GetCurrentProcess();
        ASSERT_TRUE(QueryMemoryRegion(q, reinterpret_cast<uint64_t>(p)));
        EXPECT_EQ(q._info.Protect, DWORD(PAGE_READWRITE));
    }
    heap->Free(small);
    heap->Free(large);
}

namespace {
// The library reads these two slots through the pointers given to RegisterVmMemorySlots; a null
// slot means the native service is used.
void* volatile g_vm_allocate = nullptr;
void* volatile g_vm_free = nullptr;
int g_vm_calls = 0;
void* FakeVmAllocate(void*, uint64_t size, int prot, int flags, int fd, int offset) {
    ++g_vm_calls;
    // Accepts only the exact arguments the test passes and returns a fixed address that is never
    // touched.
    return (prot == 3 && flags == 0x22 && fd == -1 && offset == 0) ? reinterpret_cast<void*>(0x123450000ull)
                                                                   : MapFailed();
}
int FakeVmFree(void*, uint64_t) {
    ++g_vm_calls;
    return 0;
}
}  // namespace

TEST(OsLayer, VmMemoryServicesWhenTheVmOffersThem) {
    // Registering points the library at the slots; while the slots are null, calls stay native.
    RegisterVmMemorySlots(&g_vm_allocate, &g_vm_free);
    void* p = VmAllocateMemory(nullptr, 65536, 3, 0x22, -1, 0);  // slots empty: native
    EXPECT_NE(p, MapFailed());
    EXPECT_EQ(VmFreeMemory(p, 65536), 0);
    g_vm_allocate = reinterpret_cast<void*>(&FakeVmAllocate);
    g_vm_free = reinterpret_cast<void*>(&FakeVmFree);
    // Once both slots are set, both calls go through them, which the count of 2 below confirms.
    EXPECT_EQ(VmAllocateMemory(nullptr, 65536, 3, 0x22, -1, 0), reinterpret_cast<void*>(0x123450000ull));
    EXPECT_EQ(VmFreeMemory(reinterpret_cast<void*>(0x123450000ull), 65536), 0);
    EXPECT_EQ(g_vm_calls, 2);
    // Unregistered so that later tests get the native services again.
    RegisterVmMemorySlots(nullptr, nullptr);
}

TEST(OsLayer, ProcessesThreadsHandlesWaits) {
    EXPECT_EQ(GetPid(), GetCurrentProcessId());
    // -1 and -2 are the pseudo-handles of the current process and the current thread.
    EXPECT_EQ(ProcessIdFromHandle(reinterpret_cast<HANDLE>(-1)), GetCurrentProcessId());
    EXPECT_EQ(ProcessIdOfThread(reinterpret_cast<HANDLE>(-2)), GetCurrentProcessId());
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(ProcessIdFromHandle(self), GetCurrentProcessId());
    EXPECT_TRUE(CloseNativeHandle(self));
    HANDLE thread = nullptr;
    // A real thread handle, duplicated from the pseudo-handle, for the function that takes a
    // thread handle.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    EXPECT_EQ(ProcessIdFromThreadHandle(thread), GetCurrentProcessId());
    CloseHandle(thread);
    EXPECT_EQ(ProcessIdFromHandle(nullptr), 0u);
    // Closing null or INVALID_HANDLE_VALUE counts as success.
    EXPECT_TRUE(CloseNativeHandle(nullptr));
    EXPECT_TRUE(CloseNativeHandle(INVALID_HANDLE_VALUE));
    // A 64-bit process does not run under WOW64.
    EXPECT_FALSE(WOW64_INFO::Instance()._isWow64);
    EXPECT_EQ(WOW64_INFO::Instance()._width, 64u);

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A zero timeout on an unset event gives STATUS_TIMEOUT as an NTSTATUS, not a Win32 wait code.
    EXPECT_EQ(WaitForMultipleObjectsMs(1, &event, 1, 0), ZOV_NTSTATUS(STATUS_TIMEOUT));
    SetEvent(event);
    // 0xFFFFFFFF waits without limit; the event is already set, so the call returns 0 at once.
    EXPECT_EQ(WaitForMultipleObjectsMs(1, &event, 1, 0xFFFFFFFFu), 0);
    CloseHandle(event);
    EXPECT_TRUE(SleepMilliseconds(0));
    EXPECT_TRUE(SleepMilliseconds(5));
    uint64_t t0 = ReadTsc();
    // The time-stamp counter must advance between two reads.
    EXPECT_GT(ReadTsc(), t0);
}

TEST(OsLayer, PeHeaders) {
    HMODULE self = GetModuleHandleA(nullptr);
    // The image's size is taken from its allocation, and that is the whole range the headers are
    // checked against.
    ADDRESS_RANGE image(reinterpret_cast<uint64_t>(self), AllocationSizeAtBase(reinterpret_cast<uint64_t>(self)));
    ASSERT_NE(image._size, 0u);
    bool is64 = false;
    void* nt = GetPeHeaders(image, &is64);
    ASSERT_NE(nt, nullptr);
    EXPECT_TRUE(is64);
    // A null flag pointer is allowed and gives the same headers.
    EXPECT_EQ(GetPeHeaders(image, nullptr), nt);
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    ADDRESS_RANGE k(reinterpret_cast<uint64_t>(k32), AllocationSizeAtBase(reinterpret_cast<uint64_t>(k32)));
    uint32_t* exports = static_cast<uint32_t*>(GetPeExportDirectory(k));
    ASSERT_NE(exports, nullptr);
    // The first word of the export entry, the relative address of the directory, is not zero for
    // kernel32.
    EXPECT_NE(exports[0], 0u);

    // Hand-made headers.
    std::vector<uint8_t> buf(4096, 0);
    buf[0] = 'M';
    buf[1] = 'Z';
    auto set32 = [&](size_t at, uint32_t v) { memcpy(&buf[at], &v, 4); };
    auto set16 = [&](size_t at, uint16_t v) { memcpy(&buf[at], &v, 2); };
    // e_lfanew at 0x3C places the NT headers at 0x80, and 0x00004550 is the PE signature in
    // little-endian order.
    set32(0x3C, 0x80);
    set32(0x80, 0x00004550);
    set16(0x80 + 0x18, 0x10B);  // a 32-bit image
    ADDRESS_RANGE fake(reinterpret_cast<uint64_t>(buf.data()), buf.size());
    EXPECT_EQ(GetPeHeaders(fake, &is64), buf.data() + 0x80);
    EXPECT_FALSE(is64);
    // For a 32-bit image the export lookup gives null.
    EXPECT_EQ(GetPeExportDirectory(fake), nullptr);
    // 0x20B marks a 64-bit optional header; its export entry is still zero, so the lookup gives
    // null.
    set16(0x80 + 0x18, 0x20B);
    EXPECT_EQ(GetPeExportDirectory(fake), nullptr);  // no export entry
    set32(0x80 + 0x88, 0x1000);
    set32(0x80 + 0x8C, 0x40);
    // With relative address 0x1000 and size 0x40, the result is the export entry in the data
    // directory, 0x88 bytes past the signature, not the directory that entry names.
    EXPECT_EQ(GetPeExportDirectory(fake), buf.data() + 0x80 + 0x88);
    EXPECT_EQ(GetPeHeaders(ADDRESS_RANGE(fake._base, 64), nullptr), nullptr);
    EXPECT_EQ(GetPeHeaders(ADDRESS_RANGE(0, 4096), nullptr), nullptr);
    // 0x108 is 4 + 20 + 240, the signature, the file header and the 64-bit optional header. A
    // range that ends exactly there is refused; one byte more is accepted.
    EXPECT_EQ(GetPeHeaders(ADDRESS_RANGE(fake._base, 0x80 + 0x108), nullptr), nullptr);  // headers reach the end
    EXPECT_NE(GetPeHeaders(ADDRESS_RANGE(fake._base, 0x80 + 0x109), nullptr), nullptr);
    set32(0x3C, 0xFFFFFF00);  // a negative offset
    // Read as signed, the offset points before the image, so no headers are returned.
    EXPECT_EQ(GetPeHeaders(fake, nullptr), nullptr);
    EXPECT_EQ(GetPeExportDirectory(fake), nullptr);
    set32(0x3C, 0x80);
    // A signature that differs in one bit is refused.
    set32(0x80, 0x00004551);
    EXPECT_EQ(GetPeHeaders(fake, nullptr), nullptr);
}

TEST(OsLayer, NativeFile) {
    std::string name = TempName("native_file");
    DeleteFileA(name.c_str());
    NATIVE_FILE f;
    EXPECT_FALSE(f.IsOpen());
    f.Write("ignored", 7, -1);  // closed: nothing
    // Mode 1 creates the file empty; mode 0 keeps it and appends.
    f.Open(name, 1);
    ASSERT_TRUE(f.IsOpen());
    f.Write("hello ", 6, -1);
    f.Write("world", 5, -1);
    // Offset 0 overwrites the first byte, so hello world becomes Jello world.
    f.Write("J", 1, 0);
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(ReadFile(name), "Jello world");
    f.Open(name, 0);  // kept; appended
    f.Write("!", 1, -1);
    // Opening again closes the handle it replaces: once closed, no handle
    // (without delete sharing) keeps the file from being deleted.
    f.Open(name, 0);
    EXPECT_TRUE(f.IsOpen());
    f.Close();
    EXPECT_EQ(ReadFile(name), "Jello world!");
    std::string copy = name + ".copy";
    // The copy brings the file's content back after the delete check below.
    ASSERT_TRUE(CopyFileA(name.c_str(), copy.c_str(), FALSE));
    EXPECT_TRUE(DeleteFileA(name.c_str())) << GetLastError();
    ASSERT_TRUE(MoveFileA(copy.c_str(), name.c_str()));
    f.Open(name, 1);  // started afresh
    f.Close();
    EXPECT_EQ(ReadFile(name), "");
    f.Open(std::string(2000, 'a'), 1);  // a path that does not fit
    EXPECT_FALSE(f.IsOpen());
    DeleteFileA(name.c_str());
}

TEST(OsLayer, LogFileObject) {
    FILE_INTERFACE* log = GetLogFile();
    // There is one object per process, so two calls give the same pointer.
    EXPECT_EQ(log, GetLogFile());
    std::string name = TempName("log_object");
    DeleteFileA(name.c_str());
    // Written before Open, so the text is dropped.
    log->Write("before", 6);
    log->Open(name, false);
    log->Write("one\n", 4);
    log->Open("other.txt", false);  // open already: nothing happens
    log->Write("two\n", 4);
    // WriteAt at offset 0 turns one into One.
    log->WriteAt("O", 1, 0);
    log->Close();
    EXPECT_EQ(ReadFile(name), "One\ntwo\n");
    DeleteFileA(name.c_str());
}

TEST(OsLayer, SecurityAttributesAndErrorTexts) {
    SECURITY_ATTRIBUTES* sa = CreateAllAccessSecurityAttributes();
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
    BOOL present = FALSE, defaulted = TRUE;
    // Seeded with values the call must overwrite; a present but null DACL, which grants all
    // access, is expected.
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    HANDLE m = CreateMutexA(sa, FALSE, nullptr);
    EXPECT_NE(m, nullptr);
    CloseHandle(m);
    FreeAllAccessSecurityAttributes(sa);
    // Freeing null is accepted.
    FreeAllAccessSecurityAttributes(nullptr);

    char system_text[512];
    // Reads the system's message for error 2, which becomes the expected text once its trailing
    // line breaks are trimmed.
    ASSERT_GT(FormatMessageUtf8(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0x400,
                                system_text, sizeof(system_text), nullptr),
              0u);
    std::string expected = system_text;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    // SystemErrorText joins the code, the function name and the trimmed system text; a code with
    // no message leaves the text part empty.
    EXPECT_EQ(SystemErrorText("CreateMutex", 2), "System error: 2 : CreateMutex : " + expected);
    EXPECT_EQ(SystemErrorText("Nothing", 0xDEADBEEF), "System error: 3735928559 : Nothing : ");
    SetLastError(5);
    EXPECT_EQ(ThreadLastError(), 5u);
    EXPECT_EQ(LastSystemErrorText("x").rfind("System error: 5 : x : ", 0), 0u);
    EXPECT_EQ(FormatMessageUtf8(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0x400,
                                system_text, 3, nullptr),
              0u);  // does not fit
}

TEST(OsLayer, Utf8Wrappers) {
    EXPECT_EQ(GetModuleHandleUtf8(nullptr), GetModuleHandleA(nullptr));
    EXPECT_EQ(GetModuleHandleUtf8("kernel32.dll"), GetModuleHandleA("kernel32.dll"));
    // With a null buffer only the UTF-8 length is returned, which here must equal the ANSI name's
    // length.
    uint32_t length = GetModuleFileNameUtf8(nullptr, nullptr, 0);
    char name[MAX_PATH];
    GetModuleFileNameA(nullptr, name, MAX_PATH);
    EXPECT_EQ(length, strlen(name));
    std::vector<char> buf(length + 1);
    // A buffer of length + 1 bytes takes the whole name, and the result is the length without the
    // terminator.
    EXPECT_EQ(GetModuleFileNameUtf8(nullptr, buf.data(), length + 1), length);
    EXPECT_STREQ(buf.data(), name);
    EXPECT_EQ(GetModuleFileNameUtf8(nullptr, buf.data(), 4), 4u);  // cut short
    EXPECT_EQ(WideStringToUtf8(L"a\u00e9\u20ac"), "a\xC3\xA9\xE2\x82\xAC");
    // A null name fails.
    EXPECT_EQ(LoadLibraryExUtf8(nullptr, nullptr, 0), nullptr);
    HMODULE k = LoadLibraryExUtf8("kernel32.dll", nullptr, 0);
    // Loading a module that is already loaded returns its handle and adds a reference, which
    // FreeLibrary gives back.
    EXPECT_EQ(k, GetModuleHandleA("kernel32.dll"));
    FreeLibrary(k);

    // A child process started through the UTF-8 wrapper.
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // Listing tests with a filter that matches none makes the child end quickly without running
    // any test.
    std::string cmd = "\"" + std::string(name) + "\" --gtest_list_tests --gtest_filter=None";
    ASSERT_TRUE(CreateProcessUtf8(nullptr, cmd.c_str(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                  &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // The ids can still be read from the handles after the child has ended.
    EXPECT_EQ(ProcessIdFromHandle(pi.hProcess), pi.dwProcessId);
    EXPECT_EQ(ProcessIdOfThread(pi.hThread), pi.dwProcessId);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST(OsLayer, ProcessorHelpers) {
    uint32_t r[4];
    GetCpuid(0, r);
    // Leaf 0 reports the highest basic leaf in EAX.
    EXPECT_GE(r[0], 1u);
    GetCpuid(1, r);
    // In leaf 1's ECX, bit 28 is AVX and bit 27 is OSXSAVE; without both, AVX cannot be usable.
    // With both, the test asserts nothing.
    bool avx = (r[2] & (1u << 28)) && (r[2] & (1u << 27));
    if (!avx) {
        EXPECT_EQ(IsAvxUsable(), 0u);
    }
}
