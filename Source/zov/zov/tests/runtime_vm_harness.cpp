// Plays the VM for a tool DLL built from the client library: loads it, finds
// the slot table through the exports, fills the service slots with recording
// fakes, calls the tool's main and checks what the client wrote and called.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bigarray.h"
#include "child_runner.h"
#include "fake_vm.h"

namespace {

using namespace ZOV_CONTRACT;
using fakevm::Call;

typedef LEVEL_VM::ZOVCLIENTINT *(*CLIENT_INT_FN)();
typedef int (*MAIN_FN)(int, char **);

// Loads the tool by bare file name through the normal DLL search. A second load in the same
// process returns the same module, so every test shares one client and its globals. On failure it
// prints the system error code and returns null, which callers check.
HMODULE LoadTool() {
    HMODULE m = LoadLibraryA("runtime_tool.dll");
    if (m == nullptr) std::fprintf(stderr, "cannot load runtime_tool.dll: %lu\n", GetLastError());
    return m;
}

// Returns null when the export is missing. The caller must name a signature that matches the
// export, because nothing checks it.
template <typename F>
F Export(HMODULE m, const char *name) {
    return reinterpret_cast<F>(GetProcAddress(m, name));
}

// Walks the loaded module's DOS and 64-bit NT headers to its section table. It returns the last
// header whose name matches and counts every match, so a caller can demand that the name occurs
// once.
const IMAGE_SECTION_HEADER *FindSection(HMODULE mod, const char *name, int *count) {
    auto base = reinterpret_cast<const uint8_t *>(mod);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    auto sec = IMAGE_FIRST_SECTION(nt);
    const IMAGE_SECTION_HEADER *found = nullptr;
    *count = 0;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        // Section names fill all IMAGE_SIZEOF_SHORT_NAME (8) bytes with no terminator when they
        // are that long. Bounding the compare at 8 lets ".zovclie" match exactly.
        if (std::strncmp(reinterpret_cast<const char *>(sec[i].Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0) {
            found = &sec[i];
            ++*count;
        }
    }
    return found;
}

// Drops const so string literals fit a char** argv; main must not write through them.
char *Arg(const char *s) { return const_cast<char *>(s); }

// The client's image list and the system's module list, both taken once the
// images are registered and before the client starts the application.
std::string g_imagesBeforeStart;
// Both snapshots are filled by MainStartsTheClientAndHandsOverToTheVm and read by
// ImagesOfTheProcessAreRegistered, so that test only means something after the start-up test has
// run.
std::vector<std::string> g_modulesBeforeStart;

// Lists the full path of every module in this process (process id 0 in the snapshot call means the
// current one), converted to UTF-8. It returns an empty list if the snapshot fails and skips any
// path that cannot be converted.
std::vector<std::string> ModulesOfTheProcess() {
    std::vector<std::string> paths;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snap == INVALID_HANDLE_VALUE) return paths;
    MODULEENTRY32W m;
    // Module32FirstW fails unless dwSize is set first.
    m.dwSize = sizeof m;
    for (BOOL ok = Module32FirstW(snap, &m); ok; ok = Module32NextW(snap, &m)) {
        char utf8[4 * MAX_PATH];
        // A length of -1 converts the terminating null too, so utf8 ends up a C string.
        if (WideCharToMultiByte(CP_UTF8, 0, m.szExePath, -1, utf8, sizeof utf8, nullptr, nullptr) > 0) {
            paths.push_back(utf8);
        }
    }
    CloseHandle(snap);
    return paths;
}

// Lowers byte by byte so paths can be compared without letter case; the length never changes, so
// offsets found in the result also hold in the original.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

// Runs the tool's main over a command line in this process.
int CallMain(HMODULE tool, std::vector<const char *> args) {
    // argv gets a trailing null as the C runtime gives one, while argc counts only the real
    // arguments. For example, five args give argc 5 and argv[5] == nullptr.
    std::vector<char *> argv;
    for (const char *a : args) argv.push_back(Arg(a));
    argv.push_back(nullptr);
    return Export<MAIN_FN>(tool, "main")(static_cast<int>(args.size()), argv.data());
}

// The slot table is the start of a writable section of its own, and both exported getters return
// that address before main has filled any slot.
TEST(VmHarness, SlotTableIsAloneInItsSectionAndExportedTwice) {
    HMODULE tool = LoadTool();
    ASSERT_NE(tool, nullptr);
    int count = 0;
    const IMAGE_SECTION_HEADER *sec = FindSection(tool, ".zovclie", &count);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(count, 1);
    // This pins the section's size, so any change to what the section holds fails here first.
    EXPECT_EQ(sec->Misc.VirtualSize, 1744u);
    EXPECT_TRUE(sec->Characteristics & IMAGE_SCN_MEM_WRITE);
    // The table's address is the module base plus the section's relative virtual address.
    auto table = reinterpret_cast<LEVEL_VM::ZOVCLIENTINT *>(reinterpret_cast<uint8_t *>(tool) + sec->VirtualAddress);

    CLIENT_INT_FN plain = Export<CLIENT_INT_FN>(tool, "ClientIntC");
    // This is the mangled name of LEVEL_ZOVCLIENT::ClientInt; the plain and the mangled export
    // must lead to the same table.
    CLIENT_INT_FN decorated = Export<CLIENT_INT_FN>(tool, "_ZN15LEVEL_ZOVCLIENT9ClientIntEv");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(decorated, nullptr);
    EXPECT_EQ(plain(), table);
    EXPECT_EQ(decorated(), table);
    EXPECT_EQ(table->_magic, ZOV_CONTRACT::SLOT_TABLE_MAGIC);
    // Slot 0 is left out; every slot from 1 up must still be empty.
    for (unsigned s = 1; s < LEVEL_VM::ZOVCLIENTINT::NUM_SLOTS; ++s) EXPECT_EQ(table->Slot(s), nullptr) << s;
}

TEST(VmHarness, MainStartsTheClientAndHandsOverToTheVm) {
    HMODULE tool = LoadTool();
    ASSERT_NE(tool, nullptr);
    LEVEL_VM::ZOVCLIENTINT *table = Export<CLIENT_INT_FN>(tool, "ClientIntC")();
    // Fills the service slots with the recording fakes and hands over the tool's decoder, which
    // ProbeTargets later expects to find in the decoder slot.
    fakevm::Install(table, Export<void *(*)()>(tool, "RuntimeToolDecoder")());
    fakevm::answers().followChild = 1;
    // The major version sits in the upper 32 bits and the minor in the lower, so 6.1 packs to
    // 0x600000001.
    fakevm::answers().osVersion = (uint64_t(6) << 32) | 1;  // 6.1: a minor version above 0
    // A copy taken before main, so the service slots can be shown untouched afterwards.
    LEVEL_VM::ZOVCLIENTINT before = *table;

    // A DLL mapped before the start, away from its preferred base.
    void *taken = VirtualAlloc(reinterpret_cast<void *>(0x10000000), 0x100000, MEM_RESERVE, PAGE_NOACCESS);
    EXPECT_NE(taken, nullptr);
    // Loaded before main so it is among the images registered at start-up; later tests find it
    // with GetModuleHandleA.
    HMODULE targets = LoadLibraryA("probe_targets.dll");
    ASSERT_NE(targets, nullptr);
    EXPECT_NE(reinterpret_cast<uint64_t>(targets), 0x10000000u);

    // "-t runtime_tool.dll" is the tool part and "app.exe" follows "--". main returns 0 because
    // the recording fake for the program start returns to it.
    EXPECT_EQ(CallMain(tool, {"x.exe", "-t", "runtime_tool.dll", "--", "app.exe"}), 0);

    // The VM was asked for its tables first, chose probe mode, was told of
    // every image registered and was handed the process last.
    std::vector<std::string> calls = fakevm::Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), Call(SLOT_MASTER_TABLES));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call(SLOT_CHOOSE_PROBE_MODE, "1")), 1);
    EXPECT_EQ(calls.back(), Call(SLOT_START_PROGRAM, "1"));
    // The prefix is the slot number and an opening parenthesis, so it counts calls of
    // SLOT_IMAGE_PROBED whatever their arguments.
    const std::string imageProbed = std::to_string(SLOT_IMAGE_PROBED) + "(";
    size_t imagesTold = std::count_if(calls.begin(), calls.end(), [&](const std::string &c) {
        return c.compare(0, imageProbed.size(), imageProbed) == 0;
    });
    EXPECT_GE(imagesTold, 3u);
    // ntdll's two section-mapping routines got probes: for each, two
    // fragments (the original's and the replacement's), each made, run
    // uninstrumented, prepared and released, then the probe itself.
    std::vector<std::string> fragment = {Call(SLOT_FRAGMENT_CREATE, "1"), Call(SLOT_FRAGMENT_UNINSTRUMENTED),
                                         Call(SLOT_FRAGMENT_PREPARE), Call(SLOT_FRAGMENT_PREPARE_AFTER),
                                         Call(SLOT_FRAGMENT_RELEASE)};
    size_t fragments = 0;
    // std::search finds each run of the five calls; stepping one past a match cannot find an
    // overlapping run, because the five entries all differ.
    for (auto it = calls.begin(); (it = std::search(it, calls.end(), fragment.begin(), fragment.end())) != calls.end();
         ++it) {
        ++fragments;
    }
    // Every one of the nine routines that this system's ntdll exports (it may
    // lack a few) gets its probe.
    size_t present = 0;
    for (const char *name : {"NtMapViewOfSection", "NtUnmapViewOfSection", "NtCreateProcess", "NtCreateProcessEx",
                             "NtCreateUserProcess", "NtCreateThread", "NtCreateThreadEx", "NtResumeThread",
                             "NtTerminateProcess"}) {
        if (GetProcAddress(GetModuleHandleA("ntdll.dll"), name) != nullptr) ++present;
    }
    // A system lacking more than two of the nine routines fails here.
    EXPECT_GE(present, 7u);
    // Two fragments per probe: with 9 routines present, 18 runs are expected and 9 plants.
    EXPECT_EQ(fragments, 2 * present);
    EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), Call(SLOT_PLANT_PROBE))), present);

    // Image initialisation put the image tracker into its three slots.
    for (unsigned s : {SLOT_TRACKER_ADD_IMAGE, SLOT_TRACKER_DELIVER_LOAD, SLOT_TRACKER_REMOVE_IMAGE})
        EXPECT_NE(table->Slot(s), nullptr) << s;
    // The client must never overwrite a service slot the VM filled, and it must fill every slot it
    // owns.
    for (unsigned s : fakevm::kServiceSlots) EXPECT_EQ(table->Slot(s), before.Slot(s)) << s;
    for (unsigned s : fakevm::kClientSlots) EXPECT_NE(table->Slot(s), nullptr) << s;
    EXPECT_EQ(Export<uint32_t (*)()>(tool, "RuntimeToolState")(), 0x0Eu);

    // Both snapshots are taken here, after registration and before the application starts, for
    // ImagesOfTheProcessAreRegistered.
    g_imagesBeforeStart = Export<const char *(*)()>(tool, "RuntimeToolImageList")();
    g_modulesBeforeStart = ModulesOfTheProcess();

    // The VM starts the application.
    reinterpret_cast<void (*)()>(table->Slot(SLOT_APPLICATION_START_DISPATCHER))();
    EXPECT_EQ(Export<uint32_t (*)()>(tool, "RuntimeToolState")(), 0x16u);

    // The client's routine pool is the VM's: a routine made by the tool takes
    // the next index of the VM's pool.
    LEVEL_BASE::ARRAYBASE *rtnPool = nullptr;
    // Walks the VM's linked list of arrays by name; if two share the name, the last one wins.
    for (auto *p = static_cast<LEVEL_BASE::ARRAYBASE *>(fakevm::answers().masterArrays); p; p = p->_next) {
        if (p->_name.Str() == "rtn pool") rtnPool = p;
    }
    ASSERT_NE(rtnPool, nullptr);
    int32_t next = rtnPool->_index_curr;
    // RTN_Alloc must return the pool's current index and advance it by exactly one. That proves
    // the client allocates from the VM's pool and not from a copy of it.
    EXPECT_EQ(Export<int32_t (*)()>(tool, "RuntimeToolNewRtn")(), next);
    EXPECT_EQ(rtnPool->_index_curr, next + 1);

    // A child process: the tool's callback runs under the client lock.
    struct {
        int32_t id = 77, pad = 0;
        int32_t reqCount = 1, pad1 = 0;
        const char *const *req;
        int32_t zovCount = 0, pad2 = 0;
        char **zov = nullptr;
        int32_t fullCount = 0, pad3 = 0;
        char **full = nullptr;
        uint8_t changed = 0;
    } child;
    // The request line is null-terminated and reqCount says 1.
    const char *req[] = {"child.exe", nullptr};
    child.req = req;
    const char *out = nullptr;
    typedef int (*F90)(void *, const char **);
    // A return of 1 means the child is followed. The tool's callback must have seen id 77, the
    // value 42 that main registered, and the client lock held.
    EXPECT_EQ(reinterpret_cast<F90>(table->Slot(SLOT_FOLLOW_CHILD_DISPATCHER))(&child, &out), 1);
    std::string events = Export<const char *(*)()>(tool, "RuntimeToolEvents")();
    EXPECT_NE(events.find("follow-child 77 value 42 locked;"), std::string::npos) << events;
    EXPECT_EQ(child.changed, 1);
    // The two tool arguments set by the callback come before the request's one argument, so the
    // count is 3: "-t", "tool", "child.exe", then a null at index 3.
    ASSERT_EQ(child.fullCount, 3);
    EXPECT_STREQ(child.full[0], "-t");
    EXPECT_STREQ(child.full[2], "child.exe");
    EXPECT_EQ(child.full[3], nullptr);
}

