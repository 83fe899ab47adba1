// Handle bookkeeping of the application: the handle kinds with their names
// and report codes, the operations every handle replacement shares, the set
// of handle values that denote this process, the kernel-object, process and
// token replacements, and the handle section of the final report.
#ifndef HNX_RES_PROBES_H
#define HNX_RES_PROBES_H

#include <cstdint>
#include <set>
#include <string>

#include "handle_types.h"
#include "shadow_stack.h"
#include "zov_client.h"
#include "zov_image.h"

class CHNReportContext;
class CHandleMap;


const CHNHandleType kHandleThread = 0;
const CHNHandleType kHandleProcess = 1;
const CHNHandleType kHandlePipe = 2;
const CHNHandleType kHandleToken = 3;
const CHNHandleType kHandleDuplicated = 4;
const CHNHandleType kHandleFindFirst = 5;
const CHNHandleType kHandleMailslot = 6;
const CHNHandleType kHandleChangeNotification = 7;
const CHNHandleType kHandleSynchronization = 8;
const CHNHandleType kHandleSnapshot = 9;
const CHNHandleType kHandleFile = 10;
const CHNHandleType kHandleJobObject = 11;
const CHNHandleType kHandleScreenBuffer = 12;
const CHNHandleType kHandleMemoryNotification = 13;
const CHNHandleType kHandleEventLog = 14;
const CHNHandleType kHandleResource = 15;
const CHNHandleType kHandleHeap = 18;
const CHNHandleType kHandleFileMapping = 19;
const CHNHandleType kHandleCriticalSection = 21;
const CHNHandleType kHandleWindow = 22;
const CHNHandleType kHandleMenu = 30;
const CHNHandleType kHandleGdiObject = 31;
const CHNHandleType kHandleDeviceContext = 32;

// Thin calls into the allocation handler; the caller holds the client lock.
StackId recordHandle(uint64_t returnAddress, uint32_t threadId, uint64_t handle, CHNHandleType kind,
                     LEVEL_ZOVCLIENT::REG_CONTEXT* context, StackId stackId);
void releaseHandle(uint64_t handle, CHNHandleType hint);
CHNHandleType queryHandleType(uint64_t handle);
// Bookkeeping of a thread that holds the system loader's lock (a library's
// DllMain, the loader's thread notifications): such a thread must not wait
// for the client lock, whose holder may be waiting for the loader. Its
// records are kept aside, in order, and made by the next thread that takes
// the client lock here (runDeferredWork), without the caller's stack beyond
// its call site, as deferred allocations are.
struct DeferredWork {
  uint64_t v[4];
  uint64_t returnAddress;
  uint32_t threadId;
  const void* data;
};
typedef void (*DeferredRun)(const DeferredWork& work);
void deferWork(DeferredRun run, const DeferredWork& work);
// Makes the records kept aside, oldest first (client lock held).
void runDeferredWork();
// True when the handle has a record in the map its kind hint selects or in
// the default map (client lock held).
bool isHandleRecorded(uint64_t handle, CHNHandleType hint);

// The re-entry guard of the handle replacements, with the last error kept.
bool enterHandleProbe(uint64_t level);
bool enterHandleProbeKeepError(uint64_t level, uint32_t savedError);
void leaveHandleProbe(uint32_t error);

// Calls from the tool's symbol-engine DLL or from code in no known module.
bool isIgnoredCaller(uint64_t returnAddress);

// The handle values that denote this process.
class CHNProcessHandleSet {
 public:
  CHNProcessHandleSet();
  bool contains(uint64_t handle) const { return values_.count(handle) != 0; }
  void insert(uint64_t handle) { values_.insert(handle); }
  size_t size() const { return values_.size(); }

 private:
  std::set<uint64_t> values_;
};

CHNProcessHandleSet* getOwnProcessHandles();
uint32_t getProcessHandleCount();

// Registrations of the kernel, process and token families, each with the
// image and a routine name; a name the image lacks costs one lookup.
void registerKernelHandleProbes(LEVEL_ZOVCLIENT::IMG img);
void registerSecurityHandleProbes(LEVEL_ZOVCLIENT::IMG img);
// The generic closer. Deletions of GDI objects and device contexts, and
// DestroyWindow, release from the map their handles live in.
void replaceCloseHandle(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateRemoteThread(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateToolhelp32Snapshot(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreatePipe(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateNamedPipe(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceDuplicateHandle(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceFindFirstFile(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceFindFirstFileEx(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceFindFirstFileTransacted(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceFindFirstStreamW(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceFindFirstStreamTransactedW(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateMailslot(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceFindFirstChangeNotification(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateFile(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceReOpenFile(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceGetTempFileName(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateConsoleScreenBuffer(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateMemoryResourceNotification(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceHeapCreate(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateFileMapping(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceOpenFileMapping(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateIoCompletionPort(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateEvent(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateMutex(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateSemaphore(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateWaitableTimer(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceOpenSemaphore(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateJobObject(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceInitializeCriticalSection(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceInitializeCriticalSectionAndSpinCount(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceDeleteCriticalSection(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceBeginUpdateResource(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceEndUpdateResource(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceOpenProcess(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateProcess(LEVEL_ZOVCLIENT::IMG img, const std::string& name, uint32_t wide);
void replaceCreateProcessWithLogonW(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateProcessAsUserW(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateProcessAsUserA(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceLogonUserW(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceLogonUserA(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceOpenThreadToken(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceOpenProcessToken(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateToken(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateRestrictedToken(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceDuplicateToken(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceDuplicateTokenEx(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceOpenEventLog(LEVEL_ZOVCLIENT::IMG img, const std::string& name);

// The image-load callback's part for handles (knob check-resource-leaks):
// CloseHandle, then the kernel, security, GDI and window tables.
void registerHandleProbes(LEVEL_ZOVCLIENT::IMG img);

// The handle section of the final report; reportResourceSummary is declared
// with the report context.
uint64_t reportHandleLeaks(CHNReportContext* context, const CHandleMap& map);

#endif
