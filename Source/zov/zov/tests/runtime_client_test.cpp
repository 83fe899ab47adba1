// The client runtime driven as the VM drives it: the recording fake VM fills
// the service slots, ZOV_Init runs once over a real command line at start-up,
// and the tests then call the client's slots and check what the client wrote
// and called. Cases that end the process run in a child process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "child_runner.h"
#include "client_base.h"
#include "fake_vm.h"
#include "message.h"
#include "zov_client_internal.h"
#include "zov_image_client.h"
#include "zov_probe.h"
#include "zov_image.h"
#include "core.h"
#include "core_records.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

// main copies the table here after the fake VM fills it and before ZOV_Init runs, so the start-up
// test can prove that init left the service slots alone.
LEVEL_VM::ZOVCLIENTINT g_before;      // the table as the fake VM left it
// main fills these globals before any test runs, and the Startup tests only read them. The owner
// starts at 1 and the owned flag at TRUE, so the expected 0/FALSE can pass only if main overwrote
// them.
std::vector<std::string> g_initCalls;  // what ZOV_Init called
BOOL g_initResult = TRUE;
uint32_t g_stateAfterInit = 0;
uint32_t g_ownerBeforeStart = 1;
BOOL g_ownedBeforeStart = TRUE;

std::vector<std::string> g_events;
void Event(const std::string &e) { g_events.push_back(e); }

// Reads the client's own slot from the shared table and casts it to F. The caller must choose the
// F that matches the slot's real signature, because nothing checks it.
template <typename F>
F Client(unsigned slot) {
    return reinterpret_cast<F>(ClientInt()->Slot(slot));
}

// Whether the slot was called.
bool Called(const std::vector<std::string> &calls, unsigned slot) {
    // Records have the form "<slot>(<args>)". The "(" in the prefix stops slot 5 from matching the
    // records of slot 52.
    std::string prefix = std::to_string(slot) + "(";
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string &c) { return c.compare(0, prefix.size(), prefix) == 0; });
}

// Slots called, in order, keeping only those of interest.
std::vector<std::string> Only(const std::vector<std::string> &calls, const std::vector<unsigned> &slots) {
    // Keeps the records in call order. A record can match only one slot because the "(" ends the
    // number, so nothing is duplicated unless the slot list repeats itself.
    std::vector<std::string> out;
    for (const std::string &c : calls) {
        for (unsigned s : slots) {
            std::string prefix = std::to_string(s) + "(";
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        }
    }
    return out;
}

using fakevm::Call;
std::string N(unsigned value) { return std::to_string(value); }

// The lock's owner is a VM thread id, so the calling thread's fake VM id is the one asked about.
bool LockHeldByMe() { return ClientLockOwnedBy(fakevm::VmThreadId()) == TRUE; }

class RuntimeTest : public ::testing::Test {
  protected:
    // Resets the recorded calls, the events and every fake answer to their defaults, so a setting
    // such as tlsId or finiWanted from one test cannot reach the next.
    void SetUp() override {
        g_events.clear();
        fakevm::ClearCalls();
        fakevm::answers() = fakevm::Answers();
    }
};

// ------------------------------------------------------------- start-up

TEST(Startup, InitFillsExactlyTheClientSlots) {
    LEVEL_VM::ZOVCLIENTINT *t = ClientInt();
    EXPECT_EQ(static_cast<uint32_t>(t->_magic), ZOV_CONTRACT::SLOT_TABLE_MAGIC);
    // The image tracker's three slots are cleared by init even though the fake VM filled them.
    for (unsigned s : {SLOT_TRACKER_ADD_IMAGE, SLOT_TRACKER_DELIVER_LOAD, SLOT_TRACKER_REMOVE_IMAGE}) EXPECT_EQ(t->Slot(s), nullptr) << "slot " << s;
    // Every service slot must still hold exactly what the fake VM put there before init.
    for (unsigned s : fakevm::kServiceSlots) EXPECT_EQ(t->Slot(s), g_before.Slot(s)) << "service slot " << s;
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_DECODE_INS), fakevm::DecodeSentinel());
    for (unsigned s : fakevm::kClientSlots) EXPECT_NE(t->Slot(s), nullptr) << "client slot " << s;
    // Slot 0 is skipped. Every other slot that belongs to neither the VM nor the client must still
    // be null.
    for (unsigned s = 1; s < LEVEL_VM::ZOVCLIENTINT::NUM_SLOTS; ++s) {
        bool known = std::count(fakevm::kServiceSlots.begin(), fakevm::kServiceSlots.end(), s) ||
                     std::count(fakevm::kClientSlots.begin(), fakevm::kClientSlots.end(), s);
        if (!known) {
            EXPECT_EQ(t->Slot(s), nullptr) << "slot " << s << " is no one's";
        }
    }
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_LOCK_CLIENT), reinterpret_cast<void *>(&ZOV_LockClient));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_UNLOCK_CLIENT), reinterpret_cast<void *>(&ZOV_UnlockClient));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_CLIENT_LOCK_OWNED_BY), reinterpret_cast<void *>(&ClientLockOwnedBy));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_INTERNAL_EXCEPTION_DISPATCHER), reinterpret_cast<void *>(&InternalExceptionDispatcher));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_DEBUG_INTERPRETER_DISPATCHER), reinterpret_cast<void *>(&DebugInterpreterDispatcher));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_FOLLOW_CHILD_DISPATCHER), reinterpret_cast<void *>(&CallFollowChildProcess));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_FINI_DISPATCHER), reinterpret_cast<void *>(&FiniDispatcher));
    EXPECT_EQ(t->Slot(ZOV_CONTRACT::SLOT_ALL_BUFFER_FULL_CALLBACKS), reinterpret_cast<void *>(&CallAllBufferFullCallbacks));
}

TEST(Startup, InitAsksTheVmOnceAndRegistersTheLogFile) {
    // FALSE means the command line was accepted. In the unknown-switch scenario the same return
    // value becomes the exit code 1.
    EXPECT_EQ(g_initResult, FALSE);
    // The master tables are asked for exactly once during init.
    EXPECT_EQ(std::count(g_initCalls.begin(), g_initCalls.end(), Call(SLOT_MASTER_TABLES)), 1);
    // 0x02 is the value SetClientInitialized produces from 0x01, as the transition table below
    // also checks.
    EXPECT_EQ(g_stateAfterInit, 0x02u);
    // -unique_logfile was given: the process id follows the default name.
    EXPECT_EQ(LEVEL_BASE::MESSAGE_TYPE::LogFileName(), "zovtool.log." + std::to_string(GetCurrentProcessId()));
    // The image name is the argument that follows -t in kGoodArgs.
    EXPECT_EQ(LEVEL_BASE::MESSAGE_TYPE::ImageName(), "tool.dll");
    EXPECT_FALSE(LEVEL_BASE::MessageTypeWarning.on());
    EXPECT_FALSE(LEVEL_BASE::MessageTypePhase.on());
    EXPECT_FALSE(LEVEL_BASE::MessageTypeInfo.on());
    EXPECT_TRUE(LEVEL_BASE::MessageTypeAssert.on());
}

TEST(Startup, LockIsANoOpBeforeTheStart) {
    // main took the lock before the program start: no owner was recorded, and neither id 0 nor
    // this thread's VM id owned it.
    EXPECT_EQ(g_ownerBeforeStart, 0u);
    EXPECT_EQ(g_ownedBeforeStart, FALSE);
}

TEST(Startup, StartProgramProbedHandsTheProcessToTheVm) {
    fakevm::ClearCalls();
    // The probed start chooses probe mode 1 and then starts the program. This moves the state to
    // 0x0E, and the application-start dispatcher then moves it to 0x16 and calls the VM's start
    // hook.
    ZOV_StartProgramProbed();
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_CHOOSE_PROBE_MODE, SLOT_START_PROGRAM}),
              (std::vector<std::string>{Call(SLOT_CHOOSE_PROBE_MODE, "1"), Call(SLOT_START_PROGRAM, "1")}));
    EXPECT_EQ(ClientState().m_state, 0x0Eu);
    Client<void (*)()>(SLOT_APPLICATION_START_DISPATCHER)();
    EXPECT_EQ(ClientState().m_state, 0x16u);
    EXPECT_TRUE(Called(fakevm::Calls(), SLOT_APPLICATION_START_HOOK));
}

