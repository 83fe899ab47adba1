// Allocation patterns for the checker's interception tests. One case per
// run, named by the first argument. Every block the case leaves allocated is
// printed as "KEEP <address> <size> <function>", where the function is the
// one that called the allocation routine; everything else the case frees.
// Allocating functions are named case_*, so that a test can tell the blocks
// of the case from those of the runtime's own start-up.
#include <windows.h>

#include <process.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#define NOINLINE __attribute__((noinline))

// The program's own global operators, exported so that the checker finds
// them by name in the program's export directory (the runtime's own forms
// are found through the program's debug symbols). They rest on malloc and
// free as the runtime's do.
#define EXPORTED __attribute__((dllexport)) NOINLINE
EXPORTED void* operator new(size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
EXPORTED void* operator new[](size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
EXPORTED void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
EXPORTED void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
EXPORTED void operator delete(void* p) noexcept { std::free(p); }
EXPORTED void operator delete[](void* p) noexcept { std::free(p); }
EXPORTED void operator delete(void* p, size_t) noexcept { std::free(p); }
EXPORTED void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

void keep(const char* function, const void* block, size_t size) {
  std::printf("KEEP %p %zu %s\n", block, size, function);
  std::fflush(stdout);
}

void* volatile g_sink;

// ------------------------------------------------------------- malloc

NOINLINE void case_malloc() {
  void* a = std::malloc(10);
  void* b = std::malloc(200);
  void* c = std::malloc(3000);
  std::free(b);
  void* d = std::calloc(4, 16);
  keep("case_malloc", a, 10);
  keep("case_malloc", c, 3000);
  keep("case_malloc", d, 64);
  void* e = std::calloc(0, 16);  // a block of size 0, when the runtime gives one
  if (e != nullptr) keep("case_malloc", e, 0);
}

// ------------------------------------------------------------- threads

DWORD WINAPI case_thread_body(void* arg) {
  uintptr_t n = reinterpret_cast<uintptr_t>(arg);
  void* kept = std::malloc(100 + n);
  for (int i = 0; i < 200; ++i) {
    void* p = std::malloc(16 + (i % 7) * 8);
    std::free(p);
  }
  keep("case_thread_body", kept, 100 + n);
  return 0;
}

NOINLINE void case_threads() {
  HANDLE threads[8];
  for (uintptr_t i = 0; i < 8; ++i) {
    threads[i] = CreateThread(nullptr, 0, case_thread_body, reinterpret_cast<void*>(i), 0, nullptr);
  }
  WaitForMultipleObjects(8, threads, TRUE, INFINITE);
  for (HANDLE h : threads) CloseHandle(h);
}

// ------------------------------------------------------------- C++

struct Node {
  int value[6];
};

NOINLINE void case_cpp() {
  Node* a = new Node();
  char* b = new char[33];
  Node* c = new Node();
  int* d = new int[5];
  delete c;
  delete[] d;
  Node* e = new (std::nothrow) Node();
  char place[sizeof(Node)];
  Node* f = new (place) Node();  // placement: no block
  g_sink = f;
  keep("case_cpp", a, sizeof(Node));
  keep("case_cpp", b, 33);
  keep("case_cpp", e, sizeof(Node));
}

// ------------------------------------------------------------- Windows heap

NOINLINE void case_heap() {
  HANDLE heap = HeapCreate(0, 0, 0);
  void* a = HeapAlloc(heap, 0, 48);
  void* b = HeapAlloc(heap, HEAP_ZERO_MEMORY, 96);
  void* c = HeapAlloc(heap, 0, 500);
  HeapFree(heap, 0, b);
  void* d = HeapReAlloc(heap, 0, c, 700);
  keep("case_heap", a, 48);
  keep("case_heap", d, 700);
  // A heap destroyed with its blocks in it: they go with it.
  HANDLE gone = HeapCreate(0, 0, 0);
  for (int i = 0; i < 5; ++i) g_sink = HeapAlloc(gone, 0, 64 + i);
  g_sink = HeapAlloc(gone, 0, 300000);  // a large block, kept apart by the heap
  HeapDestroy(gone);
  void* p = HeapAlloc(GetProcessHeap(), 0, 72);
  keep("case_heap", p, 72);
}

// ------------------------------------------------------------- Global / Local

NOINLINE void case_global() {
  HGLOBAL a = GlobalAlloc(GMEM_FIXED, 50);
  HGLOBAL b = GlobalAlloc(GMEM_FIXED, 60);
  HLOCAL c = LocalAlloc(LMEM_FIXED, 70);
  HLOCAL d = LocalAlloc(LMEM_FIXED, 80);
  GlobalFree(b);
  LocalFree(d);
  HGLOBAL e = GlobalReAlloc(a, 150, GMEM_MOVEABLE);
  keep("case_global", e, 150);
  keep("case_global", c, 70);
}

// ------------------------------------------------------------- realloc

NOINLINE void case_realloc() {
  void* p = std::realloc(nullptr, 10);
  p = std::realloc(p, 100);
  p = std::realloc(p, 5000);
  p = std::realloc(p, 40);
  keep("case_realloc", p, 40);
  // A failed reallocation leaves the block where it was, still live.
  void* q = std::malloc(24);
  void* r = std::realloc(q, ~size_t(0) - 4096);
  if (r != nullptr) std::printf("unexpected: huge realloc succeeded\n");
  keep("case_realloc", q, 24);
  // A reallocation to size 0 frees the block.
  void* s = std::malloc(36);
  void* t = std::realloc(s, 0);
  if (t != nullptr) keep("case_realloc", t, 0);
}

// ------------------------------------------------------------- calloc

NOINLINE void case_calloc() {
  // count x size overflows 64 bits: the runtime refuses, nothing is recorded.
  void* a = std::calloc(~size_t(0) / 2, 4);
  if (a != nullptr) std::printf("unexpected: overflowing calloc succeeded\n");
  void* b = std::calloc(7, 9);
  keep("case_calloc", b, 63);
}

// ------------------------------------------------------------- 4 GiB and more

void case_huge();  // below the annotation API

NOINLINE void case_large() {
  const size_t big = (size_t(1) << 32) + 16;
  int got = 0;
  void* a = HeapAlloc(GetProcessHeap(), 0, big);
  if (a != nullptr) {
    ++got;
    if (HeapSize(GetProcessHeap(), 0, a) < big) std::printf("unexpected: HeapAlloc gave a short block\n");
    HeapFree(GetProcessHeap(), 0, a);
  }
  void* b = std::calloc(big, 1);
  if (b != nullptr) {
    ++got;
    if (_msize(b) < big) std::printf("unexpected: calloc gave a short block\n");
    std::free(b);
  }
  void* c = std::realloc(std::malloc(8), big);
  if (c != nullptr) {
    ++got;
    if (_msize(c) < big) std::printf("unexpected: realloc gave a short block\n");
    std::free(c);
  }
  void* d = std::malloc(17);
  keep("case_large", d, 17);
  std::printf("LARGE %d\n", got);
  case_huge();
}

// ------------------------------------------------------------- exceptions

void* volatile g_thrown;
std::exception_ptr g_held;

NOINLINE void case_throw_after_malloc() {
  g_thrown = std::malloc(88);
  throw std::runtime_error("through a malloc caller");
}

NOINLINE void case_deep_after(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth > 0) {
    case_deep_after(depth - 1);
    return;
  }
  void* p = std::malloc(111 + pad[0]);
  keep("case_deep_after", p, 111);
}

NOINLINE void case_exception() {
  try {
    case_throw_after_malloc();
  } catch (const std::exception&) {
  }
  keep("case_throw_after_malloc", g_thrown, 88);
  // operator new that throws through its replacement. The exception is held
  // on to, so that the end of the catch frees nothing: the first allocation
  // after it comes from deeper in the stack than the replacement the
  // exception left, and must be recorded all the same.
  try {
    volatile size_t huge = ~size_t(0) / 4;
    g_sink = new char[huge];
    std::printf("unexpected: huge new succeeded\n");
  } catch (...) {
    g_held = std::current_exception();
  }
  case_deep_after(40);
  void* after = std::malloc(99);
  Node* n = new Node();
  keep("case_exception", after, 99);
  keep("case_exception", n, sizeof(Node));
}

}  // namespace

