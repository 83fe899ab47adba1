// A tool built on the client library: counts the program's calls of the C
// runtime's malloc through a probed replacement, and reports the count when
// the process ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "zov_client.h"
#include "zov_image.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

volatile long g_count = 0;
bool g_replaced = false;
HMODULE g_program = nullptr;

typedef void* (*MallocFn)(size_t);

// The program's "race": its second thread loads imagehlp.dll (under the
// loader lock) while this replacement holds the client lock and then needs
// the loader lock for a library of its own.
const size_t kRaceSize = 0x5A5A1;
bool g_raceLoaded = false;

void RaceHoldingClientLock() {
  ZOV_LockClient();
  HANDLE go = OpenEventA(EVENT_MODIFY_STATE, FALSE, "zov_e2e_race_go");
  if (go != nullptr) {
    SetEvent(go);
    CloseHandle(go);
    Sleep(300);  // the other thread is inside its load by now
  }
  g_raceLoaded = LoadLibraryA("mpr.dll") != nullptr;
  ZOV_UnlockClient();
}

// The program's "late" load: this replacement holds the client lock until
// the program's other thread has returned from loading imagehlp.dll, so that
// its mapping is queued; the release of the lock must deliver it.
const size_t kLateSize = 0x5A5A2;
bool g_lateQueued = false;
volatile bool g_imagehlpSeen = false;

void LateHoldingClientLock() {
  ZOV_LockClient();
  HANDLE go = OpenEventA(EVENT_MODIFY_STATE, FALSE, "zov_e2e_late_go");
  HANDLE loaded = OpenEventA(SYNCHRONIZE, FALSE, "zov_e2e_late_loaded");
  if (go != nullptr && loaded != nullptr) {
    SetEvent(go);
    g_lateQueued = WaitForSingleObject(loaded, 20000) == WAIT_OBJECT_0 && !g_imagehlpSeen;
  }
  if (go != nullptr) CloseHandle(go);
  if (loaded != nullptr) CloseHandle(loaded);
  ZOV_UnlockClient();
}

void* CountingMalloc(MallocFn original, size_t size, void* returnAddress) {
  if (size == kRaceSize) RaceHoldingClientLock();
  if (size == kLateSize) LateHoldingClientLock();
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(returnAddress), &m);
  if (m == g_program) InterlockedIncrement(&g_count);
  return original(size);
}

bool EndsWith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  }
  return true;
}

bool g_started = false;
bool g_lateVersionDll = false;

bool g_lateImagehlp = false;
bool g_lateMpr = false;

void OnImageLoad(IMG img, uint64_t) {
  if (g_started && EndsWith(IMG_Name(img), "version.dll")) g_lateVersionDll = true;
  if (g_started && EndsWith(IMG_Name(img), "imagehlp.dll")) {
    g_lateImagehlp = true;
    g_imagehlpSeen = true;
    if (HANDLE seen = OpenEventA(EVENT_MODIFY_STATE, FALSE, "zov_e2e_late_seen")) {
      SetEvent(seen);
      CloseHandle(seen);
    }
  }
  if (g_started && EndsWith(IMG_Name(img), "mpr.dll")) g_lateMpr = true;
  if (g_replaced || !EndsWith(IMG_Name(img), "msvcrt.dll")) return;
  RTN rtn = RTN_FindByName(img, "malloc");
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) {
    fprintf(stderr, "e2e tool: malloc cannot be replaced\n");
    return;
  }
  PROTO proto = PROTO_Create(LEVEL_ZOVCLIENT::PROTO_PARAM{1, 8}, 2, "malloc",
                             LEVEL_ZOVCLIENT::PROTO_PARAM{13, 8}, LEVEL_ZOVCLIENT::PROTO_PARAM{ZOV_CONTRACT::PROTO_PARAM_END, 0});
  IADDR original = RTN_ReplaceProbedWithArgs(
      rtn, reinterpret_cast<AFUNPTR>(&CountingMalloc), LEVEL_ZOVCLIENT::IARG_PROTO, proto,
      LEVEL_ZOVCLIENT::IARG_ORIGINAL_FUNCTION, LEVEL_ZOVCLIENT::IARG_ARG_VALUE, uint64_t(0),
      LEVEL_ZOVCLIENT::IARG_RETURN_ADDRESS, LEVEL_ZOVCLIENT::IARG_END);
  g_replaced = original != 0;
}

}  // namespace

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
  if (ZOV_Init(argc, argv)) return -1;
  g_program = GetModuleHandleW(nullptr);
  IMG_AddInstrumentFunction(OnImageLoad, 0);
  g_started = true;  // version.dll is not among the program's imports: only a later load brings it
  ZOV_StartProgramProbed();
  return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    std::string line = g_replaced ? "e2e tool: malloc calls from the program: " +
                                        std::to_string(g_count) + "\n"
                                  : std::string("e2e tool: malloc not replaced\n");
    if (g_lateVersionDll) line += "e2e tool: version.dll reported\n";
    if (g_raceLoaded) line += "e2e tool: mpr.dll loaded holding the client lock\n";
    if (g_lateQueued) line += "e2e tool: imagehlp.dll load returned while holding the client lock\n";
    if (g_lateImagehlp) line += "e2e tool: imagehlp.dll reported\n";
    if (g_lateMpr) line += "e2e tool: mpr.dll reported\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
  }
  return TRUE;
}