// The image reader and the probe check over hand-written routines.
TEST(VmHarness, ProbeTargets) {
    // GetModuleHandleA does not load the tool, so this test needs the start-up test to have run
    // first in the same process.
    HMODULE tool = GetModuleHandleA("runtime_tool.dll");
    HMODULE targets = GetModuleHandleA("probe_targets.dll");
    ASSERT_NE(tool, nullptr) << "runs after the start-up test";
    ASSERT_NE(targets, nullptr);
    LEVEL_VM::ZOVCLIENTINT *table = Export<CLIENT_INT_FN>(tool, "ClientIntC")();
    ASSERT_NE(table->Slot(SLOT_DECODE_INS), nullptr) << "the decoder slot is empty: the tool has no instruction layer";
    ASSERT_EQ(table->Slot(SLOT_DECODE_INS), Export<void *(*)()>(tool, "RuntimeToolDecoder")())
        << "the decoder slot holds the tool's decoder";

    // The image is matched by the end of its path, ignoring case; the listing is printed to help
    // diagnose a failure.
    std::string routines = Export<const char *(*)(const char *)>(tool, "RuntimeToolRoutines")("probe_targets.dll");
    std::printf("%s", routines.c_str());
    typedef uint64_t (*FIND)(const char *, const char *);
    FIND find = Export<FIND>(tool, "RuntimeToolFindRoutine");
    EXPECT_EQ(find("probe_targets.dll", "exact7"), reinterpret_cast<uint64_t>(GetProcAddress(targets, "exact7")));
    // "Ordinal_7" names the export that has only an ordinal, and it must resolve to ordinal 7's
    // address.
    EXPECT_EQ(find("probe_targets.dll", "Ordinal_7"),
              reinterpret_cast<uint64_t>(GetProcAddress(targets, MAKEINTRESOURCEA(7))));
    EXPECT_EQ(find("probe_targets.dll", "probe_data"), 0u) << "a data export makes no routine";
    EXPECT_EQ(find("probe_targets.dll", "fwd_GetTickCount"), 0u) << "a forwarder makes no routine";
    // A routine over 200000 bytes is cut; the piece after it carries the section's name.
    EXPECT_NE(routines.find("big_routine +"), std::string::npos);
    size_t big = routines.find("big_routine +");
    std::string bigLine = routines.substr(big, routines.find('\n', big) - big);
    EXPECT_EQ(bigLine.substr(bigLine.rfind(' ') + 1), "200000");
    // The text after the big routine's line must start with ".text ". Searching for a space from
    // index 6 skips the space after the name, so for a line ".text +4096 1" it lands before the
    // size, which must be exactly "1".
    std::string afterBig = routines.substr(routines.find('\n', big) + 1);
    EXPECT_EQ(afterBig.compare(0, 6, ".text "), 0) << afterBig;
    EXPECT_EQ(afterBig.substr(afterBig.find(' ', 6) + 1, 2), "1\n");

    // Finding an image by address under the client lock: an image's range ends
    // at its last byte, inclusive.
    uint64_t base = reinterpret_cast<uint64_t>(targets);
    uint64_t size = 0;
    MEMORY_BASIC_INFORMATION mbi;
    // Sums the regions that share the module's allocation base, so size runs from the base to the
    // end of its last region.
    for (uint64_t p = base; VirtualQuery(reinterpret_cast<void *>(p), &mbi, sizeof(mbi)) &&
                            reinterpret_cast<uint64_t>(mbi.AllocationBase) == base;
         p += mbi.RegionSize) {
        size = p + mbi.RegionSize - base;
    }
    typedef int32_t (*FIND_IMG)(uint64_t);
    // The lock is taken through the slot, as the VM would take it around IMG_FindByAddress.
    reinterpret_cast<void (*)()>(table->Slot(SLOT_LOCK_CLIENT))();
    int32_t img = reinterpret_cast<FIND_IMG>(table->Slot(SLOT_IMG_FIND_BY_ADDRESS))(base);
    EXPECT_GT(img, 0);
    // base + size - 1 is the image's last byte and must still map to it; base + size and base - 1
    // must not.
    EXPECT_EQ(reinterpret_cast<FIND_IMG>(table->Slot(SLOT_IMG_FIND_BY_ADDRESS))(base + size - 1), img);
    EXPECT_NE(reinterpret_cast<FIND_IMG>(table->Slot(SLOT_IMG_FIND_BY_ADDRESS))(base + size), img);
    EXPECT_EQ(reinterpret_cast<FIND_IMG>(table->Slot(SLOT_IMG_FIND_BY_ADDRESS))(base - 1), 0);
    reinterpret_cast<void (*)()>(table->Slot(SLOT_UNLOCK_CLIENT))();

    typedef int32_t (*TAG)(const char *, const char *, int32_t *);
    TAG tag = Export<TAG>(tool, "RuntimeToolProbeTag");
    struct {
        const char *name;
        int32_t tag;
        int32_t fixup;
    } cases[] = {
        {"tiny6", 2, 0},     {"exact7", 0, 0},    {"call_first", 6, 0}, {"call_at7", 0, 0},
        {"jmp_nops5", 0, 0}, {"jmp_nops4", 6, 0}, {"branch_back", 6, 0}, {"fixup_first", 4, 1},
    };
    // Clearing first means only the log lines from these eight cases are counted.
    fakevm::ClearCalls();
    for (const auto &c : cases) {
        // Starting at -1 makes a call that never writes fixup fail the comparison.
        int32_t fixup = -1;
        EXPECT_EQ(tag("probe_targets.dll", c.name, &fixup), c.tag) << c.name;
        EXPECT_EQ(fixup, c.fixup) << c.name;
    }
    std::vector<std::string> calls = fakevm::Calls();
    // Three of the cases expect tag 0, and exactly three OK log lines are expected.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call(SLOT_LOG, "PROBE,RTN_CheckForSafeProbe: tag = PROBE_TAG_OK\n")), 3);
}

