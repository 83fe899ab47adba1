// An allocation too big for any heap through both forms of operator new[]:
// the nothrow form must hand back null, the throwing form must throw
// std::bad_alloc to the program's own handler. Both exceptions travel from
// the C++ runtime's operator new through whatever sits between it and the
// program. Argument "nothrow", "throw" or "both" (default) picks the cases;
// one block of 17 bytes is leaked at the end, and "nothrow_new done" is
// printed when every case held.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const size_t kHuge = static_cast<size_t>(1) << 61;

__attribute__((noinline)) bool nothrowCase() {
  char* p = new (std::nothrow) char[kHuge];
  if (p != nullptr) {
    std::printf("nothrow: got %p\n", static_cast<void*>(p));
    return false;
  }
  // The scalar form as well.
  void* q = ::operator new(kHuge, std::nothrow);
  if (q != nullptr) {
    std::printf("nothrow scalar: got %p\n", q);
    return false;
  }
  std::puts("nothrow: null");
  return true;
}

__attribute__((noinline)) bool throwCase() {
  try {
    char* p = new char[kHuge];
    std::printf("throw: got %p\n", static_cast<void*>(p));
    return false;
  } catch (const std::bad_alloc&) {
  }
  try {
    void* q = ::operator new(kHuge);
    std::printf("throw scalar: got %p\n", q);
    return false;
  } catch (const std::bad_alloc&) {
    std::puts("throw: bad_alloc caught");
    return true;
  }
}


}  // namespace

// Outside the unnamed namespace: its name is looked for in the report.
__attribute__((noinline)) void leakOne() {
  char* volatile lost = new char[17];
  std::memset(lost, 3, 17);
  lost = nullptr;
}

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "both";
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    if (std::strcmp(which, "throw") != 0) ok = nothrowCase() && ok;
    if (std::strcmp(which, "nothrow") != 0) ok = throwCase() && ok;
  }
  leakOne();
  if (!ok) return 1;
  std::puts("nothrow_new done");
  return 0;
}
