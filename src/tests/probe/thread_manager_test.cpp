// The thread table: births, deaths, start stacks and names in any order,
// the running-thread count, the end stamps and the list by birth time.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "res_probes.h"
#include "ts_mngr.h"

// The window-destroy callback's release and its deferral, not exercised here.
void releaseHandle(uint64_t, CHNHandleType) {}
bool loaderLockHeld() { return false; }
void deferWork(DeferredRun, const DeferredWork&) {}
void runDeferredWork() {}

namespace {

class ThreadManagerTest : public ::testing::Test {
 protected:
  // Destroying first drops any manager left by an earlier test. instance() then builds a fresh one
  // that counts only the calling thread.
  void SetUp() override {
    destroyThreadManager();
    tm = CHNThreadManager::instance();
  }
  void TearDown() override { destroyThreadManager(); }
  // Returns null for a thread id with no entry, so tests can check that an event created none.
  ThreadRecord* record(uint32_t tid) {
    auto it = tm->threads.find(tid);
    return it == tm->threads.end() ? nullptr : it->second;
  }
  CHNThreadManager* tm = nullptr;
};

TEST_F(ThreadManagerTest, CreatingThreadIsBornAtFirstUse) {
  uint32_t self = GetCurrentThreadId();
  // The thread that first calls instance() becomes mainTid and is born then. Its birthStack is
  // 0xFFFFFFFF because no stack was recorded for it.
  EXPECT_EQ(tm->mainTid, self);
  ASSERT_NE(record(self), nullptr);
  EXPECT_NE(record(self)->birth, 0u);
  EXPECT_EQ(record(self)->birthStack, 0xFFFFFFFFu);
  EXPECT_EQ(tm->runningThreads, 1u);
}

TEST_F(ThreadManagerTest, PipeThreadEventsAreNotTheApplications) {
  tm->registerPipeThread(4242);
  // Once registered as the pipe thread, thread events for that id create no record.
  tm->registerThreadEvent(1, 4242);
  EXPECT_EQ(record(4242), nullptr);
  tm->setThreadStack(4242, 7, 0, 0);  // stacks are recorded all the same
  ASSERT_NE(record(4242), nullptr);
  EXPECT_EQ(record(4242)->birthStack, 7u);
}

TEST_F(ThreadManagerTest, StartBeforeBirthCountsTheThreadOnce) {
  // In these tests the third argument 0 records a birth, 1 an end and 2 a start. Here the start
  // arrives first: start is stamped, birth stays 0, and the count rises to 2 (main plus 100).
  tm->setThreadStack(100, 11, 2, 0);
  ASSERT_NE(record(100), nullptr);
  EXPECT_EQ(record(100)->startStack, 11u);
  EXPECT_NE(record(100)->start, 0u);
  EXPECT_EQ(record(100)->birth, 0u);
  EXPECT_EQ(tm->runningThreads, 2u);
  // The late birth fills birthStack, birth and creator 55 but does not count the thread a second
  // time.
  tm->setThreadStack(100, 12, 0, 55);
  EXPECT_EQ(record(100)->birthStack, 12u);
  EXPECT_NE(record(100)->birth, 0u);
  EXPECT_EQ(record(100)->creator, 55u);
  EXPECT_EQ(tm->runningThreads, 2u);
}

TEST_F(ThreadManagerTest, KnownThreadsAndTheirStartStacks) {
  EXPECT_TRUE(tm->knowsThread(GetCurrentThreadId()));
  EXPECT_FALSE(tm->knowsThread(500));
  EXPECT_EQ(tm->getStartStack(500), 0xFFFFFFFFu);
  tm->setThreadStack(500, 51, 0, 0);
  EXPECT_TRUE(tm->knowsThread(500));
  // getStartStack answers only from a start, so a birth alone still gives 0xFFFFFFFF.
  EXPECT_EQ(tm->getStartStack(500), 0xFFFFFFFFu);  // born, not started
  tm->setThreadStack(500, 52, 2, 0);
  EXPECT_EQ(tm->getStartStack(500), 52u);
  tm->setThreadStack(500, 53, 1, 0);
  EXPECT_EQ(tm->getStartStack(500), 52u);  // an end leaves the start alone
  EXPECT_EQ(record(500)->deathStack, 53u);
}

TEST_F(ThreadManagerTest, DeathsOfUnseenAndTwiceEndedThreads) {
  // The count goes up for the new record and down for its end, so it stays at 1.
  tm->setThreadStack(200, 21, 1, 0);  // never seen: counted and uncounted
  ASSERT_NE(record(200), nullptr);
  EXPECT_EQ(record(200)->birth, 0u);
  EXPECT_NE(record(200)->death, 0u);
  EXPECT_EQ(tm->runningThreads, 1u);
  tm->setThreadStack(300, 31, 0, 0);
  EXPECT_EQ(tm->runningThreads, 2u);
  tm->setThreadStack(300, 32, 1, 0);
  uint64_t first = record(300)->death;
  tm->setThreadStack(300, 33, 1, 0);
  EXPECT_EQ(record(300)->deathStack, 33u);
  EXPECT_GE(record(300)->death, first);
  // Each end lowers the count: 2 after the birth, 1 after the first end, 0 after the second.
  EXPECT_EQ(tm->runningThreads, 0u);
  tm->setThreadStack(300, 34, 1, 0);  // never below 0
  EXPECT_EQ(tm->runningThreads, 0u);
}

TEST_F(ThreadManagerTest, EndStampsAndTheMainThread) {
  tm->setThreadStack(400, 41, 0, 0);
  tm->setThreadStack(401, 42, 0, 0);
  tm->setThreadStack(402, 43, 0, 0);
  tm->setThreadStack(402, 44, 1, 0);
  uint64_t ended = record(402)->death;
  tm->registerThreadEvent(2, 0);  // the main thread dies early
  // Threads without an end get one common stamp, so 400 and 401 match, while 402 keeps the stamp
  // of its own end.
  tm->stampThreadEnds();
  EXPECT_EQ(record(400)->death, record(401)->death);
  EXPECT_EQ(record(402)->death, ended);
  EXPECT_GE(record(tm->mainTid)->death, record(400)->death);
}

TEST_F(ThreadManagerTest, ThreadsOfOneBirthTimeListOnce) {
  // All three are ended without a birth, so each has birth 0. Only 503, the first added, is kept
  // under key 0.
  tm->setThreadStack(503, 1, 1, 0);
  tm->setThreadStack(501, 1, 1, 0);
  tm->setThreadStack(502, 1, 1, 0);
  std::map<uint64_t, ThreadRecord*> byBirth;
  tm->getThreadsByBirth(byBirth);
  ASSERT_EQ(byBirth.count(0), 1u);
  EXPECT_EQ(byBirth[0]->tid, 503u);
  EXPECT_EQ(byBirth.size(), 2u);  // and the main thread
}

TEST_F(ThreadManagerTest, NamesNarrowWideAndLong) {
  // Naming an unseen thread creates it as born and counts it as running, 2 with the main thread.
  tm->setThreadName(600, "alpha");
  ASSERT_NE(record(600), nullptr);
  EXPECT_EQ(record(600)->name, "alpha");
  EXPECT_NE(record(600)->birth, 0u);
  EXPECT_EQ(tm->runningThreads, 2u);
  tm->setThreadNameW(600, L"beta");
  EXPECT_EQ(record(600)->name, "beta");
  std::wstring longName(3000, L'n');
  // A 3000-character name is stored narrowed and cut to 1024 characters.
  tm->setThreadNameW(601, longName.c_str());
  ASSERT_NE(record(601), nullptr);
  EXPECT_EQ(record(601)->name, std::string(1024, 'n'));
  tm->setThreadName(602, nullptr);  // nothing to store
  EXPECT_EQ(record(602), nullptr);
}

TEST(Timer, CountsFromItsCreation) {
  // elapsed() must grow across a 2 ms sleep, and instance() must return the same object on every
  // call.
  CHNTimer* t = CHNTimer::instance();
  uint64_t a = t->elapsed();
  Sleep(2);
  uint64_t b = t->elapsed();
  EXPECT_GT(b, a);
  EXPECT_EQ(CHNTimer::instance(), t);
}

}  // namespace