// ------------------------------------------------------------- annotation API
// The application's own definitions; the checker replaces them.

volatile int g_wxaCalls;
extern "C" {
__declspec(dllexport) NOINLINE void* __wxa_heap_function_createA(const char* name, const char* family) {
  ++g_wxaCalls;
  return nullptr;
}
__declspec(dllexport) NOINLINE void* __wxa_heap_function_createW(const wchar_t* name, const wchar_t* family) {
  ++g_wxaCalls;
  return nullptr;
}
__declspec(dllexport) NOINLINE void __wxa_heap_allocate_begin(void* heap, size_t size, bool initialized) {
  ++g_wxaCalls;
}
__declspec(dllexport) NOINLINE void __wxa_heap_allocate_end(void* heap, void** address, size_t size,
                                                            bool initialized) {
  ++g_wxaCalls;
}
__declspec(dllexport) NOINLINE void __wxa_heap_free_begin(void* heap, void* address) { ++g_wxaCalls; }
__declspec(dllexport) NOINLINE void __wxa_heap_free_end(void* heap, void* address) { ++g_wxaCalls; }
__declspec(dllexport) NOINLINE void __wxa_heap_reallocate_begin(void* heap, void* address, size_t size,
                                                                bool initialized) {
  ++g_wxaCalls;
}
__declspec(dllexport) NOINLINE void __wxa_heap_reallocate_end(void* heap, void* oldAddress, void** newAddress,
                                                              size_t size, bool initialized) {
  ++g_wxaCalls;
}
__declspec(dllexport) NOINLINE void __wxa_thread_set_nameA(const char* name) { ++g_wxaCalls; }
__declspec(dllexport) NOINLINE void __wxa_pause() { ++g_wxaCalls; }
__declspec(dllexport) NOINLINE void __wxa_resume() { ++g_wxaCalls; }
__declspec(dllexport) NOINLINE void __wxa_thread_set_nameW(const wchar_t* name) { ++g_wxaCalls; }
}

