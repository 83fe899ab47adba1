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
// ExitThread; when the name is only a forwarder, the routine it forwards to.
void replaceExitThread(IMG img, const std::string& name);
// Called for every image: replaces the routine a forwarded ExitThread leads
// to once its image is reported (it may come after the forwarding image).
void replaceForwardedExitThread(IMG img);
void replaceCreateThread(IMG img, const std::string& name);    // CreateThread
void replaceTerminateThread(IMG img, const std::string& name); // TerminateThread
void replaceBeginThreadEx(IMG img, const std::string& name);   // _beginthreadex
// A call inserted at the entry of the system's thread-start routine
// (kernel32's BaseThreadInitThunk) records the start stack of each thread
// the application created, before its start routine runs.
void insertThreadStartProbe(IMG img, const std::string& name);

#endif
