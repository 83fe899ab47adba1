// The parts of the image and probe API that are not built yet: they answer
// as for a process in which nothing is probed.
#include "zov_client_internal.h"
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

void ResetProbeCheckHistory() {}
void CheckExecuteUninstrumentedCall(FRAGMENT *) {}
IADDR RTN_InsertProbe(RTN, AFUNPTR, BOOL) { return 0; }
void BeginInstrumentedExecution(RTN) {}
void NotifyVmImageLoaded(IMG img) { SlotFn<void (*)(IMG)>(SLOT_IMAGE_PROBED)(img); }
void InstallNtdllProbes(IMG) {}

}  // namespace LEVEL_ZOVCLIENT

namespace LEVEL_ZOVCLIENT {
BOOL ZOV_IsProbeModeActive() { return SlotFn<BOOL (*)()>(SLOT_PROBE_MODE_ACTIVE)(); }
}  // namespace LEVEL_ZOVCLIENT
