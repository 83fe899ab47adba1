// The IPC duplex connection, the IPC client and the symbol client, run for
// real under the Windows loader. Malformed peers are played by raw writes to
// the connection's objects, and by this program started again as a scripted
// server ("--fake-server <mode>", the way the IPC client starts a server).
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc_client_windows.h"
#include "ipc_connection_windows.h"
#include "sm_client.h"
#include "sm_dbginfo.h"

extern "C" NTSTATUS NTAPI NtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zero_bits,
                                             SIZE_T commit, PLARGE_INTEGER offset, PSIZE_T size, int inherit,
                                             ULONG type, ULONG protect);

using namespace LEVEL_BASE;
using namespace LEVEL_ZOVSM;

namespace {

std::string g_self;  // this program's path

std::string UniqueId(const char* stem) {
    static int counter = 0;
    return std::string(stem) + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
}

// Writes one raw chunk into the objects of the end named by sender
// ("Client" or "Server") and signals it, like a peer that ignores the rules.
void RawChunk(const std::string& id, const char* sender, uint32_t total, uint32_t chunk, const void* payload,
              uint32_t payloadLength) {
    std::string file = std::string("Local\\ZOV_IPC_FileSentBy") + sender + "_" + id;
    std::string event = std::string("Local\\ZOV_IPC_EventSetBy") + sender + "_" + id;
    HANDLE m = OpenFileMappingA(FILE_MAP_WRITE, FALSE, file.c_str());
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
    if (m == nullptr || e == nullptr) {
        ADD_FAILURE() << "objects of " << id << " not found";
        return;
    }
    uint8_t* v = static_cast<uint8_t*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, IPC_VIEW_SIZE));
    memcpy(v, &total, 4);
    memcpy(v + 4, &chunk, 4);
    memcpy(v + 8, payload, payloadLength);
    UnmapViewOfFile(v);
    SetEvent(e);
    CloseHandle(m);
    CloseHandle(e);
}

// --- the scripted server

struct FAKE_SERVER {
    std::string mode;
    std::string id;
    HANDLE client = nullptr;
    IPC_DUPLEX_CONNECTION c;
    std::string unloads;  // ids of the unload notices, in order

    void Reply(const std::string& text) { c.SendMessageA(text.c_str(), static_cast<uint32_t>(text.size() + 1)); }