namespace {

// A custom heap: blocks carved out of malloc'd chunks 16 bytes in, so the
// heap's own malloc blocks are not the blocks it hands out.
NOINLINE void* custom_allocate(void* heap, size_t size) {
  __wxa_heap_allocate_begin(heap, size, false);
  char* chunk = static_cast<char*>(std::malloc(size + 16));
  void* block = chunk + 16;
  __wxa_heap_allocate_end(heap, &block, size, false);
  return block;
}

NOINLINE void custom_free(void* heap, void* block) {
  __wxa_heap_free_begin(heap, block);
  std::free(static_cast<char*>(block) - 16);
  __wxa_heap_free_end(heap, block);
}

NOINLINE void* custom_reallocate(void* heap, void* block, size_t size) {
  __wxa_heap_reallocate_begin(heap, block, size, false);
  char* chunk = static_cast<char*>(std::realloc(static_cast<char*>(block) - 16, size + 16));
  void* moved = chunk + 16;
  __wxa_heap_reallocate_end(heap, block, &moved, size, false);
  return moved;
}

NOINLINE void case_custom() {
  void* heap = __wxa_heap_function_createA("arena", "pool");
  void* again = __wxa_heap_function_createA("ARENA", "other");
  void* wide = __wxa_heap_function_createW(L"wide arena", L"pool");
  if (heap == nullptr || heap != again || wide == heap) {
    std::printf("custom heap handles: %p %p %p\n", heap, again, wide);
  }
  void* a = custom_allocate(heap, 40);
  void* b = custom_allocate(heap, 50);
  void* c = custom_allocate(wide, 60);
  custom_free(heap, b);
  c = custom_reallocate(wide, c, 600);
  keep("custom_allocate", a, 40);
  keep("custom_reallocate", c, 600);
  // A bracket with a handle no heap has is no bracket: the heap's own
  // malloc is what gets recorded.
  char* stray = static_cast<char*>(custom_allocate(reinterpret_cast<void*>(0x1234), 70));
  keep("custom_allocate", stray - 16, 70 + 16);
  // Brackets whose block pointer cannot be read: nothing is recorded from
  // them (a reallocation still releases its old block), and the program
  // goes on. The chunks behind them are freed unseen.
  void** unreadable = static_cast<void**>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  __wxa_heap_allocate_begin(heap, 20, false);
  char* chunk = static_cast<char*>(std::malloc(20 + 16));
  __wxa_heap_allocate_end(heap, unreadable, 20, false);
  std::free(chunk);
  char* d = static_cast<char*>(custom_allocate(heap, 30));
  __wxa_heap_reallocate_begin(heap, d, 70, false);
  __wxa_heap_reallocate_end(heap, d, unreadable, 70, false);
  std::free(d - 16);
}

// Blocks of 4 GiB and more are recorded with their whole size: a real
// malloc and realloc (address space only, never touched), and custom-heap
// blocks whose size is told through the annotation API (exactly 4 GiB, and
// more after a reallocation) while the heap hands out small chunks.
NOINLINE void* custom_told(void* heap, size_t real, size_t told) {
  __wxa_heap_allocate_begin(heap, told, false);
  char* chunk = static_cast<char*>(std::malloc(real + 16));
  void* block = chunk + 16;
  __wxa_heap_allocate_end(heap, &block, told, false);
  return block;
}

NOINLINE void* custom_told_reallocate(void* heap, void* block, size_t real, size_t told) {
  __wxa_heap_reallocate_begin(heap, block, told, false);
  char* chunk = static_cast<char*>(std::realloc(static_cast<char*>(block) - 16, real + 16));
  void* moved = chunk + 16;
  __wxa_heap_reallocate_end(heap, block, &moved, told, false);
  return moved;
}

NOINLINE void case_huge() {
  const size_t big = (size_t(1) << 32) + 16;
  void* a = std::malloc(big);
  void* b = std::realloc(std::malloc(8), big + 16);
  if (a == nullptr || b == nullptr) {
    std::printf("unexpected: no block of 4 GiB (malloc %p, realloc %p): the machine lacks the address space\n", a,
                b);
  } else {
    keep("case_huge", a, big);
    keep("case_huge", b, big + 16);
  }
  void* heap = __wxa_heap_function_createA("huge", "pool");
  void* c = custom_told(heap, 64, size_t(1) << 32);
  keep("custom_told", c, size_t(1) << 32);
  void* d = custom_told(heap, 32, 100);
  d = custom_told_reallocate(heap, d, 48, (size_t(5) << 32) + 48);
  keep("custom_told_reallocate", d, (size_t(5) << 32) + 48);
}


// Requests of 4 GiB and more reach the heap whole: a block, when the heap
// gives one, is as large as asked, never the low 32 bits of it.
// ------------------------------------------------------------- pause and resume

// A pause ends the collection of the moment (its blocks are reported then
// and forgotten); nothing is collected until the resume.
NOINLINE void case_pause() {
  void* before = std::malloc(31);
  __wxa_pause();
  void* during = std::malloc(32);
  __wxa_resume();
  void* after = std::malloc(33);
  g_sink = before;
  g_sink = during;
  keep("case_pause", after, 33);
}

// ------------------------------------------------------------- double free

// Two double releases in a row, of the C runtime and of the process heap:
// each report names the program's own first release of its block.
NOINLINE void first_free(void* p) { std::free(p); }
NOINLINE void second_free(void* p) { std::free(p); }
NOINLINE void first_heap_free(void* p) { HeapFree(GetProcessHeap(), 0, p); }
NOINLINE void second_heap_free(void* p) { HeapFree(GetProcessHeap(), 0, p); }

NOINLINE void case_double_free_heap() {
  void* p = std::malloc(40);
  first_free(p);
  second_free(p);
  std::printf("DOUBLE %p\n", p);
  void* q = HeapAlloc(GetProcessHeap(), 0, 124);
  first_heap_free(q);
  second_heap_free(q);
  std::printf("DOUBLE %p\n", q);
  void* r = std::malloc(57);
  keep("case_double_free_heap", r, 57);
  std::fflush(stdout);
}


NOINLINE void case_double_free() {
  void* p = std::malloc(56);
  std::free(p);
  std::free(p);  // the checker keeps this one from the heap
  std::printf("DOUBLE %p\n", p);
  // Memory reused at the same address is no double free.
  void* q = std::malloc(56);
  std::free(q);
  void* r = std::malloc(56);
  keep("case_double_free", r, 56);
  std::fflush(stdout);
  case_double_free_heap();
}

// ------------------------------------------------------------- thread names

struct NameInfo {
  ULONG_PTR type;
  const char* name;
  ULONG_PTR threadId;
};

LONG CALLBACK continueNaming(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == 0x406D1388) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

void nameByException(const char* name, ULONG_PTR type, DWORD count) {
  NameInfo info{type, name, 0xFFFFFFFFu};
  RaiseException(0x406D1388, 0, count, reinterpret_cast<ULONG_PTR*>(&info));
}

DWORD WINAPI namedThread(void* arg) {
  switch (reinterpret_cast<uintptr_t>(arg)) {
    case 0: __wxa_thread_set_nameA("worker-ansi"); break;
    case 1: __wxa_thread_set_nameW(L"worker-wide"); break;
    case 2: nameByException("worker-raised", 0x1000, 3); break;
    case 3: nameByException("worker-wrong-type", 0x1001, 3); break;
    case 4: nameByException("worker-short", 0x1000, 2); break;
    case 5:
      std::printf("THREAD %lu %d\n", GetCurrentThreadId(), 5);
      std::fflush(stdout);
      ExitThread(0);  // ends through kernel32: a death stack
  }
  std::printf("THREAD %lu %d\n", GetCurrentThreadId(), static_cast<int>(reinterpret_cast<uintptr_t>(arg)));
  std::fflush(stdout);
  return 0;
}

NOINLINE void case_names() {
  AddVectoredExceptionHandler(1, continueNaming);
  for (uintptr_t i = 0; i < 6; ++i) {
    HANDLE h = CreateThread(nullptr, 0, namedThread, reinterpret_cast<void*>(i), 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  // Naming exceptions the checker must not take: too few arguments for a
  // name (the thread keeps its name), none at all. (Wine's own exception
  // dispatch reads the name, so exceptions whose name or argument pointer
  // is bad cannot run here.)
  nameByException("main-short", 0x1000, 2);
  RaiseException(0x406D1388, 0, 0, nullptr);
  std::printf("NAMES DONE\n");
}

// ------------------------------------------------------------- threads by _beginthreadex

unsigned __stdcall beginBody(void*) {
  void* p = std::malloc(77);
  keep("beginBody", p, 77);
  return 0;
}

NOINLINE void case_beginthread() {
  unsigned id = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, beginBody, nullptr, 0, &id));
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  std::printf("BEGAN %u\n", id);
}

// ------------------------------------------------------------- a stack high up

// A thread whose stack lies where the low 32 bits of its addresses are
// 0x80000000 or more (as on Windows, where stacks may lie above 2 GiB).
void* volatile g_highBlock;

NOINLINE void case_high_body() { g_highBlock = std::malloc(123); }

NOINLINE void callOnStack(void (*fn)(), char* top) {
  asm volatile(
      "mov %%rsp, %%rbx\n\t"
      "mov %0, %%rsp\n\t"
      "sub $32, %%rsp\n\t"
      "call *%1\n\t"
      "mov %%rbx, %%rsp\n\t"
      :
      : "r"(top), "r"(fn)
      : "rbx", "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
        "memory", "cc");
}

NOINLINE void case_high_stack() {
  const size_t size = 1 << 20;
  char* stack = nullptr;
  for (uint64_t base = 0x580000000ull; base < 0x4000000000ull && stack == nullptr; base += 0x100000000ull) {
    stack = static_cast<char*>(
        VirtualAlloc(reinterpret_cast<void*>(base), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  if (stack == nullptr || (reinterpret_cast<uint64_t>(stack + size - 4096) & 0x80000000u) == 0) {
    std::printf("unexpected: no stack high up\n");
    return;
  }
  callOnStack(case_high_body, stack + size - 4096);
  keep("case_high_body", g_highBlock, 123);
}

struct Case {
  const char* name;
  void (*run)();
};

const Case kCases[] = {
    {"malloc", case_malloc},   {"threads", case_threads},   {"cpp", case_cpp},
    {"heap", case_heap},       {"global", case_global},     {"realloc", case_realloc},
    {"calloc", case_calloc},   {"exception", case_exception}, {"custom", case_custom},
    {"double_free", case_double_free}, {"names", case_names}, {"beginthread", case_beginthread},
    {"high_stack", case_high_stack}, {"pause", case_pause}, {"large", case_large},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: alloc_cases <case>\n");
    return 2;
  }
  std::printf("BASE %p\nMAIN %lu\n", static_cast<void*>(GetModuleHandleW(nullptr)), GetCurrentThreadId());
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, argv[1]) == 0) {
      c.run();
      std::printf("DONE\n");
      std::fflush(stdout);
      return 0;
    }
  }
  std::fprintf(stderr, "no case %s\n", argv[1]);
  return 2;
}
