// The slot table shared with the VM: 218 pointer-sized slots that fill the
// library's section ".zovclie". The VM fills its service slots, the client
// writes its callbacks into the others during ZOV_Init. A slot is known by
// its index only; the layout is a contract with the VM, byte for byte.
#ifndef ZOV_CLIENTINT_H
#define ZOV_CLIENTINT_H

#include <cstddef>
#include <cstdint>

namespace LEVEL_VM {

struct ZOVCLIENTINT {
    static const uint32_t MAGIC = 0xDEADBEEFu;
    static const unsigned NUM_SLOTS = 218;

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
static_assert(offsetof(ZOVCLIENTINT, _INS_IsInsideFunReplaceBridge) == 8 * 27, "slot 27");

}  // namespace LEVEL_VM

namespace LEVEL_ZOVCLIENT {

// The address of the table. Exported by the tool under this (decorated)
// name and as ClientIntC.
LEVEL_VM::ZOVCLIENTINT *ClientInt();

// Slot numbers, named after their role.
enum ZOV_SLOT : unsigned {
    SLOT_MAGIC = 0,
    SLOT_START_PROGRAM = 3,
    SLOT_VM_THREAD_ID = 4,
    SLOT_TLS_THREAD_ID = 6,
    SLOT_FINI_STEP = 14,
    SLOT_REGISTER_NEW_THREAD = 15,
    SLOT_MASTER_TABLES = 16,
    SLOT_REPLAY_RTN_ADDRESS = 21,
    SLOT_JIT_REPLACE_AT_INS = 22,
    SLOT_INS_IS_INSIDE_FUN_REPLACE_BRIDGE = 27,
    SLOT_FINI_AFTER = 29,
    SLOT_FINI_BEFORE = 31,
    SLOT_FINI_WANTED = 32,
    SLOT_ALLOCATE_MEMORY = 34,
    SLOT_FREE_MEMORY = 35,
    SLOT_ARGLIST_CREATE = 46,
    SLOT_ARGLIST_FREE = 47,
    SLOT_ARGLIST_APPEND = 48,
    SLOT_ARGLIST_HAS_KIND = 49,
    SLOT_CALL_FRAGMENT_CALLBACKS = 50,
    SLOT_REPLACEMENT_DISPATCHER = 51,
    SLOT_52_DISPATCHER = 52,
    SLOT_DETACH_DISPATCHER = 53,
    SLOT_ATTACH_DISPATCHER = 54,
    SLOT_CLEAR_ALL_DISPATCHER = 55,
    SLOT_APPLICATION_START_DISPATCHER = 56,
    SLOT_57_DISPATCHER = 57,
    SLOT_THREAD_START_DISPATCHER = 58,
    SLOT_THREAD_FINI_DISPATCHER = 59,
    SLOT_THREAD_TLS_INIT = 60,
    SLOT_THREAD_TLS_FINI = 61,
    SLOT_64_DISPATCHER = 64,
    SLOT_INTERNAL_EXCEPTION_DISPATCHER = 65,
    SLOT_66_DISPATCHER = 66,
    SLOT_67_DISPATCHER = 67,
    SLOT_68_DISPATCHER = 68,
    SLOT_69_DISPATCHER = 69,
    SLOT_70_DISPATCHER = 70,
    SLOT_71_DISPATCHER = 71,
    SLOT_72_DISPATCHER = 72,
    SLOT_73_DISPATCHER = 73,
    SLOT_FINI_DISPATCHER = 74,
    SLOT_SINGLE_CALLBACK_DISPATCHER = 75,
    SLOT_OPEN_RTN = 76,
    SLOT_CLOSE_RTN = 77,
    SLOT_RTN_SIZE = 78,
    SLOT_LOCK_CLIENT = 79,
    SLOT_UNLOCK_CLIENT = 80,
    SLOT_CLIENT_LOCK_OWNED_BY = 81,
    SLOT_TRACKER_ADD_IMAGE = 82,
    SLOT_TRACKER_DELIVER_LOAD = 83,
    SLOT_TRACKER_REMOVE_IMAGE = 84,
    SLOT_DEBUG_INTERPRETER_DISPATCHER = 85,
    SLOT_FOLLOW_CHILD_DISPATCHER = 90,
    SLOT_IMG_FIND_BY_ADDRESS = 91,
    SLOT_DECODE_INS = 94,
    SLOT_ARG40_DEFAULT = 97,
    SLOT_REPLACE_PROBED = 98,
    SLOT_INSERT_CALL_PROBED = 100,
    SLOT_IMAGE_PROBED = 101,
    SLOT_APPLICATION_START_HOOK = 104,
    SLOT_DETACH_HOOK = 106,
    SLOT_REPORT_PROCESS_EVENT = 108,
    SLOT_OS_VERSION = 109,
    SLOT_FRAGMENT_CREATE = 113,
    SLOT_FRAGMENT_PREPARE_AFTER = 118,
    SLOT_FRAGMENT_RTN = 119,
    SLOT_FRAGMENT_RELEASE = 121,
    SLOT_PLANT_PROBE = 123,
    SLOT_REMOVE_PROBE = 125,
    SLOT_FRAGMENT_PREPARE = 126,
    SLOT_FRAGMENT_UNINSTRUMENTED = 127,
    SLOT_IMAGE_UNLOADING = 128,
    SLOT_PROBE_AT = 129,
    SLOT_PROBE_MODE_ACTIVE = 138,
    SLOT_FOLLOW_CHILD_WANTED = 139,
    SLOT_PROTO_CREATE = 141,
    SLOT_CHOOSE_PROBE_MODE = 142,
    SLOT_LOG = 143,
    SLOT_VM_EVENT_FIRST = 147,
    SLOT_VM_EVENT_LAST = 156,
    SLOT_WRITE_CONTEXT_REGISTER = 181,
    SLOT_READ_CONTEXT_REGISTER = 182,
    SLOT_THREAD_START_HOOK = 201,
    SLOT_RELEASE_THREAD_BUFFERS = 202,
    SLOT_NUM_BUFFERS = 203,
    SLOT_THREAD_BUFFER = 204,
    SLOT_FRAGMENT_ANNOUNCE = 206,
    SLOT_BUFFER_FULL_CALLBACK = 208,
    SLOT_ALL_BUFFER_FULL_CALLBACKS = 209,
    SLOT_FRAGMENT_INS_HEAD = 210,
    SLOT_END_AFTER_FINI = 214,
};

// Reads slot n afresh and returns it as a function of type F.
template <typename F>
inline F SlotFn(unsigned n) {
    return reinterpret_cast<F>(ClientInt()->Slot(n));
}

inline bool SlotSet(unsigned n) { return ClientInt()->Slot(n) != nullptr; }

}  // namespace LEVEL_ZOVCLIENT

#endif