    // A view of records mapped into the client through the handle the
    // request carries.
    std::string MapRecords(const std::string& handleText, bool withoutEnd) {
        std::vector<uint8_t> blob;
        auto add = [&](uint32_t address, uint8_t flags, uint16_t kind, const std::string& name) {
            size_t at = blob.size();
            blob.resize(at + SmSymbolRecordSize(name.size()), 0);
            SM_SYMBOL_RECORD* r = reinterpret_cast<SM_SYMBOL_RECORD*>(&blob[at]);
            r->address = address;
            r->flags = flags;
            r->kind = kind;
            memcpy(r->name, name.c_str(), name.size() + 1);
        };
        if (withoutEnd) {
            // One record whose name runs to the end of the view.
            blob.assign(4096, 'n');
            uint32_t a = 0x1000;
            memcpy(blob.data(), &a, 4);
        } else {
            add(0x1000, 0, 6, "alpha");
            add(0x1010, 1, 1, "abc");
            add(0x1020, 0, 6, "abcd");
            add(0x1030, 0, 6, "");
            blob.resize(blob.size() + 8, 0);
        }
        HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(blob.size()), nullptr);
        void* local = MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, blob.size());
        memcpy(local, blob.data(), blob.size());
        UnmapViewOfFile(local);
        HANDLE process = reinterpret_cast<HANDLE>(strtoull(handleText.c_str(), nullptr, 16));
        PVOID remote = nullptr;
        SIZE_T size = 0;
        NTSTATUS st = NtMapViewOfSection(s, process, &remote, 0, 0, nullptr, &size, 2, 0, PAGE_READONLY);
        CloseHandle(s);
        CloseHandle(process);
        if (st < 0) return "ERR";
        char text[40];
        snprintf(text, sizeof text, "OK 0x%llx", (unsigned long long)(uintptr_t)remote);
        return text;
    }

    std::string Answer(const std::string& request) {
        std::string rest = request;
        std::string name = SplitAtFirstSeparator(rest, " ");
        if (name == "Ping" || name == "UnRegisterClient") return "";
        bool bad = mode == "badnum";
        if (name == "NotifyModuleLoad") {
            if (bad) return "OK 0x7zz";
            if (rest == "C:\\app\\again.dll") return "OK 0x8";
            return rest == "C:\\app\\my app.exe" ? "OK 0x7" : "NO_INFO";
        }
        if (name == "NotifyModuleUnload") {
            unloads += rest + ";";
            return rest == "0x7" || rest == "0x8" ? "OK" : "ERR";
        }
        if (name == "Unloads") return "OK " + unloads;
        if (name == "SetDebugInfoSizeLimit") return bad ? "OK nope" : "OK " + rest;
        if (name == "SetSymbolPath") {
            if (rest.rfind("probe ", 0) == 0) {
                // Whether a handle of the client's is open here: an event that
                // the client made inheritable and set.
                HANDLE h = reinterpret_cast<HANDLE>(strtoull(rest.c_str() + 6, nullptr, 16));
                DWORD flags = 0;
                bool open = GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
                return open ? "OK inherited" : "OK alone";
            }
            return "OK " + rest;
        }
        if (name == "GetLineInfoByAddress") {
            if (bad) return "OK 4x2 0 file";
            return rest == "0x000001234 0x7" ? "OK 42 0 C:\\src\\my file.txt" : "ERR";
        }
        if (name == "GetSymbolInfo") {
            std::string handle = SplitAtFirstSeparator(rest, " ");
            if (bad) return "OK 0xZZ";
            if (mode == "unmapped") return "OK 0x1000";
            if (rest != "0x7") return "ERR";
            return MapRecords(handle, mode == "noend");
        }
        return "ERR";
    }

    int Run() {
        // Each wait for a request ends when the client ends; its bound only
        // catches a hang, with room for a busy machine.
        if (!c.Init(id, false, 180000, client, nullptr, 2)) return 3;
        for (int n = 0;; ++n) {
            void* buffer = nullptr;
            uint32_t size = 0;
            if (c.GetMessageA(&buffer, &size) != IPC_WAIT_OK) return 0;
            std::string request(static_cast<const char*>(buffer), size - 1);
            free(buffer);
            bool ping = request == "Ping";
            if (!ping && mode == "nonul") {
                RawChunk(id, "Server", 2, 2, "OK", 2);
            } else if (!ping && mode == "oversize") {
                RawChunk(id, "Server", 70000, 70000, "OK", 3);
            } else if (!ping && mode == "dies") {
                std::vector<char> half(IPC_MAX_CHUNK, 'x');
                RawChunk(id, "Server", IPC_MAX_CHUNK + 100, IPC_MAX_CHUNK, half.data(), IPC_MAX_CHUNK);
                Sleep(300);
                ExitProcess(0);
            } else {
                Reply(Answer(request));
            }
            if (request == "UnRegisterClient") return 0;
        }
    }
};

// A symbol client connected to a scripted server of the given mode.
class TEST_SM_CLIENT : public SM_CLIENT {
  public:
    bool Connect(const std::string& mode) {
        IPC_CLIENT_INIT_DATA data("\"" + g_self + "\"", "--fake-server " + mode, "", nullptr, true);
        m_ipcType = IPC_TYPE_SYMBOL_64;
        m_started = Init(data);
        return m_started;
    }
    size_t Modules() const { return m_moduleIds.size(); }
};

}  // namespace

// --- the connection

