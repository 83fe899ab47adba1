// Allocation and release replacements and the shared replacement protocol.
#include "probes_prof.h"

uint32_t CHNProbeGuard::slot = 0xFFFFFFFFu;
volatile bool CHNProbeGuard::processExiting = false;
uint64_t CHNProbeGuard::excludedCallerLow = 0;
uint64_t CHNProbeGuard::excludedCallerHigh = 0;

void initProbeGuard() {}
void setProcessExiting() { CHNProbeGuard::processExiting = true; }
bool isProcessExiting() { return CHNProbeGuard::processExiting; }
bool isProbeNested(uint64_t) { return true; }
void enterProbeGuard(uint64_t) {}
void enterProbeGuardKeepError(uint64_t, uint32_t) {}
void leaveProbeGuard() {}
void leaveProbeGuardKeepError(uint32_t) {}
uint64_t currentProbeMarker() { return 0; }
void restoreProbeMarker(uint64_t) {}
void setExcludedCallerRange(uint64_t low, uint64_t high) {
  CHNProbeGuard::excludedCallerLow = low;
  CHNProbeGuard::excludedCallerHigh = high;
}
bool isExcludedCaller(uint64_t) { return false; }
void correctCallContext(REG_CONTEXT*, uint64_t) {}
std::map<uint64_t, bool>& replacedRoutineAddresses() {
  static std::map<uint64_t, bool> set;
  return set;
}
void replaceStdAlloc(IMG, RTN) {}
void replaceOperatorNew(IMG, RTN) {}
void replaceDbgMalloc(IMG, RTN) {}
void replaceHeapAlloc(IMG, RTN) {}
void replaceCalloc(IMG, RTN) {}
void replaceRealloc(IMG, RTN) {}
void replaceStdDealloc(IMG, RTN) {}
void replaceOperatorDelete(IMG, RTN) {}
void replaceDbgFree(IMG, RTN) {}
void replaceHeapFree(IMG, RTN) {}
void replaceHeapReAlloc(IMG, RTN) {}
void replaceGlobalAlloc(IMG, RTN) {}
void replaceGlobalFree(IMG, RTN) {}
void replaceGlobalReAlloc(IMG, RTN) {}
void replaceHeapDestroy(IMG, RTN) {}
bool queryParameterCount(IMG, uint64_t, uint32_t*) { return false; }
