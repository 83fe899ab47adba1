// The calling thread's value in one of its TLS slots, read and written
// without touching its last-error value, which the replacements keep for the
// application (TlsGetValue clears it): the first 64 slots straight in the
// thread block, the others through the system with the value kept around
// the call.
#ifndef HNX_THREAD_SLOT_H
#define HNX_THREAD_SLOT_H

#include <windows.h>

#include <cstdint>

#include "thread_block.h"

// 0 for TLS_OUT_OF_INDEXES.
inline uint64_t readThreadSlot(uint32_t slot) {
    if (slot < LEVEL_BASE::TEB_DIRECT_TLS_SLOTS) return LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_TLS_SLOTS + 8 * slot);
    if (slot == TLS_OUT_OF_INDEXES) return 0;
    const uint32_t error = LEVEL_BASE::TebRead32(LEVEL_BASE::TEB_LAST_ERROR);
    const uint64_t v = reinterpret_cast<uint64_t>(TlsGetValue(slot));
    LEVEL_BASE::TebWrite32(LEVEL_BASE::TEB_LAST_ERROR, error);
    return v;
}

// Nothing for TLS_OUT_OF_INDEXES.
inline void writeThreadSlot(uint32_t slot, uint64_t v) {
    if (slot < LEVEL_BASE::TEB_DIRECT_TLS_SLOTS) {
        LEVEL_BASE::TebWrite64(LEVEL_BASE::TEB_TLS_SLOTS + 8 * slot, v);
    } else if (slot != TLS_OUT_OF_INDEXES) {
        const uint32_t error = LEVEL_BASE::TebRead32(LEVEL_BASE::TEB_LAST_ERROR);
        TlsSetValue(slot, reinterpret_cast<void*>(v));
        LEVEL_BASE::TebWrite32(LEVEL_BASE::TEB_LAST_ERROR, error);
    }
}

#endif
