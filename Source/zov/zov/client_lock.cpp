// The client lock: one complex lock keyed by the VM's thread id.
#include <atomic>
#include <thread>

#include "client_base.h"

namespace LEVEL_ZOVCLIENT {

namespace {
// TEMPORARY until the base library's complex lock lands: owner in the low
// half, count in the high half.
std::atomic<uint64_t> g_word{0};
}  // namespace

void LockClientLock(uint32_t tid) {
    for (;;) {
        uint64_t w = g_word.load();
        if (static_cast<uint32_t>(w) == tid) {
            g_word.store(w + (uint64_t(1) << 32));
            return;
        }
        uint64_t expected = 0;
        if (g_word.compare_exchange_strong(expected, (uint64_t(1) << 32) | tid)) return;
        std::this_thread::yield();
    }
}

void UnlockClientLock() {
    uint64_t w = g_word.load();
    if ((w >> 32) <= 1) {
        g_word.store(0);
    } else {
        g_word.store(w - (uint64_t(1) << 32));
    }
}

uint32_t ClientLockOwnerOf() { return static_cast<uint32_t>(g_word.load()); }
uint32_t ClientLockCountOf() { return static_cast<uint32_t>(g_word.load() >> 32); }
void ResetClientLockOf() { g_word.store(0); }

}  // namespace LEVEL_ZOVCLIENT