TEST(IpcConnection, MessagesOfEverySizeBetweenTheTwoEnds) {
    std::string id = UniqueId("sizes");
    IPC_DUPLEX_CONNECTION client, server;
    ASSERT_TRUE(client.Init(id, true, 5000, GetCurrentProcess(), nullptr, 0));
    // Mode 1 wants the objects that exist: the client end made them.
    ASSERT_TRUE(server.Init(id, false, 5000, nullptr, nullptr, 1));
    for (uint32_t length : {1u, IPC_MAX_CHUNK, IPC_MAX_CHUNK + 1, 200000u}) {
        std::vector<uint8_t> data(length);
        for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + length);
        int sent = -1;
        std::thread t([&] { sent = client.SendMessageA(data.data(), length); });
        void* buffer = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(server.GetMessageA(&buffer, &size), IPC_WAIT_OK) << length;
        t.join();
        EXPECT_EQ(sent, IPC_WAIT_OK);
        ASSERT_EQ(size, length);
        EXPECT_EQ(memcmp(buffer, data.data(), length), 0) << length;
        free(buffer);
    }
    // An empty message is not sent: the peer sees nothing and times out.
    EXPECT_EQ(client.SendMessageA("", 0), IPC_WAIT_OK);
    IPC_DUPLEX_CONNECTION quick;
    ASSERT_TRUE(quick.Init(id, false, 200, nullptr, nullptr, 1));
    void* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(quick.GetMessageA(&buffer, &size), IPC_WAIT_TIMEOUT);
    EXPECT_FALSE(quick.IsInitialized());
}

TEST(IpcConnection, OpenModes) {
    std::string id = UniqueId("modes");
    IPC_DUPLEX_CONNECTION c;
    EXPECT_FALSE(c.Init(id, true, 100, nullptr, nullptr, 1));  // nothing to open yet
    EXPECT_FALSE(c.IsInitialized());
    EXPECT_TRUE(c.Init(id, true, 100, nullptr, nullptr, 0));
    IPC_DUPLEX_CONNECTION again;
    EXPECT_FALSE(again.Init(id, false, 100, nullptr, nullptr, 0));  // exists already
    c.Close();
    c.Close();
}

// Chunk headers that describe no single message: each fails the receive,
// closes the connection and reads nothing outside the view.
TEST(IpcConnection, MalformedChunksFailTheMessage) {
    struct CHUNK {
        uint32_t total, chunk;
    };
    struct CASE {
        const char* name;
        std::vector<CHUNK> chunks;
    } cases[] = {
        {"oversized chunk", {{IPC_MAX_CHUNK + 100, IPC_MAX_CHUNK + 1}}},
        {"empty chunk", {{10, 0}}},
        {"empty total", {{0, 5}}},
        {"huge total", {{IPC_MAX_MESSAGE + 1, 16}}},
        {"chunk past the total", {{100, 60}, {100, 60}}},
        {"totals differ", {{100, 60}, {200, 40}}},
    };
    for (const CASE& k : cases) {
        std::string id = UniqueId("bad");
        IPC_DUPLEX_CONNECTION receiver;
        // A wait that ran to its bound would take ten minutes: far past the
        // two minutes a failed receive may take on a busy machine.
        ASSERT_TRUE(receiver.Init(id, false, 600000, nullptr, nullptr, 0));
        std::thread peer([&] {
            HANDLE ack = OpenEventA(SYNCHRONIZE, FALSE, ("Local\\ZOV_IPC_EventAckSetByServer_" + id).c_str());
            for (size_t i = 0; i < k.chunks.size(); ++i) {
                std::vector<char> payload(64, 'p');
                RawChunk(id, "Client", k.chunks[i].total, k.chunks[i].chunk, payload.data(), 64);
                if (i + 1 < k.chunks.size()) WaitForSingleObject(ack, 60000);
            }
            CloseHandle(ack);
        });
        void* buffer = reinterpret_cast<void*>(1);
        uint32_t size = 1;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(receiver.GetMessageA(&buffer, &size), IPC_WAIT_BAD_MESSAGE) << k.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120)) << k.name;
        EXPECT_EQ(buffer, nullptr) << k.name;
        EXPECT_EQ(size, 0u) << k.name;
        EXPECT_FALSE(receiver.IsInitialized()) << k.name;
        peer.join();
    }
}

