// The slot table shared with the VM: 218 pointer-sized slots that fill the
// library's section ".zovclie". The VM fills its service slots, the client
// writes its callbacks into the others during ZOV_Init. A slot is known by
// its index only; the layout is a contract with the VM, byte for byte.
#ifndef ZOV_CLIENTINT_H
#define ZOV_CLIENTINT_H

#include <cstddef>
#include <cstdint>

#include "../contract/zov_contract.h"

namespace LEVEL_VM {

struct ZOVCLIENTINT {
    static const uint32_t MAGIC = ZOV_CONTRACT::SLOT_TABLE_MAGIC;
    static const unsigned NUM_SLOTS = ZOV_CONTRACT::NUM_SLOTS;

    // Slot 0: only the low 32 bits are ever compared.
    uint64_t _magic;
    void *_slots_1_26[26];
    // Slot 27.
    void *_INS_IsInsideFunReplaceBridge;
    void *_slots_28_217[190];

    // Slot n (1 <= n < 218) as a plain pointer, read and written in place.
    void *&Slot(unsigned n) { return reinterpret_cast<void **>(this)[n]; }
    void *Slot(unsigned n) const { return reinterpret_cast<void *const *>(this)[n]; }
};

static_assert(sizeof(void *) == 8, "the slot table is a 64-bit contract");
static_assert(sizeof(ZOVCLIENTINT) == 1744, "218 slots of 8 bytes");
static_assert(sizeof(ZOVCLIENTINT) == sizeof(ZOV_CONTRACT::SLOT_TABLE), "the contract's table");
static_assert(offsetof(ZOVCLIENTINT, _INS_IsInsideFunReplaceBridge) ==
                  8 * ZOV_CONTRACT::SLOT_INS_IS_INSIDE_FUN_REPLACE_BRIDGE,
              "slot 27");

}  // namespace LEVEL_VM

namespace LEVEL_ZOVCLIENT {

// The address of the table. Exported by the tool under this (decorated)
// name and as ClientIntC.
LEVEL_VM::ZOVCLIENTINT *ClientInt();

// Slot numbers (SLOT_...), named after their role: the contract's.
using namespace ZOV_CONTRACT;

// Reads slot n afresh and returns it as a function of type F.
template <typename F>
inline F SlotFn(unsigned n) {
    return reinterpret_cast<F>(ClientInt()->Slot(n));
}

inline bool SlotSet(unsigned n) { return ClientInt()->Slot(n) != nullptr; }

}  // namespace LEVEL_ZOVCLIENT

#endif
