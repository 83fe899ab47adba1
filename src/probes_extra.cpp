// Thread and process replacements.
#include "probes_extra.h"

void replaceExitProcess(IMG, const std::string&) {}
void replaceFreeLibrary(IMG, const std::string&) {}
void replaceExitThread(IMG, const std::string&) {}
void replaceCreateThread(IMG, const std::string&) {}
void replaceTerminateThread(IMG, const std::string&) {}
void replaceBeginThreadEx(IMG, const std::string&) {}
