// The slot table itself: alone in the writable section ".zovclie", exported
// under the decorated name of LEVEL_ZOVCLIENT::ClientInt and as ClientIntC.
#include "zov_clientint.h"

namespace {

__attribute__((section(".zovclie"), aligned(8), used))
LEVEL_VM::ZOVCLIENTINT g_clientInt = {LEVEL_VM::ZOVCLIENTINT::MAGIC, {}, nullptr, {}};

}  // namespace

namespace LEVEL_ZOVCLIENT {

__declspec(dllexport) LEVEL_VM::ZOVCLIENTINT *ClientInt() { return &g_clientInt; }

}  // namespace LEVEL_ZOVCLIENT

extern "C" __declspec(dllexport) LEVEL_VM::ZOVCLIENTINT *ClientIntC() { return &g_clientInt; }
