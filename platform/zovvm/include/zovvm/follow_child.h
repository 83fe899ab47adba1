// The launcher's switch that makes the VM follow the application's child
// processes (given before -t; the VM finds it in the framework part of the
// tool's command line, which each followed child inherits).
#pragma once

namespace zovvm {

constexpr char kFollowChildSwitch[] = "-follow_execv";

}  // namespace zovvm
