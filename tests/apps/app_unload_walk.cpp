// Stacks walked through the range of a library that was unloaded.
//
// The program runs on a stack of its own above the library's image; its
// thread block's stack limits are set to the top 8 KiB of it, as a fiber's
// are, and the frames below lie outside those limits. From there it runs
// allocateOnLibraryStack on a stack that lies in the library's image
// (unloadwalk_stack) and allocates: the checker walks that stack, reading
// words of the library's pages, and remembers the frames it found. The
// library is then unloaded (the program checks that its range is gone), and
// the program allocates again through the same call site, on a stack low in
// its own: the checker, comparing the frames it remembers with the stack,
// meets the ones that lay in the library's pages. It must not fault there.
// Prints "unload_walk: done" at its end; both blocks stay referenced.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define NOINLINE __attribute__((noinline))

namespace {

void* volatile g_blocks[2];
HMODULE g_library;
char* g_libraryStackTop;
char* g_lowStackTop;  // low in the program's own stack, below its frames
bool g_gone;

// Runs fn on the stack whose top is given.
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

NOINLINE void allocateOnLibraryStack() { g_blocks[0] = std::malloc(41); }

NOINLINE void allocateAfterUnload() { g_blocks[1] = std::malloc(43); }

// Both allocations are made through one call site, so that the frames the
// checker remembers from the first stay valid down to the library's stack.
NOINLINE void onOwnStack() {
  uint64_t inLibrary = reinterpret_cast<uint64_t>(g_libraryStackTop) - 64;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      FreeLibrary(g_library);
      MEMORY_BASIC_INFORMATION mbi{};
      g_gone = VirtualQuery(reinterpret_cast<void*>(inLibrary), &mbi, sizeof mbi) != 0 && mbi.State == MEM_FREE;
    }
    callOnStack(round == 0 ? allocateOnLibraryStack : allocateAfterUnload,
                round == 0 ? g_libraryStackTop : g_lowStackTop);
  }
}

// The outermost frame on the program's own stack, within the thread block's
// limits; its locals put the frames it calls below them.
NOINLINE void outerOnOwnStack() {
  volatile char pad[24576];
  pad[0] = pad[sizeof pad - 1] = 0;
  onOwnStack();
}

}  // namespace

int main() {
  g_library = LoadLibraryA("unloadwalk.dll");
  char* stack = g_library ? reinterpret_cast<char*>(GetProcAddress(g_library, "unloadwalk_stack")) : nullptr;
  if (stack == nullptr) {
    std::printf("unload_walk: no library (%lu)\n", GetLastError());
    return 2;
  }
  g_libraryStackTop = stack + 256 * 1024 - 256;
  // A stack of the program's own, close above the library's image.
  const size_t size = 1 << 20;
  MEMORY_BASIC_INFORMATION mbi{};
  VirtualQuery(g_library, &mbi, sizeof mbi);
  char* own = nullptr;
  uint64_t end = reinterpret_cast<uint64_t>(g_library);
  while (VirtualQuery(reinterpret_cast<void*>(end), &mbi, sizeof mbi) != 0 && mbi.AllocationBase == g_library)
    end = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
  for (uint64_t at = (end + 0xFFFF) & ~uint64_t(0xFFFF); own == nullptr && at < end + (32u << 20); at += 0x10000)
    own = static_cast<char*>(VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (own == nullptr) {
    std::printf("unload_walk: no room above the library\n");
    return 3;
  }
  NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
  void* base = tib->StackBase;
  void* limit = tib->StackLimit;
  g_lowStackTop = own + (128 << 10);
  tib->StackBase = own + size;
  tib->StackLimit = own + size - 8192;
  callOnStack(outerOnOwnStack, own + size - 256);
  tib->StackBase = base;
  tib->StackLimit = limit;
  std::printf("unload_walk: library range %s\n", g_gone ? "unmapped" : "still mapped");
  std::printf("unload_walk: blocks %p %p\n", g_blocks[0], g_blocks[1]);
  std::printf("unload_walk: done\n");
  return 0;
}
