// The client lock: one complex lock keyed by the VM's thread id.
#include "client_base.h"
#include "complexlock.h"

namespace LEVEL_ZOVCLIENT {

namespace {
LEVEL_BASE::COMPLEX_LOCK<unsigned int, 1, 0> g_clientLock;
}  // namespace

void LockClientLock(uint32_t tid) { g_clientLock.Lock(tid); }
void UnlockClientLock() { g_clientLock.Unlock(); }
uint32_t ClientLockOwnerOf() { return g_clientLock.Owner(); }
uint32_t ClientLockCountOf() { return g_clientLock.Count(); }
void ResetClientLockOf() { g_clientLock.Reset(); }

}  // namespace LEVEL_ZOVCLIENT
