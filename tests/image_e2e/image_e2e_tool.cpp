// A tool built on the client library that watches a library which the
// program loads and frees while it runs, and the client's own probes of
// ntdll: planted when ntdll is processed, the original bytes back once the
// process ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zov_client.h"
#include "zov_clientint.h"
#include "zov_image.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

// The system routines that the client probes in ntdll.
const char* const kNtdllRoutines[] = {
    "NtMapViewOfSection", "NtUnmapViewOfSection", "NtCreateProcess",
    "NtCreateProcessEx",  "NtCreateUserProcess",  "NtCreateThread",
    "NtCreateThreadEx",   "NtResumeThread",       "NtTerminateProcess"};
const int kRoutines = sizeof kNtdllRoutines / sizeof kNtdllRoutines[0];
// More than a probe covers, so that a probe that writes past its size
// shows as well.
const size_t kCompared = 16;

struct Watched {
  const unsigned char* address;
  unsigned char before[kCompared];
};
Watched g_watched[kRoutines];

const char kLibrary[] = "image_e2e_lib.dll";
volatile long g_loads = 0;
volatile long g_unloads = 0;

void Say(const std::string& line) {
  std::string text = "tool: " + line + "\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
            &written, nullptr);
}

bool EndsWithNoCase(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && _stricmp(s.c_str() + s.size() - n, tail) == 0;
}

bool Changed(const Watched& w) { return memcmp(w.address, w.before, kCompared) != 0; }

// Keeps the first bytes of every routine as they are before the client
// starts, and so before any probe.
void RecordNtdll() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  for (int i = 0; i < kRoutines; ++i) {
    g_watched[i].address =
        reinterpret_cast<const unsigned char*>(GetProcAddress(ntdll, kNtdllRoutines[i]));
    if (g_watched[i].address == nullptr) {
      Say(std::string("ntdll exports no ") + kNtdllRoutines[i]);
    } else {
      memcpy(g_watched[i].before, g_watched[i].address, kCompared);
    }
  }
}

// Registered with the C runtime before the client registers the removal of
// its probes, so it runs after that removal, when this library is unloaded
// at the end of the process.
void CheckRestored() {
  int restored = 0;
  for (int i = 0; i < kRoutines; ++i) {
    if (g_watched[i].address == nullptr) continue;
    if (Changed(g_watched[i])) {
      Say(std::string("ntdll still changed at exit: ") + kNtdllRoutines[i]);
    } else {
      ++restored;
    }
  }
  Say("ntdll routines restored at exit: " + std::to_string(restored));
  Say("library loads " + std::to_string(g_loads) + ", unloads " + std::to_string(g_unloads));
}

void OnImageLoad(IMG img, uint64_t) {
  std::string name = IMG_Name(img);
  if (EndsWithNoCase(name, "\\ntdll.dll")) {
    // The client has processed ntdll before the tool's callbacks run.
    int planted = 0;
    for (int i = 0; i < kRoutines; ++i) {
      if (g_watched[i].address == nullptr) continue;
      if (Changed(g_watched[i])) {
        ++planted;
      } else {
        Say(std::string("ntdll routine not probed: ") + kNtdllRoutines[i]);
      }
    }
    Say("ntdll routines probed: " + std::to_string(planted));
  } else if (EndsWithNoCase(name, kLibrary)) {
    InterlockedIncrement(&g_loads);
    RTN rtn = RTN_FindByName(img, "ImageE2eAnswer");
    Say(std::string("load ") + kLibrary + " ImageE2eAnswer at +" +
        (RTN_Valid(rtn) ? std::to_string(RTN_Address(rtn) - IMG_LowAddress(img)) : "none"));
  }
}

void OnImageUnload(IMG img, uint64_t) {
  if (!EndsWithNoCase(IMG_Name(img), kLibrary)) return;
  InterlockedIncrement(&g_unloads);
  Say(std::string("unload ") + kLibrary);
}

// This tool plays a VM that follows child processes, so that the client
// plants all its probes of ntdll.
BOOL FollowChildren() { return TRUE; }

}  // namespace

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
  RecordNtdll();
  std::atexit(CheckRestored);
  if (ZOV_Init(argc, argv)) return -1;
  ClientInt()->Slot(ZOV_CONTRACT::SLOT_FOLLOW_CHILD_WANTED) = reinterpret_cast<void*>(&FollowChildren);
  IMG_AddInstrumentFunction(OnImageLoad, 0);
  IMG_AddUnloadFunction(OnImageUnload, 0);
  ZOV_StartProgramProbed();
  return 1;
}
