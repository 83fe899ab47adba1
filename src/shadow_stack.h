// One frame and one call stack of the call-stack trie.
#ifndef HNX_SHADOW_STACK_H
#define HNX_SHADOW_STACK_H

#include <cstdint>
#include <vector>

// Inside the tool on Windows (not in the portable unit tests, nor in the
// stand-alone benchmarks, which define HNX_STANDALONE).
#if defined(_WIN32) && !defined(HNX_STANDALONE)
#define HNX_IN_TOOL 1
#endif

// The number of an interned call stack: the id of the trie node of its
// innermost frame. Real stacks are numbered from 1; 0 names the trie's root
// (the empty stack, "no base"), and kNoStackId means "no stack recorded" (or,
// passed to the handle bookkeeping, "capture the stack now").
typedef uint32_t StackId;
const StackId kRootStackId = 0;
const StackId kNoStackId = 0xFFFFFFFFu;

// One frame: the address of the call instruction, and its module offset and
// module id once resolved (both 0 until then, and for a frame in no module).
struct TWKSSEntry {
    uint64_t address;
    uint32_t offset;
    uint32_t moduleId;
};

// A call stack, outermost frame first, innermost last.
class CTWKShadowStack : public std::vector<TWKSSEntry> {
  public:
    using std::vector<TWKSSEntry>::vector;
    void push(uint64_t address) { push_back(TWKSSEntry{address, 0, 0}); }
};

#endif