// Later DLL loads and unloads reach the image registry through the probes
// of ntdll's section mapping; here the system routines behind the probes are
// stand-ins that report a module loaded by the harness.
HMODULE g_laterModule = nullptr;
// The size of the harness-loaded module's mapping, worked out in the same way as in ProbeTargets.
uint64_t g_laterSize = 0;

// Put behind probe 0 in place of the system routine. It reports the module the harness already
// loaded as the mapped view and returns 0, which the replacement takes as success.
int32_t FakeMapView(void *, void *, void **base, uintptr_t, uintptr_t, void *, uintptr_t *viewSize, uint32_t,
                    uint32_t, uint32_t) {
    *base = g_laterModule;
    *viewSize = g_laterSize;
    return 0;
}
// Reports success without unmapping anything, so version.dll stays loaded after the test.
int32_t FakeUnmapView(void *, void *) { return 0; }

TEST(VmHarness, NtdllProbesFeedTheImageRegistry) {
    HMODULE tool = GetModuleHandleA("runtime_tool.dll");
    ASSERT_NE(tool, nullptr) << "runs after the start-up test";
    typedef uint64_t (*PROBE_AT)(int);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Entry 0 must sit on NtMapViewOfSection and entry 1 on NtUnmapViewOfSection.
    EXPECT_EQ(Export<PROBE_AT>(tool, "RuntimeToolDllLoadProbe")(0),
              reinterpret_cast<uint64_t>(GetProcAddress(ntdll, "NtMapViewOfSection")));
    EXPECT_EQ(Export<PROBE_AT>(tool, "RuntimeToolDllLoadProbe")(1),
              reinterpret_cast<uint64_t>(GetProcAddress(ntdll, "NtUnmapViewOfSection")));
    // With the VM following children on an OS of version 6.1, all seven
    // process and thread routines got probes, each safe for probing.
    const char *followChild[] = {"NtCreateProcess",  "NtCreateProcessEx", "NtCreateUserProcess", "NtCreateThread",
                                 "NtCreateThreadEx", "NtResumeThread",    "NtTerminateProcess"};
    // This requires all seven routines to be present, which is stricter than the start-up test's
    // count of at least seven out of nine.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(Export<PROBE_AT>(tool, "RuntimeToolFollowChildProbe")(i),
                  reinterpret_cast<uint64_t>(GetProcAddress(ntdll, followChild[i])))
            << followChild[i];
    }

    g_laterModule = LoadLibraryA("version.dll");
    ASSERT_NE(g_laterModule, nullptr);
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(g_laterModule, &mbi, sizeof(mbi));
    for (uint8_t *p = static_cast<uint8_t *>(mbi.AllocationBase);; p += mbi.RegionSize) {
        if (!VirtualQuery(p, &mbi, sizeof(mbi)) || mbi.AllocationBase != g_laterModule) break;
        g_laterSize = p + mbi.RegionSize - reinterpret_cast<uint8_t *>(g_laterModule);
    }
    typedef void *(*SET)(int, void *);
    // Each call returns the previous routine behind the probe, so both can be restored at the end.
    SET set = Export<SET>(tool, "RuntimeToolSetDllLoadOriginal");
    void *oldMap = set(0, reinterpret_cast<void *>(&FakeMapView));
    void *oldUnmap = set(1, reinterpret_cast<void *>(&FakeUnmapView));
    // Cleared so the later comparisons can demand an exact event string.
    Export<void (*)()>(tool, "RuntimeToolClearEvents")();

    // The loader leaves the path of the module it maps in the thread's block.
    NT_TIB *tib;
    // On x64 Windows, gs:0x30 holds the thread's TEB address, and the TEB begins with the NT_TIB.
    __asm__("movq %%gs:0x30, %0" : "=r"(tib));
    // Saved and put back right after the call, so the real loader later finds its own value.
    void *oldPointer = tib->ArbitraryUserPointer;
    // Static so the buffer outlives the call; the replacement takes this path as the image's name.
    static wchar_t path[] = L"C:\\windows\\system32\\version.dll";
    tib->ArbitraryUserPointer = path;
    typedef int32_t (*MAP)(void *, void *, void **, uintptr_t, uintptr_t, void *, uintptr_t *, uint32_t, uint32_t,
                           uint32_t);
    // Calls the probe's replacement directly, as if the probe had fired.
    MAP map = reinterpret_cast<MAP>(Export<void *(*)(int)>(tool, "RuntimeToolDllLoadReplacement")(0));
    void *base = nullptr;
    uintptr_t size = 0;
    // -1 is the current-process pseudo-handle. The replacement calls FakeMapView, gets the base
    // and size back, registers the image, and so produces exactly one load event.
    EXPECT_EQ(map(nullptr, reinterpret_cast<void *>(-1), &base, 0, 0, nullptr, &size, 0, 0, 0), 0);
    tib->ArbitraryUserPointer = oldPointer;
    std::string events = Export<const char *(*)()>(tool, "RuntimeToolEvents")();
    EXPECT_EQ(events, "load C:\\windows\\system32\\version.dll;");
    typedef uint64_t (*FIND)(const char *, const char *);
    EXPECT_EQ(Export<FIND>(tool, "RuntimeToolFindRoutine")("version.dll", "GetFileVersionInfoA"),
              reinterpret_cast<uint64_t>(GetProcAddress(g_laterModule, "GetFileVersionInfoA")));

    typedef int32_t (*UNMAP)(void *, void *);
    UNMAP unmap = reinterpret_cast<UNMAP>(Export<void *(*)(int)>(tool, "RuntimeToolDllLoadReplacement")(1));
    // Unmapping at the module's base must deliver the unload event and drop the image, so its
    // routine can no longer be found.
    EXPECT_EQ(unmap(reinterpret_cast<void *>(-1), g_laterModule), 0);
    events = Export<const char *(*)()>(tool, "RuntimeToolEvents")();
    EXPECT_EQ(events, "load C:\\windows\\system32\\version.dll;unload C:\\windows\\system32\\version.dll;");
    EXPECT_EQ(Export<FIND>(tool, "RuntimeToolFindRoutine")("version.dll", "GetFileVersionInfoA"), 0u);
    set(0, oldMap);
    set(1, oldUnmap);
}

