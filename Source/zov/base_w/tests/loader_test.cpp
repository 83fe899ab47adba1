// Loads a client library DLL through the Windows loader beside a zovvm.dll
// and checks its version section, its ordinal exports, its registration with
// the VM library on load and unregistration before its globals are destroyed
// on unload (but not at process end), and that its heap requests reach the
// private allocator.
//
// The two DLLs lie in the folder fakevm (beside the program) or, with
// --real-vm, in the folder realvm.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {
std::string g_dir;
bool g_fake_vm = true;

// Walks the 64-bit section headers of a loaded image. Names are compared over at most 8 bytes
// because a name of full length, such as .trivove, fills its field with no terminator.
const IMAGE_SECTION_HEADER* FindSection(HMODULE mod, const char* name) {
    auto base = reinterpret_cast<const uint8_t*>(mod);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    auto sec = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (strncmp(reinterpret_cast<const char*>(sec[i].Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0) return &sec[i];
    return nullptr;
}

class ClientDll : public ::testing::Test {
  protected:
    void SetUp() override {
        // The VM library is loaded first so that clear_ can empty its record before the client DLL
        // registers; the events then hold only this load's calls.
        vm_ = LoadLibraryA((g_dir + "\\zovvm.dll").c_str());
        ASSERT_NE(vm_, nullptr) << GetLastError();
        clear_ = reinterpret_cast<void (*)()>(GetProcAddress(vm_, "FakeVmClear"));
        events_ = reinterpret_cast<const char* (*)()>(GetProcAddress(vm_, "FakeVmEvents"));
        if (clear_) clear_();
        // LOAD_WITH_ALTERED_SEARCH_PATH looks up the client DLL's own imports, zovvm.dll among
        // them, in the DLL's folder first.
        dll_ = LoadLibraryExA((g_dir + "\\base_testdll.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(dll_, nullptr) << GetLastError();
    }
    void TearDown() override {
        // Only the client DLL is released, and not when a test already freed it and cleared dll_;
        // the VM library stays loaded.
        if (dll_) FreeLibrary(dll_);
    }
    template <typename F>
    F Get(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(dll_, name));
    }
    HMODULE vm_ = nullptr;
    HMODULE dll_ = nullptr;
    void (*clear_)() = nullptr;
    const char* (*events_)() = nullptr;
};

TEST_F(ClientDll, VersionSectionHoldsTheRecordAlone) {
    // Ordinal 2 must be the same function as the named export and must return one fixed pointer.
    auto version = reinterpret_cast<const char* (*)()>(GetProcAddress(dll_, MAKEINTRESOURCEA(2)));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version, Get<const char* (*)()>("TrivoVersionC"));
    const char* record = version();
    EXPECT_EQ(record, version());
    const IMAGE_SECTION_HEADER* sec = FindSection(dll_, ".trivove");
    ASSERT_NE(sec, nullptr);
    const char* start = reinterpret_cast<const char*>(dll_) + sec->VirtualAddress;
    // The record starts the section, and the section's size is exactly its text plus terminator,
    // so nothing else lies in .trivove.
    EXPECT_EQ(record, start);
    EXPECT_EQ(sec->Misc.VirtualSize, strlen(record) + 1);
    EXPECT_EQ(strncmp(record, "@TRIVO-VERSION: $Id: ", 21), 0);
}

TEST_F(ClientDll, ThreadCallbackEntryIsOrdinalFour) {
    auto enable = GetProcAddress(dll_, MAKEINTRESOURCEA(4));
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(enable, GetProcAddress(dll_, "CrtEnableThreadCallbacks"));
    EXPECT_EQ(GetProcAddress(dll_, MAKEINTRESOURCEA(3)), nullptr);
}

TEST_F(ClientDll, RegistersOnLoadAndEnablesThreadCallbacks) {
    // The VM library calls the entry it was given at once.
    EXPECT_TRUE(Get<BOOL (*)()>("BaseDllThreadCallbacksEnabled")());
    if (!g_fake_vm) return;
    // The recorded event means is_vm was 0 and both the attach and the detach entries were given.
    EXPECT_STREQ(events_(), "register 0 callbacks;");
}

namespace {
LONG ThreadAttachesAfterOneThread(HMODULE dll) {
    auto count = reinterpret_cast<LONG (*)()>(GetProcAddress(dll, "BaseDllThreadAttaches"));
    LONG before = count();
    // Starting and joining one thread makes the loader send DLL_THREAD_ATTACH to each DLL that
    // still takes such notifications.
    std::thread([] {}).join();
    return count() - before;
}
}  // namespace

// Tests that read the recording stand-in's log of calls; beside the real VM
// library they are left out by the filter that main sets.
class RecordingVm : public ClientDll {};

TEST_F(RecordingVm, VmDeliversThreadNotificationsOnceEnabled) {
    ASSERT_TRUE(g_fake_vm) << "needs the recording VM library";
    // Once the VM library has enabled the callbacks, the loader's notification no longer reaches
    // DllMain; the count then grows only through FakeVmThreadAttach.
    EXPECT_EQ(ThreadAttachesAfterOneThread(dll_), 0);  // the loader's notification is left alone
    auto count = Get<LONG (*)()>("BaseDllThreadAttaches");
    LONG before = count();
    auto deliver = reinterpret_cast<BOOL (*)()>(GetProcAddress(vm_, "FakeVmThreadAttach"));
    EXPECT_TRUE(deliver());
    EXPECT_EQ(count(), before + 1);
}

TEST_F(RecordingVm, SecondProcessAttachIsIgnored) {
    ASSERT_TRUE(g_fake_vm) << "needs the recording VM library";
    auto base = reinterpret_cast<const uint8_t*>(dll_);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    // The image's entry point is the C runtime's start routine, which calls DllMain; calling it
    // again with a process attach must neither count twice nor register twice.
    auto entry = reinterpret_cast<BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID)>(base + nt->OptionalHeader.AddressOfEntryPoint);
    EXPECT_EQ(Get<LONG (*)()>("BaseDllProcessAttaches")(), 1);
    EXPECT_TRUE(entry(dll_, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(Get<LONG (*)()>("BaseDllProcessAttaches")(), 1);
    EXPECT_STREQ(events_(), "register 0 callbacks;");
}

TEST(RecordingVmLoader, LoaderDeliversThreadNotificationsUntilEnabled) {
    ASSERT_TRUE(g_fake_vm) << "needs the recording VM library";
    SetEnvironmentVariableA("ZOV_FAKEVM_NO_ENABLE", "1");
    HMODULE vm = LoadLibraryA((g_dir + "\\zovvm.dll").c_str());
    HMODULE dll = LoadLibraryExA((g_dir + "\\base_testdll.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    SetEnvironmentVariableA("ZOV_FAKEVM_NO_ENABLE", nullptr);
    ASSERT_NE(vm, nullptr);
    ASSERT_NE(dll, nullptr);
    EXPECT_FALSE(reinterpret_cast<BOOL (*)()>(GetProcAddress(dll, "BaseDllThreadCallbacksEnabled"))());
    // Callbacks were never enabled, so the loader's own notification reaches DllMain once.
    EXPECT_EQ(ThreadAttachesAfterOneThread(dll), 1);
    FreeLibrary(dll);
}

TEST_F(RecordingVm, UnregistersBeforeGlobalsAreDestroyed) {
    ASSERT_TRUE(g_fake_vm) << "the VM library keeps no record";
    ASSERT_TRUE(FreeLibrary(dll_));
    // Cleared so that TearDown does not release the DLL a second time.
    dll_ = nullptr;
    // The witness's destructor sends its note through FakeVmNote, so unregister appearing before
    // it shows the order.
    EXPECT_STREQ(events_(), "register 0 callbacks;unregister;globals destroyed;");
}

TEST_F(ClientDll, HeapRequestsReachThePrivateAllocator) {
    unsigned bits = Get<unsigned (*)()>("BaseDllHeapCheck")();
    // new, std::string, malloc/_msize, calloc, realloc, strdup, aligned new,
    // std::vector, and all of it given back.
    EXPECT_EQ(bits, 0x1FFu);
}

TEST_F(ClientDll, LogFileLockComesFromTheVm) {
    std::string path = g_dir + "\\client_dll_" + std::to_string(GetCurrentProcessId()) + ".log";
    Get<void (*)(const char*)>("BaseDllLog")(path.c_str());
    if (g_fake_vm) {
        // The log's lock is a CRITICAL_SECTION_MUTEX, whose setup goes through the VM library with
        // spin count 0.
        EXPECT_NE(strstr(events_(), "critical section 0;"), nullptr) << events_();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("\n from the client dll\n"), std::string::npos) << ss.str();
    EXPECT_EQ(ss.str().rfind("Zov ", 0), 0u);
    in.close();
    DeleteFileA(path.c_str());
}

TEST(RecordingVmProcessEnd, DoesNotUnregister) {
    ASSERT_TRUE(g_fake_vm) << "the VM library keeps no record";
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string log = g_dir + "\\process_end_" + std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileA(log.c_str());
    std::string cmd = "\"" + std::string(self) + "\" --exit-child \"" + g_dir + "\"";
    // The child inherits this variable because CreateProcessA is given a null environment; it is
    // cleared right after the child starts.
    SetEnvironmentVariableA("ZOV_FAKEVM_LOG", log.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    SetEnvironmentVariableA("ZOV_FAKEVM_LOG", nullptr);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // 7 comes from ExitProcess in the child's --exit-child branch; 2 would mean a library failed
    // to load.
    EXPECT_EQ(code, 7u);
    std::ifstream in(log, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // At process end no unregister appears, yet the globals are still destroyed.
    EXPECT_EQ(ss.str(), "register 0 callbacks;globals destroyed;");
    in.close();
    DeleteFileA(log.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before gtest parses the flags; argv[2] is the folder that holds both DLLs.
    if (argc >= 3 && strcmp(argv[1], "--exit-child") == 0) {
        HMODULE vm = LoadLibraryA((std::string(argv[2]) + "\\zovvm.dll").c_str());
        HMODULE dll =
            LoadLibraryExA((std::string(argv[2]) + "\\base_testdll.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (vm == nullptr || dll == nullptr) return 2;
        ExitProcess(7);
    }
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--real-vm") == 0) g_fake_vm = false;
    }
    // Beside the real VM library the tests of the recording stand-in are not
    // selected (rather than skipped).
    if (!g_fake_vm && ::testing::GTEST_FLAG(filter) == "*") ::testing::GTEST_FLAG(filter) = "-RecordingVm*";
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    g_dir = self;
    // The folder part of the program's path, with one of the two subfolders appended.
    g_dir = g_dir.substr(0, g_dir.find_last_of("\\/")) + (g_fake_vm ? "\\fakevm" : "\\realvm");
    return RUN_ALL_TESTS();
}