// --------------------------------------------------------- state and lock

TEST(State, Transitions) {
    // Each case gives a starting state, the member to call and the expected state. For example,
    // 0x0E to 0x16 clears bit 0x08 and sets 0x10, and 0x36 to 0x46 clears 0x30 and sets 0x40.
    struct Case {
        uint32_t from;
        void (ZOV_CLIENT_STATE::*op)();
        uint32_t to;
    } cases[] = {
        {0x01, &ZOV_CLIENT_STATE::SetClientInitialized, 0x02},
        {0x02, &ZOV_CLIENT_STATE::SetClientStarted, 0x06},
        {0x06, &ZOV_CLIENT_STATE::SetApplicationStarting, 0x0E},
        {0x0E, &ZOV_CLIENT_STATE::SetApplicationStarted, 0x16},
        {0x36, &ZOV_CLIENT_STATE::SetClientDetachedFromApplication, 0x46},
        {0xC6, &ZOV_CLIENT_STATE::SetApplicationStarted, 0x16},
    };
    for (const Case &c : cases) {
        // The state is built from a raw value, so these checks never touch the client's global
        // state.
        ZOV_CLIENT_STATE s(c.from);
        (s.*c.op)();
        EXPECT_EQ(s.m_state, c.to) << std::hex << "from 0x" << c.from;
    }
}

// With asserts disabled, an out-of-order call still stores its target value: 0x16 becomes 0x02.
TEST(State, OutOfOrderTransitionGoesOnWithChecksOff) {
    LEVEL_BASE::MessageTypeAssert.disable();
    ZOV_CLIENT_STATE s(0x16);
    s.SetClientInitialized();
    LEVEL_BASE::MessageTypeAssert.enable();
    EXPECT_EQ(s.m_state, 0x02u);
}

// The lock is taken twice by the same VM thread, so the count is 2 and two unlocks are needed to
// clear the owner.
TEST_F(RuntimeTest, LockIsRecursivePerVmThread) {
    ZOV_LockClient();
    ZOV_LockClient();
    EXPECT_EQ(ClientLockOwner(), fakevm::VmThreadId());
    EXPECT_EQ(ClientLockCount(), 2u);
    CheckClientLockHeld("test");  // returns: the lock is held
    BOOL otherOwns = TRUE;
    // A second OS thread asks through the client's slot whether its own VM id owns the lock. VM
    // ids differ per calling thread, so the answer is FALSE while this thread holds the lock.
    HANDLE h = CreateThread(
        nullptr, 0,
        [](void *p) -> DWORD {
            *static_cast<BOOL *>(p) = Client<BOOL (*)(THREADID)>(SLOT_CLIENT_LOCK_OWNED_BY)(fakevm::VmThreadId());
            return 0;
        },
        &otherOwns, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    EXPECT_EQ(otherOwns, FALSE);
    ZOV_UnlockClient();
    ZOV_UnlockClient();
    EXPECT_EQ(ClientLockOwner(), 0u);
    EXPECT_FALSE(LockHeldByMe());
}

// Four threads each take and release the lock 2000 times. counter and overlap are static because
// the thread routine must be a captureless lambda.
TEST_F(RuntimeTest, LockExcludesOtherThreads) {
    static long counter = 0;
    static bool overlap = false;
    auto worker = [](void *) -> DWORD {
        for (int i = 0; i < 2000; ++i) {
            Client<void (*)()>(SLOT_LOCK_CLIENT)();
            // If another thread entered the locked section between the increment and the check,
            // counter would differ from the value just read, and overlap would be set.
            long seen = ++counter;
            if (counter != seen) overlap = true;
            --counter;
            Client<void (*)()>(SLOT_UNLOCK_CLIENT)();
        }
        return 0;
    };
    HANDLE hs[4];
    for (HANDLE &h : hs) h = CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
    WaitForMultipleObjects(4, hs, TRUE, INFINITE);
    for (HANDLE h : hs) CloseHandle(h);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(ClientLockOwner(), 0u);
}

// The exit road's bounded lock: an owner killed while it held the lock is
// taken over; a live owner makes the wait end after its bound; the caller's
// own hold counts as taken.
TEST_F(RuntimeTest, BoundedLockTakesOverFromAnEndedOwnerOnly) {
    // Set to TRUE first so that a FALSE result proves the call wrote it.
    BOOL tookOver = TRUE;
    // This thread takes the lock and ends without releasing it, leaving an owner that no longer
    // runs.
    HANDLE dead = CreateThread(
        nullptr, 0, [](void *) -> DWORD { Client<void (*)()>(SLOT_LOCK_CLIENT)(); return 0; }, nullptr, 0,
        nullptr);
    WaitForSingleObject(dead, INFINITE);
    CloseHandle(dead);
    ASSERT_NE(ClientLockOwner(), 0u);
    // The bounded take with a 5000 bound takes the lock over from the ended owner. The count
    // starts again at 1 rather than carrying on from the old hold.
    EXPECT_EQ(ZOV_LockClientBounded(5000, &tookOver), TRUE);
    EXPECT_EQ(tookOver, TRUE);
    EXPECT_TRUE(LockHeldByMe());
    EXPECT_EQ(ClientLockCount(), 1u);
    // A bound of 0 still succeeds when the caller already holds the lock: it counts as a recursive
    // take, not a takeover.
    EXPECT_EQ(ZOV_LockClientBounded(0, &tookOver), TRUE);  // recursive
    EXPECT_EQ(tookOver, FALSE);
    EXPECT_EQ(ClientLockCount(), 2u);
    ZOV_UnlockClient();
    ZOV_UnlockClient();
    EXPECT_EQ(ClientLockOwner(), 0u);

    // These are static so the captureless thread lambda can reach them. Both are manual-reset
    // events.
    static HANDLE held, release;
    held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE live = CreateThread(
        nullptr, 0,
        [](void *) -> DWORD {
            Client<void (*)()>(SLOT_LOCK_CLIENT)();
            SetEvent(held);
            WaitForSingleObject(release, INFINITE);
            Client<void (*)()>(SLOT_UNLOCK_CLIENT)();
            return 0;
        },
        nullptr, 0, nullptr);
    // Timing starts only once the live thread holds the lock.
    WaitForSingleObject(held, INFINITE);
    ULONGLONG t0 = GetTickCount64();
    // With a live owner the bounded take gives up after its 100 ms bound. The check allows 90 ms
    // because of the tick counter's coarse resolution.
    EXPECT_EQ(ZOV_LockClientBounded(100, &tookOver), FALSE);
    EXPECT_GE(GetTickCount64() - t0, 90u);
    EXPECT_EQ(tookOver, FALSE);
    EXPECT_FALSE(LockHeldByMe());
    SetEvent(release);
    WaitForSingleObject(live, INFINITE);
    // The owner released the lock and ended, so the bounded take gets the lock normally, without a
    // takeover.
    EXPECT_EQ(ZOV_LockClientBounded(5000, &tookOver), TRUE);
    EXPECT_EQ(tookOver, FALSE);
    ZOV_UnlockClient();
    EXPECT_EQ(ClientLockOwner(), 0u);
    for (HANDLE h : {live, held, release}) CloseHandle(h);
}

// Work queued by a thread that could not wait for the lock (an image mapped
// under the loader lock): done with the lock held by the thread that
// releases it, or takes it with a bounded wait, never left behind; a drain
// that leaves the work queued is not called again in a loop.
namespace queued {
// The queued-work counter is volatile long so the Interlocked functions can work on it. Drain
// records the thread id, whether the lock is held, and whether the depth is 1; refuse makes it
// leave the work queued.
volatile long pending = 0;
bool refuse = false;
std::vector<std::string> done;
bool Drain() {
    done.push_back(std::to_string(GetCurrentThreadId()) + (LockHeldByMe() ? "+lock" : "-lock") +
                   (ClientLockCount() == 1 ? "@1" : "@n"));
    if (refuse) return false;
    InterlockedExchange(&pending, 0);
    return true;
}
}  // namespace queued

TEST_F(RuntimeTest, QueuedWorkIsDoneByTheLockItWaitedFor) {
    using namespace queued;
    // This is the record expected when this thread drains while holding the lock at depth 1.
    const std::string me = std::to_string(GetCurrentThreadId()) + "+lock@1";
    // Registers the counter and the drain. They are unregistered with nulls at the end so that
    // later tests' unlocks never call Drain.
    SetClientLockQueue(&pending, &Drain);
    // Held here: the queuing thread cannot take the lock; the release here does the work.
    ZOV_LockClient();
    ZOV_LockClient();
    // Another thread queues work and tries to drain the queue itself.
    static std::string other;
    // A fresh thread queues one unit of work and tries to drain it itself. The result is "busy"
    // when another thread holds the lock and "took" when it could take the lock.
    auto queueFromOtherThread = [] {
        HANDLE h = CreateThread(
            nullptr, 0,
            [](void *) -> DWORD {
                InterlockedIncrement(&pending);
                other = TryDrainClientLockQueue(fakevm::VmThreadId()) ? "took" : "busy";
                return 0;
            },
            nullptr, 0, nullptr);
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    };
    queueFromOtherThread();
    EXPECT_EQ(other, "busy");
    // The first unlock leaves the depth at 1 and drains nothing. The second unlock drains while
    // the lock is still held at depth 1, then releases.
    ZOV_UnlockClient();
    EXPECT_TRUE(done.empty()) << "not at depth 1";
    ZOV_UnlockClient();
    EXPECT_EQ(done, std::vector<std::string>{me});
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(ClientLockOwner(), 0u);

    // The lock free: the queuing thread does the work itself.
    done.clear();
    // With the lock free, the queuing thread drains under its own lock at depth 1. The thread id
    // differs from this thread's, and the lock is free afterwards.
    queueFromOtherThread();
    EXPECT_EQ(other, "took");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0], me);
    EXPECT_EQ(done[0].substr(done[0].find('+')), "+lock@1");
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(ClientLockOwner(), 0u);

    // A drain that leaves the work is called once per release; the bounded
    // take does it while it holds the lock.
    done.clear();
    // The refusing drain is called once on this release and leaves pending at 1. It is not retried
    // in a loop.
    refuse = true;
    InterlockedIncrement(&pending);
    ZOV_LockClient();
    ZOV_UnlockClient();
    EXPECT_EQ(done, std::vector<std::string>{me});
    EXPECT_EQ(pending, 1);
    refuse = false;
    done.clear();
    BOOL tookOver = TRUE;
    // The bounded take drains the queued work right after taking the lock, at depth 1. The later
    // unlock does not drain again because pending is now 0.
    EXPECT_EQ(ZOV_LockClientBounded(0, &tookOver), TRUE);
    EXPECT_EQ(done, std::vector<std::string>{me});
    EXPECT_EQ(pending, 0);
    EXPECT_TRUE(LockHeldByMe());
    ZOV_UnlockClient();
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(ClientLockOwner(), 0u);

    // Nothing queued: a release does nothing more.
    done.clear();
    ZOV_LockClient();
    ZOV_UnlockClient();
    EXPECT_TRUE(done.empty());
    SetClientLockQueue(nullptr, nullptr);
}