// Every module mapped before the start is registered as an image, with its
// sections and routines, the VM's and the tool's own excepted; routines are
// found by name.
TEST(VmHarness, ImagesOfTheProcessAreRegistered) {
    HMODULE tool = GetModuleHandleA("runtime_tool.dll");
    ASSERT_NE(tool, nullptr) << "runs after the start-up test";
    // Read from the snapshot the start-up test took.
    const std::string &list = g_imagesBeforeStart;
    std::printf("%s", list.c_str());
    std::string lower = Lower(list);
    ASSERT_GE(g_modulesBeforeStart.size(), 6u);
    for (const std::string &module : g_modulesBeforeStart) {
        std::string path = Lower(module);
        // Takes the text after the last backslash; with no backslash, rfind gives npos and npos +
        // 1 is 0, so the whole path is kept.
        std::string file = path.substr(path.rfind('\\') + 1);
        // The VM's DLL and the tool itself must not appear anywhere in the list.
        if (file == "runtime_tool.dll" || file == "zovvm.dll") {
            EXPECT_EQ(lower.find(file), std::string::npos) << file;
            continue;
        }
        // Search the lowered list for the full lowered path followed by " sections=", so a module
        // matches only its own line.
        size_t at = lower.find(path + " sections=");
        ASSERT_NE(at, std::string::npos) << module;
        std::string line = list.substr(at, list.find('\n', at) - at);
        // Counts have no leading zeros, so "sections=0" matches only a zero count and not, say,
        // "sections=10".
        EXPECT_EQ(line.find("sections=0"), std::string::npos) << line;
        EXPECT_EQ(line.find("routines=0"), std::string::npos) << line;
    }
    for (const char *m : {"ntdll.dll", "kernel32.dll", "msvcrt.dll", "runtime_vm_harness.exe"}) {
        EXPECT_NE(lower.find(m), std::string::npos) << m;
    }

    typedef uint64_t (*FIND)(const char *, const char *);
    FIND find = Export<FIND>(tool, "RuntimeToolFindRoutine");
    HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
    EXPECT_EQ(find("msvcrt.dll", "malloc"), reinterpret_cast<uint64_t>(GetProcAddress(msvcrt, "malloc")));
    // Module names are matched without letter case, but routine names must match exactly: a
    // different case or a prefix gives 0.
    EXPECT_EQ(find("msvcrt.dll", "MALLOC"), 0u);
    EXPECT_EQ(find("msvcrt.dll", "mallo"), 0u);
}