TEST(IpcConnection, OwnShutdownEndsAWait) {
    std::string id = UniqueId("shutdown");
    HANDLE shutdown = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    IPC_DUPLEX_CONNECTION c;
    c.SetShutdownEvent(shutdown);
    ASSERT_TRUE(c.Init(id, true, -1, nullptr, nullptr, 0));
    std::thread t([&] {
        Sleep(200);
        SetEvent(shutdown);
    });
    void* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(c.GetMessageA(&buffer, &size), IPC_WAIT_SHUTDOWN);
    t.join();
    EXPECT_FALSE(c.IsInitialized());
    CloseHandle(shutdown);
}

// --- the IPC client and the symbol client against scripted servers

TEST(IpcClient, NamesAndStatusWords) {
    EXPECT_EQ(IpcTypeName(3), "IPC_TYPE_SYMBOL_64");
    EXPECT_EQ(IpcTypeName(8), "IPC_TYPE_INVALID");
    EXPECT_EQ(IpcTypeName(-1), "IPC_TYPE_INVALID");
    struct {
        const char* word;
        IPC_REPLY_STATUS status;
    } words[] = {{"OK", IPC_REPLY_STATUS_OK}, {"ok", IPC_REPLY_STATUS_INVALID}, {"OK ", IPC_REPLY_STATUS_INVALID},
                 {"", IPC_REPLY_STATUS_INVALID}, {"NO_INFO", IPC_REPLY_STATUS_NO_INFO},
                 {"TIMEOUT", IPC_REPLY_STATUS_TIMEOUT}, {"ERR", IPC_REPLY_STATUS_ERR},
                 {"SERVER_INACTIVE", IPC_REPLY_STATUS_SERVER_INACTIVE}};
    for (auto& w : words) EXPECT_EQ(IpcReplyStatus(w.word), w.status) << w.word;
    std::string text = "OK 42 0 C:\\a b";
    EXPECT_EQ(SplitAtFirstSeparator(text, " "), "OK");
    EXPECT_EQ(text, "42 0 C:\\a b");
    text = "NO_INFO";
    EXPECT_EQ(SplitAtFirstSeparator(text, " "), "NO_INFO");
    EXPECT_EQ(text, "");
    uint32_t v = 0;
    EXPECT_TRUE(ParseReplyUint32("0x7", &v));
    EXPECT_EQ(v, 7u);
    for (const char* badText : {"", "0x", "0x7zz", "4x2", "0x100000000", "-1", "12 "})
        EXPECT_FALSE(ParseReplyUint32(badText, &v)) << badText;
}

TEST(IpcClient, WithoutAServerNothingStarts) {
    IPC_CLIENT client;
    EXPECT_FALSE(client.Init(IPC_TYPE_SYMBOL_64));
    std::string reply;
    EXPECT_FALSE(client.LockedRemoteProcedureCall("Ping", reply));
    HANDLE h = nullptr;
    EXPECT_FALSE(client.DuplicateHandleToServer(GetCurrentProcess(), nullptr));
    EXPECT_FALSE(client.DuplicateHandleToServer(GetCurrentProcess(), &h));
    client.UnRegisterClient();
}