// ------------------------------------------------------------- lists

void AppendingCallback(uint64_t value) {
    // When entry 1 runs it appends entry 3 to the same list. The expected events show that entry 3
    // runs in that same dispatch.
    Event("cb" + std::to_string(value) + (LockHeldByMe() ? "+lock" : "-lock"));
    if (value == 1) ClientLists().slot52List.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&AppendingCallback), 3});
}

TEST_F(RuntimeTest, ListsRunInOrderUnderTheLockAndSeeNewEntries) {
    CALLBACK_LIST &l = ClientLists().slot52List;
    l.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&AppendingCallback), 1});
    l.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&AppendingCallback), 2});
    Client<void (*)()>(SLOT_52_DISPATCHER)();
    EXPECT_EQ(g_events, (std::vector<std::string>{"cb1+lock", "cb2+lock", "cb3+lock"}));
    EXPECT_FALSE(LockHeldByMe());
    l.clear();
}

void Slot64Cb(THREADID tid, uint32_t kind, uint64_t a, uint64_t b, uint32_t n, uint64_t v) {
    Event("64:" + std::to_string(kind) + (LockHeldByMe() ? "+lock" : "-lock"));
}
void Kind1Cb(THREADID tid, uint32_t n, uint64_t a, uint64_t b, uint64_t v) {
    Event("k1:" + std::to_string(tid) + "," + std::to_string(n) + "," + std::to_string(a) + "," +
          std::to_string(b) + "," + std::to_string(v) + " count " + std::to_string(ClientLockCount()));
}
void Kind2Cb(THREADID tid, uint64_t a, uint64_t b, uint64_t v) { Event("k2"); }

// Both calls run slot64List under the lock. Only kind 1 also runs the kind-1 list, and the kind-2
// callback runs for neither kind 1 nor kind 5.
TEST_F(RuntimeTest, Slot64RunsTheKindListAfterReleasingTheLock) {
    CLIENT_LISTS &l = ClientLists();
    l.slot64List.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&Slot64Cb), 0});
    l.slot64Kind1List.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&Kind1Cb), 9});
    l.slot64Kind2List.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&Kind2Cb), 0});
    typedef void (*F)(THREADID, uint32_t, uint64_t, uint64_t, uint32_t);
    // Kind1Cb receives tid 4, then the fifth argument 30, then 10 and 20, then the entry's value
    // 9. The count of 1 shows the lock was taken again rather than still held.
    Client<F>(SLOT_64_DISPATCHER)(4, 1, 10, 20, 30);
    Client<F>(SLOT_64_DISPATCHER)(4, 5, 10, 20, 30);
    // The kind-1 run takes the lock afresh: count 1, not 2.
    EXPECT_EQ(g_events, (std::vector<std::string>{"64:1+lock", "k1:4,30,10,20,9 count 1", "64:5+lock"}));
    l.slot64List.clear();
    l.slot64Kind1List.clear();
    l.slot64Kind2List.clear();
}

BOOL Slot68Cb(uint32_t x, int32_t key, uint64_t y, BOOL flag, uint64_t v) {
    Event("68:" + std::to_string(key) + "," + std::to_string(v));
    return TRUE;
}
void *SingleCb(void *a, void *b, void *c, void *d) { return reinterpret_cast<char *>(b) + 1; }

// With no entries, the dispatchers return FALSE or null, leave the debug reply unchanged, record
// no event and leave the lock free.
TEST_F(RuntimeTest, EmptyDispatchersAnswerNothing) {
    typedef BOOL (*F68)(uint32_t, int32_t, uint64_t, BOOL);
    typedef void *(*F75)(void *, void *, void *, void *);
    typedef BOOL (*F85)(THREADID, REG_CONTEXT *, const char *, const char **);
    EXPECT_EQ(Client<F68>(SLOT_68_DISPATCHER)(1, 5, 2, TRUE), FALSE);
    EXPECT_EQ(Client<F75>(SLOT_SINGLE_CALLBACK_DISPATCHER)(nullptr, nullptr, nullptr, nullptr), nullptr);
    const char *reply = "untouched";
    EXPECT_EQ(Client<F85>(SLOT_DEBUG_INTERPRETER_DISPATCHER)(1, nullptr, "cmd", &reply), FALSE);
    EXPECT_STREQ(reply, "untouched");
    for (unsigned s : {SLOT_52_DISPATCHER, SLOT_57_DISPATCHER}) Client<void (*)()>(s)();
    Client<void (*)()>(SLOT_VM_EVENT_FIRST)();
    Client<void (*)(void *, void *)>(SLOT_VM_EVENT_LAST)(nullptr, nullptr);
    EXPECT_TRUE(g_events.empty());
    EXPECT_FALSE(LockHeldByMe());

    // The slot-68 map is keyed by the second argument. Key 6 has no entry and gives FALSE; key 5
    // runs the entry with its value 77 and returns the callback's TRUE.
    ClientLists().slot68Map[5] = CALLBACK_ENTRY{reinterpret_cast<void *>(&Slot68Cb), 77};
    EXPECT_EQ(Client<F68>(SLOT_68_DISPATCHER)(1, 6, 2, TRUE), FALSE);
    EXPECT_EQ(Client<F68>(SLOT_68_DISPATCHER)(1, 5, 2, TRUE), TRUE);
    EXPECT_EQ(g_events, (std::vector<std::string>{"68:5,77"}));
    ClientLists().slot68Map.clear();

    // The result 0x41 is the entry's value 0x40 plus one. So SingleCb's second parameter receives
    // the entry's value, not the 0x99 passed to the slot.
    ClientLists().singleCallback = CALLBACK_ENTRY{reinterpret_cast<void *>(&SingleCb), 0x40};
    EXPECT_EQ(Client<F75>(SLOT_SINGLE_CALLBACK_DISPATCHER)(nullptr, reinterpret_cast<void *>(0x99), nullptr, nullptr),
              reinterpret_cast<void *>(0x41));
    ClientLists().singleCallback = CALLBACK_ENTRY{nullptr, 0};
}