// A scenario that the child copy of the harness runs, and a piece of text its output must contain.
struct Ending {
    const char *scenario;
    const char *output;
};

class HarnessEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(HarnessEnding, EndsWithMinusOne) {
    childrun::Result r = childrun::RunSelf(GetParam().scenario);
    // 0xFFFFFFFF is exit(-1) seen as an unsigned 32-bit exit code.
    EXPECT_EQ(r.exitCode, 0xFFFFFFFFu) << r.output;
    EXPECT_NE(r.output.find(GetParam().output), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Harness, HarnessEnding,
    ::testing::Values(Ending{"help", "Runtime test tool: checks the client runtime.\n"},
                      Ending{"help", "\nZov tools switches\n\n"},
                      Ending{"help", "-logfile  [default zovtool.log]\n"},
                      Ending{"no-tool-part", "E:Malformed command line, tool arguments\n"},
                      Ending{"early-call", "E:ZOV_Init() must be called before other Zov API functions\n"}),
    [](const ::testing::TestParamInfo<Ending> &info) {
        // Names become scenario_index with hyphens turned to underscores, since test names must be
        // letters, digits and underscores; for example the fourth case is named no_tool_part_3.
        std::string n = std::string(info.param.scenario) + "_" + std::to_string(info.index);
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// Runs in a child process, so exit(-1) does not end the test run. The returns of 2 and 3 differ
// from -1, so a scenario that fails to exit that way fails the exit-code check.
int RunScenario(const std::string &name) {
    HMODULE tool = LoadTool();
    if (tool == nullptr) return 2;
    fakevm::Install(Export<CLIENT_INT_FN>(tool, "ClientIntC")(), Export<void *(*)()>(tool, "RuntimeToolDecoder")());
    // "-h" asks for help, so main prints the usage text and the knob summary, then exits with -1.
    if (name == "help") return CallMain(tool, {"x", "-t", "tool", "-h", "--"});
    // Without "-t" there is no tool part, and the expected output is the malformed-command-line
    // error.
    if (name == "no-tool-part") return CallMain(tool, {"x", "--", "app.exe"});
    if (name == "early-call") {
        // Calls a client function before ZOV_Init; 3 is only returned if that call comes back.
        Export<void (*)()>(tool, "RuntimeToolEarlyCall")();
        return 3;
    }
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // "--child <scenario>" runs one scenario instead of the tests; this is how the child copy
    // started by RunSelf is told what to run.
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return RunScenario(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