TEST(SmClient, RequestsAndRepliesOfAWellBehavedServer) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE event = CreateEventA(&inherit, TRUE, TRUE, nullptr);
    TEST_SM_CLIENT sm;
    ASSERT_TRUE(sm.Connect("good"));
    // The server holds none of the application's handles.
    std::string answer;
    char probe[40];
    snprintf(probe, sizeof probe, "probe 0x%llx", (unsigned long long)(uintptr_t)event);
    EXPECT_EQ(sm.SetSymbolPath(probe, &answer), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(answer, "alone");
    CloseHandle(event);
    // The new server's connect id and handle are what the next client uses.
    EXPECT_EQ(sm.InitData().serverConnectId.rfind("server_connect_id_0x", 0), 0u);
    EXPECT_NE(sm.InitData().ServerHandle(), nullptr);
    const uint64_t base = 0x140000000ull;
    EXPECT_EQ(sm.NotifyModuleLoad("C:\\app\\my app.exe", base), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(sm.ModuleId(base), 7u);
    uint32_t line = 0, number = 9;
    std::string file;
    EXPECT_EQ(sm.GetLineInfoByAddress(base + 0x1234, base, &line, &number, &file), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(line, 42u);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(file, "C:\\src\\my file.txt");
    uint32_t limit = 0;
    EXPECT_EQ(sm.SetDebugInfoSizeLimit(100, &limit), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(limit, 100u);

    SM_SYMBOL_INFO* info = nullptr;
    ASSERT_EQ(sm.GetSymbolInfo(base, &info), IPC_REPLY_STATUS_OK);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> names;
    for (const SM_SYMBOL_RECORD* r = info->First(); r->address != 0; r = info->Next())
        names.push_back(std::to_string(r->address) + ":" + std::to_string(r->kind) + ":" + r->name);
    EXPECT_EQ(names, (std::vector<std::string>{"4096:6:alpha", "4112:1:abc", "4128:6:abcd", "4144:6:"}));
    const void* view = info->First();
    delete info;  // unmaps the view
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(view, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, static_cast<DWORD>(MEM_FREE));

    EXPECT_EQ(sm.NotifyModuleUnload(base), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(sm.Modules(), 0u);
    EXPECT_EQ(sm.GetSymbolInfo(base, &info), IPC_REPLY_STATUS_NO_INFO);  // nothing sent
    EXPECT_EQ(sm.NotifyModuleLoad("C:\\other.dll", base), IPC_REPLY_STATUS_NO_INFO);
    EXPECT_EQ(sm.NotifyModuleUnload(base), IPC_REPLY_STATUS_INVALID);
    EXPECT_TRUE(sm.IsConnected());
    EXPECT_TRUE(sm.Stop());
    EXPECT_FALSE(sm.IsConnected());
}

// A module mapped at the base of one whose unmapping was not seen takes its
// place; the server is told to let go of the old one.
TEST(SmClient, ModuleMappedAgainAtTheSameBase) {
    TEST_SM_CLIENT sm;
    ASSERT_TRUE(sm.Connect("good"));
    const uint64_t base = 0x180000000ull;
    EXPECT_EQ(sm.NotifyModuleLoad("C:\\app\\my app.exe", base), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(sm.NotifyModuleLoad("C:\\app\\again.dll", base), IPC_REPLY_STATUS_OK);
    EXPECT_EQ(sm.ModuleId(base), 8u);
    EXPECT_EQ(sm.NotifyModuleUnload(base), IPC_REPLY_STATUS_OK);
    std::string reply;
    ASSERT_TRUE(sm.LockedRemoteProcedureCall("Unloads", reply));
    EXPECT_EQ(reply, "OK 0x7;0x8;");
}

// Malformed numbers are failed requests; the link stays up.
TEST(SmClient, MalformedNumbersAreFailedRequests) {
    TEST_SM_CLIENT sm;
    ASSERT_TRUE(sm.Connect("badnum"));
    const uint64_t base = 0x140000000ull;
    EXPECT_EQ(sm.NotifyModuleLoad("C:\\app\\my app.exe", base), IPC_REPLY_STATUS_SERVER_INACTIVE);
    EXPECT_EQ(sm.ModuleId(base), 0u);
    uint32_t limit = 5;
    EXPECT_EQ(sm.SetDebugInfoSizeLimit(1, &limit), IPC_REPLY_STATUS_SERVER_INACTIVE);
    EXPECT_EQ(limit, 5u);
    EXPECT_TRUE(sm.IsConnected());
}

// A reply naming memory that is no view of the server's, and a view whose
// last record has no end inside it.
TEST(SmClient, SymbolViewsAreReadOnlyInsideTheirSize) {
    for (const char* mode : {"unmapped", "noend", "badnum"}) {
        TEST_SM_CLIENT sm;
        ASSERT_TRUE(sm.Connect(std::string(mode) == "badnum" ? "good" : mode));
        const uint64_t base = 0x140000000ull;
        ASSERT_EQ(sm.NotifyModuleLoad("C:\\app\\my app.exe", base), IPC_REPLY_STATUS_OK) << mode;
        if (std::string(mode) == "badnum") continue;
        SM_SYMBOL_INFO* info = nullptr;
        IPC_REPLY_STATUS s = sm.GetSymbolInfo(base, &info);
        if (std::string(mode) == "unmapped") {
            EXPECT_EQ(s, IPC_REPLY_STATUS_SERVER_INACTIVE);
            EXPECT_EQ(info, nullptr);
        } else {
            ASSERT_EQ(s, IPC_REPLY_STATUS_OK);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->First()->address, 0u);  // the unterminated record reads as the end
            delete info;
        }
    }
}

TEST(SmSymbolInfo, StepsOverNamesOfEveryLength) {
    alignas(4) uint8_t view[64] = {};
    auto put = [&](size_t at, uint32_t address, const char* name) {
        memcpy(view + at, &address, 4);
        strcpy(reinterpret_cast<char*>(view + at + 8), name);
    };
    put(0, 0x10, "");
    put(12, 0x20, "abc");
    put(24, 0x30, "abcd");
    SM_SYMBOL_INFO info(view, sizeof view);
    info.KeepView();
    const uint8_t* at = reinterpret_cast<const uint8_t*>(info.First());
    EXPECT_EQ(at, view);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(info.Next()), view + 12);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(info.Next()), view + 24);
    const SM_SYMBOL_RECORD* end = info.Next();
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(end), view + 40);
    EXPECT_EQ(end->address, 0u);
    EXPECT_EQ(info.Next(), end);
    // Without an end record inside the view the reader stops at its edge.
    SM_SYMBOL_INFO cut(view, 30);
    cut.KeepView();
    EXPECT_EQ(cut.First()->address, 0x10u);
    EXPECT_EQ(cut.Next()->address, 0x20u);
    EXPECT_EQ(cut.Next()->address, 0u);
}

// Replies that break the protocol: each ends the link with a failed
// request, at once, and every later request fails without being sent.
TEST(SmClient, BrokenRepliesEndTheLink) {
    for (const char* mode : {"nonul", "oversize", "dies"}) {
        TEST_SM_CLIENT sm;
        ASSERT_TRUE(sm.Connect(mode)) << mode;
        auto t0 = std::chrono::steady_clock::now();
        uint32_t limit = 3;
        EXPECT_EQ(sm.SetDebugInfoSizeLimit(1, &limit), IPC_REPLY_STATUS_SERVER_INACTIVE) << mode;
        // Not the private connection's three-minute wait.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90)) << mode;
        EXPECT_EQ(limit, 3u);
        EXPECT_FALSE(sm.IsConnected()) << mode;
        EXPECT_EQ(sm.NotifyModuleLoad("C:\\app\\my app.exe", 0x1000), IPC_REPLY_STATUS_SERVER_INACTIVE) << mode;
    }
}

int main(int argc, char** argv) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    g_self = path;
    // As a server: <self> --fake-server <mode> 0x3 <type> <handle> <connect id> ...
    if (argc >= 7 && strcmp(argv[1], "--fake-server") == 0) {
        FAKE_SERVER s;
        s.mode = argv[2];
        s.client = reinterpret_cast<HANDLE>(strtoull(argv[5], nullptr, 16));
        s.id = argv[6];
        return s.Run();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
