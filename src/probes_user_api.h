// The annotation API an application may call (__wxa_ routines): pause and
// resume, thread names and custom heaps; and the thread-naming probe on
// RaiseException.
#ifndef HNX_PROBES_USER_API_H
#define HNX_PROBES_USER_API_H

#include <string>

#include "zov_image.h"

using LEVEL_ZOVCLIENT::IMG;

// A custom heap declared by the application; its handle is its own address.
struct CHNCustomAllocator {
  CHNCustomAllocator* handle;
  std::string name;
  std::string family;
};

void replaceWxaThreadSetNameW(IMG img, const std::string& name);
void replaceWxaThreadSetNameA(IMG img, const std::string& name);
void replaceWxaPause(IMG img, const std::string& name);
void replaceWxaResume(IMG img, const std::string& name);
void replaceWxaHeapFunctionCreateA(IMG img, const std::string& name);
void replaceWxaHeapFunctionCreateW(IMG img, const std::string& name);
void replaceWxaHeapAllocateBegin(IMG img, const std::string& name);
void replaceWxaHeapAllocateEnd(IMG img, const std::string& name);
void replaceWxaHeapFreeBegin(IMG img, const std::string& name);
void replaceWxaHeapFreeEnd(IMG img, const std::string& name);
void replaceWxaHeapReallocateBegin(IMG img, const std::string& name);
void replaceWxaHeapReallocateEnd(IMG img, const std::string& name);
// RaiseException is not replaced: a call is inserted at its entry.
void insertRaiseExceptionProbe(IMG img, const std::string& name);

// The custom-heap registry: the handle of the heap of that name (compared
// without regard to case), created on first use.
void* registerCustomAllocator(const char* name, const char* family);
void* registerCustomAllocatorW(const wchar_t* name, const wchar_t* family);

#endif
