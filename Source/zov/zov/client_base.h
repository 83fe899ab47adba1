// What the client runtime takes from the base library, the object storage
// and the instruction layer, gathered in one place.
#ifndef ZOV_CLIENT_BASE_H
#define ZOV_CLIENT_BASE_H

#include <cstdint>
#include <string>

#include "zov_client_types.h"

namespace LEVEL_ZOVCLIENT {

// The client lock: a complex lock keyed by the VM's thread id.
void LockClientLock(uint32_t tid);
void UnlockClientLock();
// Takes the lock waiting at most timeoutMs; an owner whose thread has ended
// is detected and the lock taken over from it.
enum LOCK_BOUNDED_RESULT { LOCK_BOUNDED_TAKEN, LOCK_BOUNDED_TAKEN_OVER, LOCK_BOUNDED_TIMED_OUT };
LOCK_BOUNDED_RESULT LockClientLockBounded(uint32_t tid, uint32_t timeoutMs);
// Work queued by a thread that could not wait for the client lock (an
// image mapped under the loader lock). `pending` counts it; `drain` does it
// with the lock held and returns false when it left it queued. The thread
// that releases the lock to depth 0, or takes it with a bounded wait, drains
// it while the count is not 0; a thread that queues work calls
// TryDrainClientLockQueue afterwards, so that work queued just as the owner
// released the lock is not left behind.
void SetClientLockQueue(volatile long *pending, bool (*drain)());
// Takes the lock without waiting and drains; false when the lock was busy
// (its owner then drains when it releases it).
bool TryDrainClientLockQueue(uint32_t tid);
uint32_t ClientLockOwnerOf();
uint32_t ClientLockCountOf();
void ResetClientLockOf();

// Knobs read by the runtime.
int CheckLocksKnob();
bool AppendLogfileKnob();
const char *AppendLogfileKnobName();
bool SlowAssertsKnob();
bool StatisticKnob();
bool HelpRequested();
std::string LogFileKnob();
bool UniqueLogFileKnob();

// The command line.
bool FindToolArguments(int32_t argc, char **argv, int32_t *count, char ***toolArgs);
bool ParseToolKnobs(int32_t count, char **toolArgs, std::string *errorText);
void CheckAllKnobs();

// Messages.
void DisableStartupMessageTypes();
void RegisterPanicCallBack(void (*callback)());
void RegisterMessageHook(void *hook);
void RegisterLogFile(const std::string &name, bool append);
void RegisterImageName(const std::string &name);
void WarningMessage(const std::string &text);
bool LogFileIsOpen();

// Start-up and fini services.
void WarmUpHeap();
void SetAddrintFormat(bool hexForm);
uint32_t ProcessId();
std::string VersionBuildRecords();
const char *VersionText();
void WriteStatisticsToLog();
std::string HexText64(uint64_t value);

// Pools, attributes and the decoder.
void MirrorPoolsFromMaster(void *masterArrays);
void MirrorAttributes(void *masterAttributes);
void InitDecoder();

}  // namespace LEVEL_ZOVCLIENT

#endif
