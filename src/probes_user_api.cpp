// The annotation API and custom heaps.
#include "probes_user_api.h"

void replaceWxaThreadSetNameW(IMG, const std::string&) {}
void replaceWxaThreadSetNameA(IMG, const std::string&) {}
void replaceWxaPause(IMG, const std::string&) {}
void replaceWxaResume(IMG, const std::string&) {}
void replaceWxaHeapFunctionCreateA(IMG, const std::string&) {}
void replaceWxaHeapFunctionCreateW(IMG, const std::string&) {}
void replaceWxaHeapAllocateBegin(IMG, const std::string&) {}
void replaceWxaHeapAllocateEnd(IMG, const std::string&) {}
void replaceWxaHeapFreeBegin(IMG, const std::string&) {}
void replaceWxaHeapFreeEnd(IMG, const std::string&) {}
void replaceWxaHeapReallocateBegin(IMG, const std::string&) {}
void replaceWxaHeapReallocateEnd(IMG, const std::string&) {}
void insertRaiseExceptionProbe(IMG, const std::string&) {}
void* registerCustomAllocator(const char*, const char*) { return nullptr; }
void* registerCustomAllocatorW(const wchar_t*, const wchar_t*) { return nullptr; }