// DebugNo writes a reply but answers FALSE. The next callback still sees an empty reply, so a
// declined reply is not passed on.
BOOL DebugNo(THREADID, REG_CONTEXT *, const std::string *cmd, std::string *reply, uint64_t) {
    *reply = "ignored";
    return FALSE;
}
BOOL DebugYes(THREADID, REG_CONTEXT *, const std::string *cmd, std::string *reply, uint64_t v) {
    Event("reply was [" + *reply + "]");
    *reply = "ok:" + *cmd + ":" + std::to_string(v);
    return TRUE;
}

TEST_F(RuntimeTest, DebugInterpreterStopsAtTheFirstAnswer) {
    CALLBACK_LIST &l = ClientLists().debugInterpreterList;
    l.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&DebugNo), 0});
    l.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&DebugYes), 8});
    l.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&DebugYes), 9});
    const char *reply = nullptr;
    // The walk stops at the first TRUE, so the entry with value 9 never runs. The reply points at
    // the text that DebugYes wrote.
    EXPECT_EQ(DebugInterpreterDispatcher(1, nullptr, "go", &reply), TRUE);
    EXPECT_STREQ(reply, "ok:go:8");
    EXPECT_EQ(g_events, (std::vector<std::string>{"reply was []"}));
    l.clear();
}

TEST_F(RuntimeTest, BufferCallbacksWithNoBuffers) {
    // With zero buffers, the dispatcher only reads the count and logs it.
    Client<void (*)(THREADID, REG_CONTEXT *)>(SLOT_ALL_BUFFER_FULL_CALLBACKS)(3, nullptr);
    EXPECT_EQ(fakevm::Calls(),
              (std::vector<std::string>{Call(SLOT_NUM_BUFFERS),
                                        Call(SLOT_LOG, "BUFFER,CallAllBufferFullCallbacks: numBuffers = 0\n")}));
}

void *BufferCb(uint32_t id, THREADID tid, REG_CONTEXT *, void *buf, uint64_t count, uint64_t v) {
    // The returned buffer is buf plus count: 0x1234 + 0x10 = 0x1244.
    return reinterpret_cast<char *>(buf) + count;
}

TEST_F(RuntimeTest, BufferFullCallbackLogsAndReturnsTheNewBuffer) {
    ClientLists().bufferMap[2] = CALLBACK_ENTRY{reinterpret_cast<void *>(&BufferCb), 0};
    typedef void *(*F)(uint32_t, THREADID, REG_CONTEXT *, void *, uint64_t);
    void *r = Client<F>(SLOT_BUFFER_FULL_CALLBACK)(2, 7, nullptr, reinterpret_cast<void *>(0x1234), 0x10);
    EXPECT_EQ(r, reinterpret_cast<void *>(0x1244));
    EXPECT_EQ(fakevm::Calls(), (std::vector<std::string>{Call(SLOT_LOG, "BUFFER,Buffer callback: tid = 7, buf = 0x000001234\n")}));
    ClientLists().bufferMap.clear();
}

void Noop(uint64_t) {}

// Clearing all lists empties the app-start, instruction and slot-68 lists and the global
// internal-exception list. It keeps the fini, slot-69 and replacement lists, which are emptied by
// hand afterwards.
TEST_F(RuntimeTest, ClearAllKeepsFiniSlot69AndReplacementLists) {
    CLIENT_LISTS &l = ClientLists();
    CALLBACK_ENTRY e{reinterpret_cast<void *>(&Noop), 0};
    l.finiList.push_back(e);
    l.slot69List.push_back(e);
    l.appStartList.push_back(e);
    l.insList.push_back(e);
    l.slot68Map[1] = e;
    ReplacementList().push_back(REPLACEMENT_ENTRY{1, nullptr, 0, 0});
    IEH_CALLBACKS::Instance()->_globalList.push_back(e);
    Client<void (*)()>(SLOT_CLEAR_ALL_DISPATCHER)();
    EXPECT_EQ(l.finiList.size(), 1u);
    EXPECT_EQ(l.slot69List.size(), 1u);
    EXPECT_EQ(ReplacementList().size(), 1u);
    EXPECT_TRUE(l.appStartList.empty());
    EXPECT_TRUE(l.insList.empty());
    EXPECT_TRUE(l.slot68Map.empty());
    EXPECT_TRUE(IEH_CALLBACKS::IsGlobalListEmpty());
    l.finiList.clear();
    l.slot69List.clear();
    ReplacementList().clear();
}

// --------------------------------------------------------- fini, threads

void Slot69Cb(uint32_t code, uint64_t v) { Event("69:" + std::to_string(code)); }
void FiniCb(uint32_t code, uint64_t v) {
    Event("fini:" + std::to_string(code) + "," + std::to_string(v) + (LockHeldByMe() ? "+lock" : "-lock"));
}

TEST_F(RuntimeTest, FiniWithNothingToDo) {
    ClientLists().slot69List.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&Slot69Cb), 0});
    // With FALSE as the second argument and no fini wanted, only the end-after-fini service is
    // asked. The slot-69 list still runs with exit code 5.
    Client<void (*)(uint32_t, BOOL)>(SLOT_FINI_DISPATCHER)(5, FALSE);
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_FINI_WANTED, SLOT_FINI_BEFORE, SLOT_FINI_STEP, SLOT_FINI_AFTER, SLOT_END_AFTER_FINI}), (std::vector<std::string>{Call(SLOT_END_AFTER_FINI)}));
    EXPECT_EQ(g_events, (std::vector<std::string>{"69:5"}));
    ClientLists().slot69List.clear();
}

TEST_F(RuntimeTest, FiniStepsAroundTheCallbacks) {
    fakevm::answers().finiWanted = 1;
    ClientLists().finiList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&FiniCb), 6});
    // With TRUE, the VM is asked whether fini is wanted. Its answer of 1 brackets the callbacks
    // with before and after, and the fini callback runs without the lock.
    Client<void (*)(uint32_t, BOOL)>(SLOT_FINI_DISPATCHER)(2, TRUE);
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_FINI_WANTED, SLOT_FINI_BEFORE, SLOT_FINI_STEP, SLOT_FINI_AFTER, SLOT_END_AFTER_FINI}),
              (std::vector<std::string>{Call(SLOT_FINI_WANTED), Call(SLOT_FINI_BEFORE), Call(SLOT_FINI_STEP, "0"),
                                        Call(SLOT_FINI_AFTER), Call(SLOT_END_AFTER_FINI)}));
    EXPECT_EQ(g_events, (std::vector<std::string>{"fini:2,6-lock"}));
    ClientLists().finiList.clear();

    fakevm::ClearCalls();
    fakevm::answers().finiWanted = 0;
    // When the VM answers 0, before and after are left out but the step and the end query still
    // run.
    Client<void (*)(uint32_t, BOOL)>(SLOT_FINI_DISPATCHER)(2, TRUE);
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_FINI_WANTED, SLOT_FINI_BEFORE, SLOT_FINI_STEP, SLOT_FINI_AFTER, SLOT_END_AFTER_FINI}),
              (std::vector<std::string>{Call(SLOT_FINI_WANTED), Call(SLOT_FINI_STEP, "0"), Call(SLOT_END_AFTER_FINI)}));
}

