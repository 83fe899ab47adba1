// Interception of the application's thread and process routines: thread
// births and deaths with their stacks, the end of the process with the leak
// check of the moment, and library releases.
#ifndef HNX_PROBES_EXTRA_H
#define HNX_PROBES_EXTRA_H

#include <string>

#include "zov_image.h"

using LEVEL_ZOVCLIENT::IMG;

// Each looks the name up in the image and replaces the routine when found.
void replaceExitProcess(IMG img, const std::string& name);     // ExitProcess, RtlExitUserProcess
void replaceFreeLibrary(IMG img, const std::string& name);     // FreeLibrary
void replaceExitThread(IMG img, const std::string& name);      // ExitThread
void replaceCreateThread(IMG img, const std::string& name);    // CreateThread
void replaceTerminateThread(IMG img, const std::string& name); // TerminateThread
void replaceBeginThreadEx(IMG img, const std::string& name);   // _beginthreadex

#endif
