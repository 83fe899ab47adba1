// Leaks in three phases while a test drives the checker's control pipe:
//   leak_before_pause  1 block of 101 bytes, then phase 1
//   leak_while_paused  1 block of 202 bytes, then phase 2
//   leak_after_resume  1 block of 303 bytes, then phase 3
// Phase n writes the file state<n> (holding the process id) into the folder
// given as argument and waits for the file go<n>.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define NOINLINE __attribute__((noinline))

NOINLINE void drop(void* volatile p) { p = nullptr; }
NOINLINE void* leak_before_pause() { return malloc(101); }
NOINLINE void* leak_while_paused() { return malloc(202); }
NOINLINE void* leak_after_resume() { return malloc(303); }

static std::string g_dir;

static void phase(int n) {
  std::string state = g_dir + "\\state" + std::to_string(n);
  std::string tmp = state + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) std::exit(4);
  std::fprintf(f, "%lu\n", GetCurrentProcessId());
  std::fclose(f);
  MoveFileA(tmp.c_str(), state.c_str());
  std::string go = g_dir + "\\go" + std::to_string(n);
  for (int i = 0; i < 15000; ++i) {  // five minutes: room for a busy machine
    if (GetFileAttributesA(go.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    Sleep(20);
  }
  std::exit(3);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_dir = argv[1];
  drop(leak_before_pause());
  phase(1);
  drop(leak_while_paused());
  phase(2);
  drop(leak_after_resume());
  phase(3);
  return 0;
}