void StackCb(THREADID tid, ADDRINT sp, uint32_t flags, uint64_t v) {
    Event("stack:" + std::to_string(tid) + "," + std::to_string(sp) + "," + std::to_string(flags));
}
void ExitCodeCb(THREADID tid, uint32_t code, uint64_t v) {
    Event("exit:" + std::to_string(tid) + "," + std::to_string(code));
}

// The fake register value 0x7000 is read as RSP, so the stack callback receives 28672 as sp.
TEST_F(RuntimeTest, ThreadStartAndFini) {
    CLIENT_LISTS &l = ClientLists();
    l.threadStackList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&StackCb), 0});
    l.threadExitCodeList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&ExitCodeCb), 0});
    fakevm::answers().registerValue = 0x7000;
    typedef void (*F)(THREADID, REG_CONTEXT *, uint32_t);

    // Thread 0: no TLS step, no stack or exit-code list; the exception steps run.
    fakevm::answers().tlsId = 0;
    // For thread 0 only the thread-start hook is called: no register read and no stack or
    // exit-code callbacks.
    Client<F>(SLOT_THREAD_START_DISPATCHER)(0, nullptr, 1);
    Client<F>(SLOT_THREAD_FINI_DISPATCHER)(0, nullptr, 2);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_THREAD_START_HOOK, SLOT_READ_CONTEXT_REGISTER}),
              (std::vector<std::string>{Call(SLOT_THREAD_START_HOOK)}));

    fakevm::ClearCalls();
    fakevm::answers().tlsId = 12;
    Client<F>(SLOT_THREAD_START_DISPATCHER)(12, nullptr, 1);
    // For thread 12 the start sets up its TLS block with an internal-exception list, and fini
    // clears that slot again. Fini runs the buffer callbacks before the thread's buffers are
    // released.
    EXPECT_TRUE(CLIENT_TLS::Instance()->IsCurrentTlsAllocated(12));
    EXPECT_NE(CLIENT_TLS::Instance()->Block(12)[CLIENT_TLS_IEH_SLOT], nullptr);
    Client<F>(SLOT_THREAD_FINI_DISPATCHER)(12, nullptr, 3);
    EXPECT_EQ(CLIENT_TLS::Instance()->Block(12)[CLIENT_TLS_IEH_SLOT], nullptr);
    EXPECT_EQ(g_events, (std::vector<std::string>{"stack:12,28672,1", "exit:12,3"}));
    EXPECT_EQ(Only(fakevm::Calls(),
                   {SLOT_READ_CONTEXT_REGISTER, SLOT_NUM_BUFFERS, SLOT_RELEASE_THREAD_BUFFERS, SLOT_LOG}),
              (std::vector<std::string>{Call(SLOT_READ_CONTEXT_REGISTER, N(ZOV_CONTRACT::CONTEXT_REG_RSP)),
                                        Call(SLOT_LOG, "BUFFER,Calling back for thread exit\n"),
                                        Call(SLOT_NUM_BUFFERS),
                                        Call(SLOT_LOG, "BUFFER,CallAllBufferFullCallbacks: numBuffers = 0\n"),
                                        Call(SLOT_LOG, "BUFFER,Freeing buffers for thread exit\n"),
                                        Call(SLOT_RELEASE_THREAD_BUFFERS, "12")}));
    l.threadStackList.clear();
    l.threadExitCodeList.clear();
}

TEST_F(RuntimeTest, RegisterNewThread) {
    // A VM answer of -1 is returned as it stands. An id of 21 also sets up TLS for thread 21,
    // which the TLS fini slot then tears down.
    fakevm::answers().newThreadId = -1;
    EXPECT_EQ(RegisterNewThread(nullptr, nullptr, nullptr, nullptr), -1);
    fakevm::answers().newThreadId = 21;
    fakevm::answers().tlsId = 21;
    EXPECT_FALSE(CLIENT_TLS::Instance()->IsCurrentTlsAllocated(21));
    EXPECT_EQ(RegisterNewThread(nullptr, nullptr, nullptr, nullptr), 21);
    EXPECT_TRUE(CLIENT_TLS::Instance()->IsCurrentTlsAllocated(21));
    Client<void (*)(THREADID)>(SLOT_THREAD_TLS_FINI)(21);
}

TEST_F(RuntimeTest, ContextRegistersGoThroughTheVm) {
    fakevm::answers().registerValue = 55;
    const unsigned rip = ZOV_CONTRACT::CONTEXT_REG_RIP;
    EXPECT_EQ(ZOV_ReadContextRegister(nullptr, rip), 55u);
    EXPECT_EQ(ZOV_WriteContextRegister(nullptr, rip, 0x99), 0x99u);
    // The write returns the value written, and the record shows 0x99 in decimal as 153.
    EXPECT_EQ(fakevm::Calls(), (std::vector<std::string>{Call(SLOT_READ_CONTEXT_REGISTER, N(rip)),
                                                         Call(SLOT_WRITE_CONTEXT_REGISTER, N(rip) + ",153")}));
}

// --------------------------------------------------------- client TLS

TEST_F(RuntimeTest, ClientTls) {
    // Thread 0's TLS is already reported allocated, but 2047's is not.
    CLIENT_TLS *tls = CLIENT_TLS::Instance();
    EXPECT_TRUE(tls->IsCurrentTlsAllocated(0));
    EXPECT_FALSE(tls->IsCurrentTlsAllocated(2047));
    fakevm::answers().tlsId = 30;
    tls->InitCurrentTls(30);
    void **block = tls->Block(30);
    ASSERT_NE(block, nullptr);
    int x;
    // SetData writes into the block of the thread id that the TLS slot answers. Index 205 is
    // accepted, while 206 and -1 are refused.
    EXPECT_EQ(tls->SetData(205, &x), TRUE);
    EXPECT_EQ(block[205], &x);
    EXPECT_EQ(tls->SetData(206, &x), FALSE);
    EXPECT_EQ(tls->SetData(-1, &x), FALSE);
    // InitCurrentTls on a block that already exists zeroes it in place: the same pointer comes
    // back and index 205 reads null.
    tls->DestructCurrentTls(30);  // no destructors registered: nothing changes
    EXPECT_EQ(block[205], &x);
    tls->InitCurrentTls(30);  // zeroed in place
    EXPECT_EQ(tls->Block(30), block);
    EXPECT_EQ(block[205], nullptr);
    // An id of 0xFFFFFFFF selects no block, so SetData refuses.
    fakevm::answers().tlsId = 0xFFFFFFFFu;
    EXPECT_EQ(tls->SetData(1, &x), FALSE);
}

// ------------------------------------------------- internal exceptions

int32_t HandlerA(THREADID, void *, void **, uint64_t) {
    Event("A");
    return 0;
}
int32_t HandlerB(THREADID, void *, void **b, uint64_t) {
    Event("B");
    return 5;
}
int32_t HandlerOne(THREADID, void *, void **, uint64_t) {
    Event("one");
    return 1;
}
int32_t HandlerPass(THREADID, void *, void **, uint64_t v) {
    Event("pass" + std::to_string(v));
    return 2;
}

// Thread 40 has no TLS yet, and with no handlers the dispatcher answers 1.
TEST_F(RuntimeTest, InternalExceptionHandlersNewestFirst) {
    typedef int32_t (*F)(THREADID, void *, void *);
    EXPECT_EQ(Client<F>(SLOT_INTERNAL_EXCEPTION_DISPATCHER)(40, nullptr, nullptr), 1);

    fakevm::answers().tlsId = 40;
    Client<void (*)(THREADID)>(SLOT_THREAD_TLS_INIT)(40);
    // The thread's own handler list sits in its TLS block at the internal-exception slot.
    CALLBACK_LIST *own = static_cast<CALLBACK_LIST *>(CLIENT_TLS::Instance()->Block(40)[CLIENT_TLS_IEH_SLOT]);
    ASSERT_NE(own, nullptr);
    CALLBACK_LIST &global = IEH_CALLBACKS::Instance()->_globalList;
    global.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&HandlerPass), 1});

    own->push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&HandlerA), 0});
    own->push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&HandlerB), 0});
    // The newest handler runs first. B's 5 passes on to A, and A's 0 ends the walk before the
    // global list is reached.
    EXPECT_EQ(Client<F>(SLOT_INTERNAL_EXCEPTION_DISPATCHER)(40, nullptr, nullptr), 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"B", "A"}));

    g_events.clear();
    own->clear();
    own->push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&HandlerOne), 0});
    // A 1 also ends the walk, so the global handler does not run.
    EXPECT_EQ(Client<F>(SLOT_INTERNAL_EXCEPTION_DISPATCHER)(40, nullptr, nullptr), 1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"one"}));

    g_events.clear();
    own->clear();
    global.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&HandlerPass), 2});
    // With the thread's list empty, the global handlers run newest first. Both return 2 and pass
    // on, so the result is the same 1 as having no handler.
    EXPECT_EQ(Client<F>(SLOT_INTERNAL_EXCEPTION_DISPATCHER)(40, nullptr, nullptr), 1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"pass2", "pass1"}));
    global.clear();
    Client<void (*)(THREADID)>(SLOT_THREAD_TLS_FINI)(40);
}

