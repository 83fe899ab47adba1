// Threads that begin and end in every usual way, one after another:
//   CreateThread      -> cr_returns    returns from its routine
//   CreateThread      -> cr_exits      calls ExitThread (from exit_from_cr)
//   _beginthreadex    -> bt_returns    returns from its routine
//   _beginthreadex    -> bt_endsex     calls _endthreadex (from end_from_bt)
//   CreateThread      -> cr_named_a    names itself "worker A" (narrow), returns
//   _beginthreadex    -> bt_named_w    names itself "worker W" (wide), returns
// Each thread is created by its own function (make_cr_returns, ...), so a
// birth stack tells the creators apart. Prints "<routine> <tid>" for each
// thread in creation order, then "threads done".
#include <process.h>
#include <windows.h>

#include <cstdio>

#define NOINLINE __attribute__((noinline))

// The annotation API: the checker replaces these by name.
extern "C" __declspec(dllexport) NOINLINE void __wxa_thread_set_nameA(const char* name) { (void)name; }
extern "C" __declspec(dllexport) NOINLINE void __wxa_thread_set_nameW(const wchar_t* name) { (void)name; }

volatile long g_work = 0;

NOINLINE void busy() {
  for (int i = 0; i < 1000; ++i) g_work = g_work + i;
}

NOINLINE void exit_from_cr() { ExitThread(7); }
NOINLINE void end_from_bt() { _endthreadex(8); }

DWORD WINAPI cr_returns(void*) {
  busy();
  return 1;
}

DWORD WINAPI cr_exits(void*) {
  busy();
  exit_from_cr();
  return 2;
}

unsigned __stdcall bt_returns(void*) {
  busy();
  return 3;
}

unsigned __stdcall bt_endsex(void*) {
  busy();
  end_from_bt();
  return 4;
}

DWORD WINAPI cr_named_a(void*) {
  __wxa_thread_set_nameA("worker A");
  busy();
  return 5;
}

unsigned __stdcall bt_named_w(void*) {
  __wxa_thread_set_nameW(L"worker W");
  busy();
  return 6;
}

// Waits for the thread, checks its exit code and prints its id.
void finish(const char* routine, HANDLE h, DWORD tid, DWORD expected) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    std::printf("%s not created\n", routine);
    return;
  }
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  std::printf("%s %lu%s\n", routine, static_cast<unsigned long>(tid), code == expected ? "" : " wrong exit code");
}

NOINLINE void make_cr_returns() {
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, cr_returns, nullptr, 0, &tid);
  finish("cr_returns", h, tid, 1);
}

NOINLINE void make_cr_exits() {
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, cr_exits, nullptr, 0, &tid);
  finish("cr_exits", h, tid, 7);
}

NOINLINE void make_bt_returns() {
  unsigned tid = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, bt_returns, nullptr, 0, &tid));
  finish("bt_returns", h, tid, 3);
}

NOINLINE void make_bt_endsex() {
  unsigned tid = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, bt_endsex, nullptr, 0, &tid));
  finish("bt_endsex", h, tid, 8);
}

NOINLINE void make_cr_named_a() {
  DWORD tid = 0;
  // Created suspended: the thread starts only when the program resumes it.
  HANDLE h = CreateThread(nullptr, 0, cr_named_a, nullptr, CREATE_SUSPENDED, &tid);
  if (h != nullptr) ResumeThread(h);
  finish("cr_named_a", h, tid, 5);
}

NOINLINE void make_bt_named_w() {
  unsigned tid = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, bt_named_w, nullptr, 0, &tid));
  finish("bt_named_w", h, tid, 6);
}

int main() {
  make_cr_returns();
  make_cr_exits();
  make_bt_returns();
  make_bt_endsex();
  make_cr_named_a();
  make_bt_named_w();
  std::printf("threads done\n");
  std::fflush(stdout);
  return 0;
}
