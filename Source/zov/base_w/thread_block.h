// Reads and writes of the calling thread's own thread block (the block gs
// points at), for the few fields that are asked for on every intercepted
// call: reading them here costs an instruction, asking the system a call.
// Written out rather than taken from the compiler's intrinsics, whose memory
// operand at a small constant address makes gcc warn at every use.
#ifndef ZOV_BASE_W_THREAD_BLOCK_H
#define ZOV_BASE_W_THREAD_BLOCK_H

#include <cstdint>

namespace LEVEL_BASE {

// Offsets of the fields used (64-bit thread block).
const uint32_t TEB_STACK_BASE = 0x08;
const uint32_t TEB_STACK_LIMIT = 0x10;
const uint32_t TEB_THREAD_ID = 0x48;
const uint32_t TEB_PEB = 0x60;
const uint32_t TEB_LAST_ERROR = 0x68;
const uint32_t TEB_TLS_SLOTS = 0x1480;  // the first 64 TLS slots, 8 bytes each
const uint32_t TEB_DIRECT_TLS_SLOTS = 64;

inline uint64_t TebRead64(uint64_t offset) {
    uint64_t v;
    __asm__ __volatile__("movq %%gs:(%1), %0" : "=r"(v) : "r"(offset) : "memory");
    return v;
}
inline uint32_t TebRead32(uint64_t offset) {
    uint32_t v;
    __asm__ __volatile__("movl %%gs:(%1), %0" : "=r"(v) : "r"(offset) : "memory");
    return v;
}
inline void TebWrite64(uint64_t offset, uint64_t v) {
    __asm__ __volatile__("movq %0, %%gs:(%1)" : : "r"(v), "r"(offset) : "memory");
}
inline void TebWrite32(uint64_t offset, uint32_t v) {
    __asm__ __volatile__("movl %0, %%gs:(%1)" : : "r"(v), "r"(offset) : "memory");
}

}  // namespace LEVEL_BASE

#endif