// ------------------------------------------------------------ follow child

struct ChildRecord {
    CHILD_PROCESS_INFO info;
    // The record is zeroed, then given a requested command line of two arguments and the id 4321.
    ChildRecord() {
        std::memset(static_cast<void *>(&info), 0, sizeof(info));
        const char *req[] = {"x.exe", "p"};
        info.requested.InitFromArgs(2, req);
        info.id = 4321;
    }
};

std::vector<std::string> Strings(const LEVEL_BASE::ARGV_VECTOR &v) {
    std::vector<std::string> out;
    // Copies argc strings and checks that argv[argc] holds the terminating null.
    for (int32_t i = 0; i < v.Argc(); ++i) out.push_back(v.Argv()[i]);
    if (v.Argv() != nullptr) {
        EXPECT_EQ(v.Argv()[v.Argc()], nullptr) << "not null-terminated";
    }
    return out;
}

TEST(FollowChild, RecordLayoutIsTheVms) {
    ChildRecord r;
    const char *base = reinterpret_cast<const char *>(&r.info);
    // The checked offsets are: id at 0, argc at 8, argv at 16, then zov at 24, full at 40 and
    // changed at 56, so each argument vector takes 16 bytes.
    EXPECT_EQ(*reinterpret_cast<const int32_t *>(base + 0), 4321);
    EXPECT_EQ(*reinterpret_cast<const int32_t *>(base + 8), 2);
    EXPECT_EQ(*reinterpret_cast<char **const *>(base + 16), r.info.requested.Argv());
    EXPECT_EQ(reinterpret_cast<const char *>(&r.info.zov) - base, 24);
    EXPECT_EQ(reinterpret_cast<const char *>(&r.info.full) - base, 40);
    EXPECT_EQ(reinterpret_cast<const char *>(&r.info.changed) - base, 56);
}

TEST(FollowChild, SetZovCommandLineReplacesBothLines) {
    ChildRecord r;
    const char *zov1[] = {"a", "b"};
    // The zov line is copied, and the full line is rebuilt as the zov line followed by the
    // requested line. changed becomes 1.
    CHILD_PROCESS_SetZovCommandLine(&r.info, 2, zov1);
    EXPECT_EQ(Strings(r.info.zov), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Strings(r.info.full), (std::vector<std::string>{"a", "b", "x.exe", "p"}));
    EXPECT_EQ(r.info.changed, 1);
    EXPECT_NE(r.info.zov.Argv()[0], zov1[0]) << "the caller's strings are copied";

    const char *zov2[] = {"c"};
    // A second call replaces both lines. The full line is rebuilt from the new zov line, so "a"
    // and "b" are gone.
    CHILD_PROCESS_SetZovCommandLine(&r.info, 1, zov2);
    EXPECT_EQ(Strings(r.info.zov), (std::vector<std::string>{"c"}));
    EXPECT_EQ(Strings(r.info.full), (std::vector<std::string>{"c", "x.exe", "p"}));

    int32_t argc = 0;
    const char *const *argv = nullptr;
    // GetCommandLine returns the requested line, not the full one.
    CHILD_PROCESS_GetCommandLine(&r.info, &argc, &argv);
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(argv, const_cast<const char *const *>(r.info.requested.Argv()));
    EXPECT_EQ(CHILD_PROCESS_GetId(&r.info), 4321);
}

BOOL FollowNo(CHILD_PROCESS child, uint64_t v) {
    Event("follow:" + std::to_string(CHILD_PROCESS_GetId(child)) + "," + std::to_string(v) +
          (LockHeldByMe() ? "+lock" : "-lock"));
    return FALSE;
}

TEST_F(RuntimeTest, FollowChildDispatcher) {
    typedef BOOL (*F)(CHILD_PROCESS, const char **);
    ChildRecord r;
    const char *out = "unset";
    // No callback: TRUE, record unchanged; the log file is not open yet.
    EXPECT_EQ(Client<F>(SLOT_FOLLOW_CHILD_DISPATCHER)(&r.info, &out), TRUE);
    EXPECT_STREQ(out, "unset");
    EXPECT_EQ(r.info.changed, 0);

    // Registration requires the client lock, as the lock-not-held scenario shows.
    ZOV_LockClient();
    ZOV_AddFollowChildProcessFunction(&FollowNo, 17);
    ZOV_UnlockClient();
    // The dispatcher returns the callback's answer. The callback ran under the lock with its value
    // 17, and out stays as it was.
    EXPECT_EQ(Client<F>(SLOT_FOLLOW_CHILD_DISPATCHER)(&r.info, &out), FALSE);
    EXPECT_EQ(g_events, (std::vector<std::string>{"follow:4321,17+lock"}));
    EXPECT_STREQ(out, "unset");

    // Once the framework's log file is open, the child is told to append.
    LEVEL_BASE::MessageTypeLog.Message("opening the log\n", true, 0, 0);
    EXPECT_EQ(Client<F>(SLOT_FOLLOW_CHILD_DISPATCHER)(&r.info, &out), FALSE);
    EXPECT_STREQ(out, "-append_logfile");

    // Clearing the list makes the dispatcher return TRUE again, and allows a new registration
    // without the assertion the second-follow-child scenario hits.
    ClearFollowChildList();
    EXPECT_EQ(Client<F>(SLOT_FOLLOW_CHILD_DISPATCHER)(&r.info, &out), TRUE);
    ZOV_LockClient();
    ZOV_AddFollowChildProcessFunction(&FollowNo, 18);  // a new registration after clearing
    ZOV_UnlockClient();
    ClearFollowChildList();
}

// ------------------------------------------------------------- fragments

// A code routine of two blocks: instructions at 0x100, 0x104 | 0x108.
struct CodeRoutine {
    RTN rtn;
    std::vector<INS> ins;
    // The routine starts at 0x100. A 0 in the address table marks an unused place, so the second
    // block holds one instruction.
    CodeRoutine() {
        rtn = LEVEL_CORE::RTN_Alloc();
        LEVEL_CORE::RTN_SetAddress(rtn, 0x100);
        IADDR addresses[2][2] = {{0x100, 0x104}, {0x108, 0}};
        for (auto &block : addresses) {
            BBL bbl = LEVEL_CORE::BBL_Alloc();
            LEVEL_CORE::BBL_Append(bbl, rtn);
            for (IADDR a : block) {
                if (a == 0) continue;
                INS i = LEVEL_CORE::INS_Alloc();
                LEVEL_CORE::InsRec(i).original_address = a;
                LEVEL_CORE::INS_Append(i, bbl);
                ins.push_back(i);
            }
        }
    }
};

void InsCb(INS ins, uint64_t) { Event("ins " + std::to_string(INS_Address(ins))); }
void FragmentCb(FRAGMENT *f, uint64_t) { Event("fragment " + std::to_string(f->codeRtn)); }
void ReplacementFn() {}

