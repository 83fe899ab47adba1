/*
 * Ends the process at once with status -1, without running exit handlers or destructors.
 */
#include "container.h"

#include <cstdlib>

namespace LEVEL_CORE {

void ContainerAbort() { std::_Exit(-1); }

}  // namespace LEVEL_CORE
