// The contract between the VM (zovvm.dll, its launcher) and a client
// library: slot numbers of the shared table, argument kinds of probe
// argument lists, register numbers of a saved context, process event codes
// and the launch block. This is the one place where these numbers are
// written; the VM, the client library and the test fakes all include it.
#ifndef ZOV_CONTRACT_H
#define ZOV_CONTRACT_H

#include <cstddef>
#include <cstdint>

namespace ZOV_CONTRACT {

// ------------------------------------------------------------ slot table

// The table is NUM_SLOTS pointer-sized slots; slot 0 holds the magic in its
// low 32 bits.
const unsigned NUM_SLOTS = 218;
const uint32_t SLOT_TABLE_MAGIC = 0xDEADBEEFu;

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
static_assert(SLOT_END_AFTER_FINI < NUM_SLOTS, "every slot lies in the table");

// The table as laid out in memory: magic, then the slots.
struct SLOT_TABLE {
    uint64_t magic;
    void *slots[NUM_SLOTS - 1];
};
static_assert(sizeof(void *) == 8, "the slot table is a 64-bit contract");
static_assert(sizeof(SLOT_TABLE) == 8 * NUM_SLOTS, "218 slots of 8 bytes");
static_assert(offsetof(SLOT_TABLE, slots) == 8, "slot 1 follows the magic");

// ------------------------------------------------------------ argument lists

// Kinds of a probe's argument list: each entry a pointer-sized slot with
// the kind in its low 32 bits, followed by a value slot for the kinds that
// take one (ArgKindTakesValue).
enum ARG_KIND : uint32_t {
    ARG_KIND_CONSTANT = 3,
    ARG_KIND_ARG_VALUE = 32,
    ARG_KIND_RETURN_ADDRESS = 35,
    ARG_KIND_ORIGINAL_FUNCTION = 36,
    ARG_KIND_PROTO = 37,
    ARG_KIND_THREAD_ID = 38,
    ARG_KIND_CALL_CONTEXT = 39,
    ARG_KIND_DEFAULT_40 = 40,
    ARG_KIND_SOURCE_FILE = 67,
    ARG_KIND_SOURCE_LINE = 68,
    ARG_KIND_END = 69,
};

inline bool ArgKindTakesValue(uint32_t kind) {
    return kind == ARG_KIND_CONSTANT || kind == ARG_KIND_ARG_VALUE || kind == ARG_KIND_PROTO ||
           kind == ARG_KIND_DEFAULT_40 || kind == ARG_KIND_SOURCE_FILE || kind == ARG_KIND_SOURCE_LINE;
}

// The end mark of a prototype's parameter list, and a parameter descriptor.
const uint32_t PROTO_PARAM_END = 19;
struct PROTO_PARAM_RECORD {
    uint32_t type;
    uint64_t size;
};
static_assert(sizeof(PROTO_PARAM_RECORD) == 16, "parameter descriptor");

// ------------------------------------------------------------ contexts

// Register numbers of a saved context (slots 181 and 182, the bridge's
// context): general registers, then the segment registers, flags and the
// instruction pointer.
enum CONTEXT_REG : unsigned {
    CONTEXT_REG_RDI = 12,
    CONTEXT_REG_RSI = 13,
    CONTEXT_REG_RBP = 14,
    CONTEXT_REG_RSP = 15,
    CONTEXT_REG_RBX = 16,
    CONTEXT_REG_RDX = 17,
    CONTEXT_REG_RCX = 18,
    CONTEXT_REG_RAX = 19,
    CONTEXT_REG_R8 = 20,
    CONTEXT_REG_R9 = 21,
    CONTEXT_REG_R10 = 22,
    CONTEXT_REG_R11 = 23,
    CONTEXT_REG_R12 = 24,
    CONTEXT_REG_R13 = 25,
    CONTEXT_REG_R14 = 26,
    CONTEXT_REG_R15 = 27,
    CONTEXT_REG_CS = 28,
    CONTEXT_REG_SS = 29,
    CONTEXT_REG_DS = 30,
    CONTEXT_REG_ES = 31,
    CONTEXT_REG_FS = 32,
    CONTEXT_REG_GS = 33,
    CONTEXT_REG_SEG_FIRST = CONTEXT_REG_CS,
    CONTEXT_REG_SEG_LAST = CONTEXT_REG_GS,
    CONTEXT_REG_RFLAGS = 34,
    CONTEXT_REG_RIP = 35,
    CONTEXT_REG_FIRST = CONTEXT_REG_RDI,
    CONTEXT_REG_LAST = CONTEXT_REG_RIP,
};
// The room a context is given; clients copy contexts as objects of this size.
const size_t CONTEXT_ROOM = 1024;
static_assert(8 * (CONTEXT_REG_LAST - CONTEXT_REG_FIRST + 1) <= CONTEXT_ROOM, "a context fits its room");

// ------------------------------------------------------------ process events

// Codes of slot 108 (SLOT_REPORT_PROCESS_EVENT).
enum PROCESS_EVENT : int32_t {
    PROCESS_EVENT_TERMINATE_PROCESS = 5,
    PROCESS_EVENT_CREATE_PROCESS = 14,
    PROCESS_EVENT_CREATE_THREAD = 16,
    PROCESS_EVENT_RESUME_THREAD = 17,
    PROCESS_EVENT_CREATE_USER_PROCESS = 18,
    PROCESS_EVENT_CREATE_THREAD_EX = 19,
};

// ------------------------------------------------------------ launch block

// The block the launcher writes into a new application process: what the
// VM needs to load the tool and call its main. One allocation, read by the
// loader stub (first five words) and by ZovVmStart.
const uint32_t LAUNCH_MAGIC = 0x5A4F5631;  // "ZOV1"

struct LAUNCH_BLOCK {
    // Read by the loader stub, which runs first in the new process.
    uint64_t loadLibraryW;    // address of LoadLibraryW
    uint64_t getProcAddress;  // address of GetProcAddress
    uint64_t vmPath;          // address of the VM's path (UTF-16, in this block)
    uint64_t startName;       // address of "ZovVmStart" (in this block)
    uint64_t exitProcess;     // address of ExitProcess, for a VM that does not load
    // Read by the VM. Offsets are from the start of the block.
    uint32_t magic;
    uint32_t size;         // bytes of the whole block
    uint32_t argc;         // arguments of the tool's main
    uint32_t argvOffset;   // argc UTF-8 texts, each ending with a 0 byte
    uint32_t toolOffset;   // the tool's path, UTF-16
    uint32_t vmLogOffset;  // the VM's log file (UTF-8), 0 for none
    uint32_t stubOffset;   // the loader stub's code
    uint32_t reserved;
};
// The loader stub reads the first five words at these offsets.
static_assert(offsetof(LAUNCH_BLOCK, loadLibraryW) == 0, "stub: call [rbx]");
static_assert(offsetof(LAUNCH_BLOCK, getProcAddress) == 8, "stub: call [rbx+8]");
static_assert(offsetof(LAUNCH_BLOCK, vmPath) == 16, "stub: mov rcx,[rbx+16]");
static_assert(offsetof(LAUNCH_BLOCK, startName) == 24, "stub: mov rdx,[rbx+24]");
static_assert(offsetof(LAUNCH_BLOCK, exitProcess) == 32, "stub: call [rbx+32]");
static_assert(offsetof(LAUNCH_BLOCK, magic) == 40 && sizeof(LAUNCH_BLOCK) == 72, "launch block layout");

// Exit status of a process whose VM or tool could not be started.
const int VM_START_FAILURE = 2;

}  // namespace ZOV_CONTRACT

#endif