TEST_F(RuntimeTest, FragmentCallbacks) {
    CodeRoutine code;
    // The fake VM answers this routine as the fragment's code routine.
    fakevm::answers().fragmentRtn = code.rtn;
    CLIENT_LISTS &l = ClientLists();
    l.insList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&InsCb), 0});
    l.fragmentList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&FragmentCb), 0});
    // The replay map entry at 0x104 is (0x55, 9). It becomes a replay call with 9, the instruction
    // at 0x104 and 85, which is 0x55 in decimal.
    LEVEL_CORE::rtnAddressReplayMap[0x104].push_back(std::make_pair(uint64_t(0x55), uint32_t(9)));
    typedef void (*F)(void *);
    Client<F>(SLOT_CALL_FRAGMENT_CALLBACKS)(reinterpret_cast<void *>(0x1000));
    // The fragment callback runs first, then the instruction callback for each instruction in
    // address order: 0x100, 0x104 and 0x108 are 256, 260 and 264.
    EXPECT_EQ(g_events, (std::vector<std::string>{"fragment " + std::to_string(code.rtn), "ins 256", "ins 260",
                                                  "ins 264"}));
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_FRAGMENT_ANNOUNCE, SLOT_REPLAY_RTN_ADDRESS}),
              (std::vector<std::string>{Call(SLOT_FRAGMENT_ANNOUNCE),
                                        Call(SLOT_REPLAY_RTN_ADDRESS, "9," + N(code.ins[1]) + ",85")}));

    // A fragment holding an instruction added for a replacement runs nothing.
    g_events.clear();
    fakevm::ClearCalls();
    // The instruction at 0x108 is now reported as lying inside a replacement bridge.
    fakevm::answers().bridgeIns = code.ins[2];
    Client<F>(SLOT_CALL_FRAGMENT_CALLBACKS)(reinterpret_cast<void *>(0x1000));
    EXPECT_TRUE(g_events.empty());
    EXPECT_TRUE(Only(fakevm::Calls(), {SLOT_FRAGMENT_ANNOUNCE, SLOT_REPLAY_RTN_ADDRESS}).empty());
    LEVEL_CORE::rtnAddressReplayMap.clear();
    l.insList.clear();
    l.fragmentList.clear();
}

TEST_F(RuntimeTest, ReplacementDispatcherSkipsTheFirstInstructionWhenAsked) {
    CodeRoutine code;
    fakevm::answers().fragmentRtn = code.rtn;
    ReplacementList().push_back(REPLACEMENT_ENTRY{0x100, reinterpret_cast<AFUNPTR>(&ReplacementFn), 0, 0});
    ReplacementList().push_back(REPLACEMENT_ENTRY{0x108, reinterpret_cast<AFUNPTR>(&ReplacementFn), 0, 0});
    typedef void (*F)(void *, BOOL);
    // With FALSE, the entry at 0x100, which is the routine's first instruction, is skipped. Only
    // 0x108 (264) is replaced, at its instruction.
    Client<F>(SLOT_REPLACEMENT_DISPATCHER)(reinterpret_cast<void *>(0x1000), FALSE);
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_JIT_REPLACE_AT_INS}),
              (std::vector<std::string>{Call(SLOT_JIT_REPLACE_AT_INS, N(code.ins[2]) + ",264,0,0")}));
    fakevm::ClearCalls();
    Client<F>(SLOT_REPLACEMENT_DISPATCHER)(reinterpret_cast<void *>(0x1000), TRUE);
    // With TRUE, both entries are replaced.
    EXPECT_EQ(Only(fakevm::Calls(), {SLOT_JIT_REPLACE_AT_INS}).size(), 2u);
    ReplacementList().clear();
}

TEST_F(RuntimeTest, ReplaceInJitModeAppendsAnEntry) {
    // A probe-mode answer of 0 puts RTN_Replace in JIT mode. It returns the routine's address and
    // appends an entry with flag 0 and value 0.
    fakevm::answers().probeMode = 0;
    CodeRoutine code;
    EXPECT_EQ(RTN_Replace(code.rtn, reinterpret_cast<AFUNPTR>(&ReplacementFn)), 0x100u);
    ASSERT_EQ(ReplacementList().size(), 1u);
    EXPECT_EQ(ReplacementList()[0].address, 0x100u);
    EXPECT_EQ(ReplacementList()[0].flag, 0);
    EXPECT_EQ(ReplacementList()[0].value, 0u);
    ReplacementList().clear();
}

// ------------------------------------------------------------ probe mode

// The entry appended to an argument list without one of the default kind:
// that kind with its value, the source file and line, the end.
std::string DefaultEntry(unsigned value) {
    using namespace ZOV_CONTRACT;
    return Call(SLOT_ARGLIST_APPEND, "0: " + N(ARG_KIND_DEFAULT_40) + "=" + N(value) + " " + N(ARG_KIND_SOURCE_FILE) +
                                         "=file " + N(ARG_KIND_SOURCE_LINE) + "=883 " + N(ARG_KIND_END));
}

TEST_F(RuntimeTest, ProbeArgumentListsGetTheDefaultEntry) {
    struct Case {
        std::vector<uint32_t> kinds;
        uint32_t slot97;
        std::string appended;  // "" when nothing is appended
    } cases[] = {
        {{}, 3, DefaultEntry(19)},
        {{}, 4, DefaultEntry(19)},
        {{}, 2, DefaultEntry(0)},
        {{}, 5, DefaultEntry(0)},
        {{ZOV_CONTRACT::ARG_KIND_DEFAULT_40}, 3, ""},
    };
    // The caller's list at 0x4000 (16384) is appended first, with the prototype 0x77 shown as 119.
    uint64_t sequence[] = {ZOV_CONTRACT::ARG_KIND_PROTO, 0x77, ZOV_CONTRACT::ARG_KIND_ARG_VALUE, 1,
                           ZOV_CONTRACT::ARG_KIND_END};
    for (const Case &c : cases) {
        fakevm::ClearCalls();
        // An answer of 3 or 4 from slot 97 gives a default entry with value 19, and 2 or 5 gives
        // 0. A list that already holds the default kind gets no entry appended.
        fakevm::answers().argListKinds = c.kinds;
        fakevm::answers().arg40Default = c.slot97;
        BuildProbeArgList(sequence, 0x4000);
        std::vector<std::string> lists = Only(fakevm::Calls(), {SLOT_ARGLIST_APPEND});
        ASSERT_GE(lists.size(), 1u);
        EXPECT_EQ(lists[0], Call(SLOT_ARGLIST_APPEND, "16384: " + N(ZOV_CONTRACT::ARG_KIND_PROTO) + "=119 " +
                                                           N(ZOV_CONTRACT::ARG_KIND_ARG_VALUE) + "=1 " +
                                                           N(ZOV_CONTRACT::ARG_KIND_END)));
        if (c.appended.empty()) {
            EXPECT_EQ(lists.size(), 1u);
        } else {
            ASSERT_EQ(lists.size(), 2u);
            EXPECT_EQ(lists[1], c.appended) << "slot 97 answered " << c.slot97;
        }
    }
}

TEST(Symbols, Undecoration) {
    // Mode 1 gives only the name and mode 0 the full signature. A plain name or a malformed
    // decorated name comes back unchanged.
    EXPECT_EQ(ZOV_UndecorateName("?foo@@YAXH@Z", 1), "foo");
    EXPECT_EQ(ZOV_UndecorateName("?foo@@YAXH@Z", 0), "void __cdecl foo(int)");
    EXPECT_EQ(ZOV_UndecorateName("malloc", 1), "malloc");
    EXPECT_EQ(ZOV_UndecorateName("?bad", 1), "?bad");
}

