// The application of the launcher tests: prints its arguments, makes the
// number of malloc calls given as its first argument and exits with the
// status given as its second; with a third argument "load" it loads
// version.dll once it runs. With "race" a second thread loads imagehlp.dll
// as soon as the event "zov_e2e_race_go" is set, while the main thread makes
// one malloc call of kRaceSize bytes (the e2e tool sets the event from its
// replacement, holding the client lock, and then loads a library itself).
// With "late" a second thread loads imagehlp.dll while the e2e tool holds the
// client lock (from its replacement of a malloc call of kLateSize bytes) until
// that load has returned; the load is queued, and the tool must see it once
// it releases the lock, although nothing is mapped afterwards.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HANDLE g_lateReady;
HANDLE g_lateGo;
HANDLE g_lateLoaded;

DWORD WINAPI LateLoader(void*) {
  SetEvent(g_lateReady);
  WaitForSingleObject(g_lateGo, INFINITE);
  bool ok = LoadLibraryA("imagehlp.dll") != nullptr;
  SetEvent(g_lateLoaded);
  return ok ? 0 : 1;
}

void LateLoad() {
  g_lateReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_lateGo = CreateEventA(nullptr, TRUE, FALSE, "zov_e2e_late_go");
  g_lateLoaded = CreateEventA(nullptr, TRUE, FALSE, "zov_e2e_late_loaded");
  HANDLE seen = CreateEventA(nullptr, TRUE, FALSE, "zov_e2e_late_seen");
  HANDLE loader = CreateThread(nullptr, 0, &LateLoader, nullptr, 0, nullptr);
  // The loader thread is past its start before the tool takes the lock.
  WaitForSingleObject(g_lateReady, 30000);
  const size_t kLateSize = 0x5A5A2;
  void* volatile p = malloc(kLateSize);
  free(p);
  // Nothing is loaded from here on: only the release of the lock can have
  // delivered the queued load.
  bool seenByTool = WaitForSingleObject(seen, 5000) == WAIT_OBJECT_0;
  DWORD loaded = 1;
  if (WaitForSingleObject(loader, 30000) == WAIT_OBJECT_0) GetExitCodeThread(loader, &loaded);
  printf("app: late load %s, %s\n", loaded == 0 ? "done" : "failed",
         seenByTool ? "seen by the tool" : "not seen by the tool");
}

}  // namespace

int main(int argc, char** argv) {
  printf("app: argc=%d", argc);
  for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
  printf("\n");
  int n = argc > 1 ? atoi(argv[1]) : 0;
  for (int i = 0; i < n; ++i) {
    void* volatile p = malloc(16 + i);
    free(p);
  }
  if (argc > 3 && strcmp(argv[3], "load") == 0 && LoadLibraryA("version.dll") == nullptr) {
    printf("app: version.dll not loaded\n");
  }
  if (argc > 3 && strcmp(argv[3], "race") == 0) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "zov_e2e_race_go");
    HANDLE loader = CreateThread(
        nullptr, 0,
        [](void* event) -> DWORD {
          WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
          return LoadLibraryA("imagehlp.dll") != nullptr ? 0 : 1;
        },
        go, 0, nullptr);
    const size_t kRaceSize = 0x5A5A1;
    void* volatile p = malloc(kRaceSize);
    free(p);
    DWORD loaded = 1;
    if (WaitForSingleObject(loader, 30000) == WAIT_OBJECT_0) GetExitCodeThread(loader, &loaded);
    printf("app: race %s\n", loaded == 0 ? "done" : "failed");
  }
  if (argc > 3 && strcmp(argv[3], "late") == 0) LateLoad();
  fflush(stdout);
  return argc > 2 ? atoi(argv[2]) : 0;
}
