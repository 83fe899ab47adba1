// Handles and kinds of the core objects. Every object is a 32-bit signed
// index into the pool of its kind; 0 is the invalid handle of every kind and a
// handle is valid when it is greater than 0.
#ifndef ZOV_INCLUDE_TYPES_CORE_H
#define ZOV_INCLUDE_TYPES_CORE_H

#include <cstdint>

namespace LEVEL_CORE {

// Handles, kinds and small payload records shared by the core object model. Each object handle is
// a plain int32_t index, so handles of different kinds convert silently into one another and the
// compiler will not catch a mixed-up argument. The *_valid helpers test only the sign and zero;
// they do not check a handle against any pool. The enums carry explicit or asserted numbers, which
// other code and stored data depend on, and VAL and SACT are fixed 16-byte records checked by
// static_assert.
typedef int32_t APP;
typedef int32_t IMG;
typedef int32_t SEC;
typedef int32_t SYM;
typedef int32_t RTN;
typedef int32_t BBL;
typedef int32_t INS;
typedef int32_t EXT;
typedef int32_t EDG;
typedef int32_t CHUNK;
typedef int32_t REL;

typedef uint64_t IADDR;
// All 64 bits set, so no real address compares equal to it; compare against this constant rather
// than 0, since 0 can be a valid address.
const IADDR IADDR_INVALID = ~static_cast<IADDR>(0);

// Because the test is x > 0, negative values are invalid as well as 0. A handle of -1 fails every
// one of these checks.
inline bool APP_valid(APP x) { return x > 0; }
inline bool IMG_valid(IMG x) { return x > 0; }
inline bool SEC_valid(SEC x) { return x > 0; }
inline bool SYM_valid(SYM x) { return x > 0; }
inline bool RTN_valid(RTN x) { return x > 0; }
inline bool BBL_valid(BBL x) { return x > 0; }
inline bool INS_valid(INS x) { return x > 0; }
inline bool EXT_valid(EXT x) { return x > 0; }
inline bool EDG_valid(EDG x) { return x > 0; }
inline bool CHUNK_valid(CHUNK x) { return x > 0; }
inline bool REL_valid(REL x) { return x > 0; }
// Returns 0, the same invalid value used by every handle kind, so it fails INS_valid.
inline INS INS_INVALID() { return 0; }

// Members are numbered in order, so inserting or moving one shifts every later value. The
// static_assert below catches such a shift.
enum BBL_TYPE : int32_t {
    BBL_TYPE_INVALID = 0,
    BBL_TYPE_UBRK, BBL_TYPE_CBRK, BBL_TYPE_STOP, BBL_TYPE_UCLU, BBL_TYPE_UCLF, BBL_TYPE_UCLO,
    BBL_TYPE_CCLO, BBL_TYPE_CCLU, BBL_TYPE_CCLF, BBL_TYPE_NORM, BBL_TYPE_CBRA, BBL_TYPE_UBRA,
    BBL_TYPE_CNTD, BBL_TYPE_SWPP, BBL_TYPE_CHCK, BBL_TYPE_PREFETCH, BBL_TYPE_UJMP, BBL_TYPE_DLNK,
    BBL_TYPE_THNK, BBL_TYPE_JTRM, BBL_TYPE_BTRM, BBL_TYPE_CJMP, BBL_TYPE_CSWIT, BBL_TYPE_STUB,
    BBL_TYPE_URET, BBL_TYPE_CRET,
    // The range from DATA to DATA_LAST groups the data-like block kinds, so inserting a new kind
    // inside it moves the later checked numbers.
    BBL_TYPE_DATA,  // 27
    BBL_TYPE_IADDR, BBL_TYPE_ARGB, BBL_TYPE_DTSW, BBL_TYPE_UNWIND, BBL_TYPE_DATA_LAST,  // 28..32
    BBL_TYPE_CTNR,  // 33
    BBL_TYPE_UNKN,  // 34
    BBL_TYPE_VMSVC, BBL_TYPE_LOOKUP, BBL_TYPE_EMU_FT, BBL_TYPE_UCNT,
    BBL_TYPE_LAST  // 39
};
// Pins three anchor values, so any edit above them that changes the numbering fails the build.
static_assert(BBL_TYPE_DATA == 27 && BBL_TYPE_UNKN == 34 && BBL_TYPE_LAST == 39, "BBL_TYPE numbering");

// Values are written out and have gaps (12 and 17 are absent), so a new member needs an explicit
// number and must not reuse a listed one.
enum SEC_TYPE : int32_t {
    SEC_TYPE_INVALID = 0, SEC_TYPE_UNUS = 1, SEC_TYPE_RREL = 2, SEC_TYPE_DREL = 3, SEC_TYPE_EXEC = 4,
    SEC_TYPE_DATA = 5, SEC_TYPE_DYN = 6, SEC_TYPE_OPD = 7, SEC_TYPE_GOT = 8, SEC_TYPE_STACK = 9,
    SEC_TYPE_PLTO = 10, SEC_TYPE_HASH = 11, SEC_TYPE_UNW = 13, SEC_TYPE_UNWI = 14, SEC_TYPE_RSYM = 15,
    SEC_TYPE_DSYM = 16, SEC_TYPE_BSS = 18, SEC_TYPE_SYMZ = 19, SEC_TYPE_DYNZ = 20, SEC_TYPE_SECZ = 21,
    SEC_TYPE_COMM = 22
};

enum SEC_STATE : int32_t {
    SEC_STATE_INVALID = 0, SEC_STATE_RAWI, SEC_STATE_CHKI, SEC_STATE_DID, SEC_STATE_CHKO,
    SEC_STATE_COKD, SEC_STATE_RAWO
};

enum SEGMENT_TYPE : int32_t {
    SEGMENT_TYPE_INVALID = 0, SEGMENT_TYPE_TEXT, SEGMENT_TYPE_DATA, SEGMENT_TYPE_BSS,
    SEGMENT_TYPE_STCK, SEGMENT_TYPE_THRD, SEGMENT_TYPE_COMM
};

enum REL_TYPE : int32_t {
    REL_TYPE_INVALID = 0, REL_TYPE_ABS32 = 1, REL_TYPE_ABS64 = 2, REL_TYPE_INSPC = 4,
    REL_TYPE_INSPC_THUNK = 5, REL_TYPE_INSPC_SW = 6, REL_TYPE_INSABS64 = 7, REL_TYPE_INSZA32IMM = 8
};

// Explicit values with gaps; leave existing numbers unchanged, because the kind is kept apart from
// the 16-byte VAL and a renumbering would misread stored values.
enum VAL_TYPE : int32_t {
    VAL_TYPE_INVALID = 0, VAL_TYPE_NONE = 1, VAL_TYPE_INS = 2, VAL_TYPE_BBL = 3, VAL_TYPE_REL = 5,
    VAL_TYPE_RTN = 6, VAL_TYPE_SYM = 8, VAL_TYPE_META = 10, VAL_TYPE_DATA = 11, VAL_TYPE_ADDRINT = 12,
    VAL_TYPE_GOT = 13, VAL_TYPE_OPD = 14, VAL_TYPE_ELF = 15, VAL_TYPE_CHUNK = 16, VAL_TYPE_PLT = 17,
    VAL_TYPE_FLT64 = 18, VAL_TYPE_UINT32 = 20, VAL_TYPE_INT32 = 22, VAL_TYPE_SECOFF = 23,
    VAL_TYPE_SYMOFF = 24, VAL_TYPE_CHUNKOFF = 25, VAL_TYPE_ZERO = 26, VAL_TYPE_TRANSPARENT = 27,
    VAL_TYPE_GP = 28, VAL_TYPE_STRING = 29, VAL_TYPE_NEXTUSE_HEX = 30, VAL_TYPE_NEXTUSE_DEC = 31,
    VAL_TYPE_REGALLOCHINT = 32, VAL_TYPE_SACT = 33, VAL_TYPE_PAIR = 35, VAL_TYPE_CONST_PTR = 36,
    VAL_TYPE_PTR = 37
};

enum SACT_TYPE : int32_t {
    SACT_INVALID = 0, SACT_TARGET_MAX_OUTPUTS = 1, SACT_TARGET_INDIRECT_REG = 2,
    SACT_TARGET_INDIRECT_NYI = 3, SACT_NATIVE_CALL_TARGET = 4, SACT_INDIRECT_HASHTABLE_BASE = 5,
    SACT_SPILLPTR_VALUE = 6, SACT_CHAIN_LENGTH = 7, SACT_ACALL = 8, SACT_ACALL_ACON_BRIDGE = 9,
    SACT_ACALL_ALIGN_REPLACEMENT = 10, SACT_VERSION = 11, SACT_PUSH_CALLSITE = 12,
    SACT_POP_CALLSITE = 13
};

// The 16-byte payload of a typed value; its kind is kept apart by its holder.
struct VAL {
    // Raw bytes with no alignment beyond 1; the holder's kind field decides how they are read, for
    // example as a SACT when the kind is VAL_TYPE_SACT.
    uint8_t bytes[16];
};
static_assert(sizeof(VAL) == 16, "VAL is 16 bytes");

// A special-action annotation, the payload of a VAL_TYPE_SACT value.
struct SACT {
    int32_t kind;
    // Fills bytes 4..7 so that value starts at offset 8 and the record stays exactly 16 bytes, the
    // size of a VAL payload.
    uint32_t unread;
    uint64_t value;
};
static_assert(sizeof(SACT) == 16, "SACT is 16 bytes");

}  // namespace LEVEL_CORE

#endif