TEST_F(RuntimeTest, NewThreadReplacementReturnsTheCell) {
    // A VM answer of -1 makes the replacement return 0.
    fakevm::answers().newThreadId = -1;
    EXPECT_EQ(NewThreadReplacement(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(Probe, TagNamesAndSymbolMode) {
    EXPECT_EQ(ProbeTagName(PROBE_TAG_RUNTIME_FIXUP), " PROBE_TAG_RUNTIME_FIXUP");
    EXPECT_EQ(ProbeTagName(PROBE_TAG_NOT_RELOCATABLE), "PROBE_TAG_NOT_RELOCATABLE");
    EXPECT_EQ(ProbeTagName(static_cast<PROBE_TAG>(7)), "**unknown**");
    EXPECT_EQ(ProbeSizeInBytes(), 7u);
    // The start in probe mode asked for symbols (mode 1); mode 2 means 3.
    EXPECT_EQ(SymbolMode(), 1u);
    // Symbol modes join as bits: mode 1 and then mode 2 give 3, and setting 1 again leaves 3.
    SetSymbolMode(2);
    EXPECT_EQ(SymbolMode(), 3u);
    SetSymbolMode(1);
    EXPECT_EQ(SymbolMode(), 3u);
}

// ------------------------------------------------------- ending the process

struct Ending {
    const char *scenario;
    uint32_t exitCode;
    const char *output;
};

class EndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(EndingTest, ChildEndsAsExpected) {
    // The scenario runs in a child copy of this program. The test checks its exit code and that
    // its output contains the expected text, and prints the whole output on failure.
    childrun::Result r = childrun::RunSelf(GetParam().scenario);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.output;
    EXPECT_NE(r.output.find(GetParam().output), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, EndingTest,
    ::testing::Values(
        Ending{"before-init", 0xFFFFFFFFu, "E:ZOV_Init() must be called before other Zov API functions\n"},
        Ending{"no-tool-part", 0xFFFFFFFFu, "E:Malformed command line, tool arguments\n"},
        Ending{"bad-magic", 0xFFFFFFFFu,
               "A:Source\\zov\\zov\\zov_client:LEVEL_ZOVCLIENT::InitializeCallBacks:"},
        Ending{"no-vm", 0, "Error: A zovtool can only be invoked by zov (zov -t <zovtool> -- app)\n"},
        Ending{"lock-not-held", 0xFFFFFFFFu,
               "E:Function LEVEL_ZOVCLIENT::ZOV_AddFollowChildProcessFunction called without holding lock. "
               "Call ZOV_LockClient()/ZOV_UnlockClient"},
        Ending{"second-follow-child", 0xFFFFFFFFu, "assertion failed: followChildProcessList.size() == 0\n"},
        Ending{"jit-callback-in-probe-mode", 0xFFFFFFFFu,
               "E:JIT mode callback can be used only with ZOV_StartProgram().\n"},
        Ending{"fini-ends-process", 0, "fini done"},
        Ending{"thread-id-argument", 0xFFFFFFFFu,
               "E:IARG_THREAD_ID is not supported in probed based function replacement/instrumentation."},
        Ending{"checklocks-off", 3, ""},
        Ending{"fini-statistics", 3, "attempts"},
        Ending{"unknown-switch", 1, ""}),
    [](const ::testing::TestParamInfo<Ending> &info) {
        // Scenario names have '-' replaced by '_' because test parameter names may hold only
        // letters, digits and underscores.
        std::string n = info.param.scenario;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// ------------------------------------------------------------ scenarios

// The fake VM, with this library's decoder in slot 94 when it has one.
void InstallVm() {
    fakevm::Install(ClientInt(), InstructionDecoderService());
}

// argc is 6 and the array ends with a null. "--" separates the tool part from the application.
char *kGoodArgs[] = {const_cast<char *>("x.exe"), const_cast<char *>("-t"), const_cast<char *>("tool.dll"),
                     const_cast<char *>("-unique_logfile"), const_cast<char *>("--"),
                     const_cast<char *>("app.exe"), nullptr};

// Each scenario returns 3 when the client let it go on. The expected exit codes tell an ending
// caused by the client from a normal return, and 2 marks an unknown scenario name.
int RunScenario(const std::string &name) {
    InstallVm();
    if (name == "before-init") {
        ZOV_LockClient();  // does nothing before the start, but checks nothing either
        Slot52Dispatcher();
        return 3;
    }
    if (name == "no-tool-part") {
        // "--" comes before "-t", so the tool part is missing.
        char *args[] = {const_cast<char *>("x.exe"), const_cast<char *>("--"), const_cast<char *>("app.exe"),
                        const_cast<char *>("-t"), nullptr};
        ZOV_Init(4, args);
        return 3;
    }
    // argc 7 leaves out the trailing null. With -checklocks 0, the registration made without the
    // lock is not reported, so the scenario returns 3.
    if (name == "checklocks-off" || name == "unknown-switch") {
        char *args[] = {const_cast<char *>("x.exe"), const_cast<char *>("-t"), const_cast<char *>("tool.dll"),
                        const_cast<char *>(name == "checklocks-off" ? "-quomb" : "-no_such_switch"),
                        const_cast<char *>("-checklocks"), const_cast<char *>("0"), const_cast<char *>("--"),
                        nullptr};
        BOOL usage = ZOV_Init(7, args);
        if (name == "unknown-switch") return usage;  // the warning type is off: nothing printed
        ZOV_StartProgramProbed();
        ZOV_AddFollowChildProcessFunction(&FollowNo, 0);  // without the lock: not reported
        return 3;
    }
    if (name == "fini-statistics") {
        std::string log = "rt_stats_" + std::to_string(GetCurrentProcessId()) + ".log";
        char *args[] = {const_cast<char *>("x.exe"), const_cast<char *>("-t"), const_cast<char *>("tool.dll"),
                        const_cast<char *>("-statistic"), const_cast<char *>("-logfile"), &log[0],
                        const_cast<char *>("--"), nullptr};
        ZOV_Init(7, args);
        ZOV_StartProgramProbed();
        FiniDispatcher(0, FALSE);  // nothing registered: the table is still written
        // The statistics log is copied to stdout so that the parent can find "attempts" in it, and
        // the file is then deleted.
        FILE *f = std::fopen(log.c_str(), "r");
        if (f == nullptr) return 4;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) std::fwrite(buf, 1, n, stdout);
        std::fclose(f);
        std::remove(log.c_str());
        return 3;
    }
    if (name == "bad-magic") {
        // A wrong magic value makes InitializeCallBacks assert.
        ClientInt()->_magic = 0xDEADBEEE;
        ZOV_Init(6, kGoodArgs);
        return 3;
    }
    ZOV_Init(6, kGoodArgs);
    if (name == "no-vm") {
        // With no start-program service, the probed start reports that the tool was not started by
        // zov and ends with code 0.
        ClientInt()->Slot(SLOT_START_PROGRAM) = nullptr;
        ZOV_StartProgramProbed();
        return 3;
    }
    if (name == "jit-callback-in-probe-mode") {
        // A JIT-mode thread-start callback followed by a probed start ends the process with an
        // error.
        ClientLists().threadStartList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(&Noop), 0});
        ZOV_StartProgramProbed();
        return 3;
    }
    ZOV_StartProgramProbed();
    if (name == "thread-id-argument") {
        // The list is made to hold the thread-id kind, and building the probe argument list then
        // ends the process.
        fakevm::answers().argListKinds = {ZOV_CONTRACT::ARG_KIND_THREAD_ID};
        uint64_t sequence[] = {ZOV_CONTRACT::ARG_KIND_THREAD_ID, ZOV_CONTRACT::ARG_KIND_END};
        BuildProbeArgList(sequence, 0);
        return 3;
    }
    if (name == "lock-not-held") {
        ZOV_AddFollowChildProcessFunction(&FollowNo, 0);
        return 3;
    }
    if (name == "second-follow-child") {
        // The second registration made without clearing the list fails the size assertion.
        ZOV_LockClient();
        ZOV_AddFollowChildProcessFunction(&FollowNo, 0);
        ZOV_AddFollowChildProcessFunction(&FollowNo, 0);
        return 3;
    }
    if (name == "fini-ends-process") {
        // The VM answers that the process must end after fini. The "fini done" text in the
        // expected output shows that atexit handlers ran during that ending.
        fakevm::answers().endAfterFini = 1;
        std::atexit([] {
            std::fputs("fini done\n", stdout);
            std::fflush(stdout);
        });
        FiniDispatcher(0, FALSE);
        return 3;
    }
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // "--child <scenario>" runs one scenario instead of the tests.
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return RunScenario(argv[2]);

    // Init runs once, before any test, and its calls, result and state are kept for the Startup
    // tests.
    InstallVm();
    g_before = *ClientInt();
    g_initResult = ZOV_Init(6, kGoodArgs);
    g_initCalls = fakevm::Calls();
    g_stateAfterInit = ClientState().m_state;
    // The lock is taken before the program start to record that it has no effect yet.
    ZOV_LockClient();
    g_ownerBeforeStart = ClientLockOwner();
    // Both id 0 and this thread's VM id are asked, so neither may own the lock.
    g_ownedBeforeStart = ClientLockOwnedBy(0) || ClientLockOwnedBy(fakevm::VmThreadId());
    ZOV_UnlockClient();

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
