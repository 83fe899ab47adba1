// The client's own probes of ntdll are not built yet: no image gets them.
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

void InstallNtdllProbes(IMG) {}

}  // namespace LEVEL_ZOVCLIENT
