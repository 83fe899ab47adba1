// The tool's entry, start-up, image callbacks and the end of the run.
#ifndef HNX_MAIN_H
#define HNX_MAIN_H

#include <cstdint>
#include <ostream>

#include "cl_parser.h"
#include "module_list.h"
#include "status_log.h"
#include "tool_log.h"
#include "tool_utils.h"
#include "zov_client.h"
#include "zov_image.h"

void initTool(int32_t argc, char** argv);
// Writes the usage text and ends the process with exit code -1.
[[noreturn]] void printUsage(std::ostream& out);
void onImageLoad(LEVEL_ZOVCLIENT::IMG img, uint64_t value);
void onImageUnload(LEVEL_ZOVCLIENT::IMG img, uint64_t value);
void onFini();
// The results of the run as they stand (report, end of the status file,
// trace dumps), once per process; client lock held.
void writeResultsAtExit();

#endif
