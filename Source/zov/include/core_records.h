// The records of the core objects, laid out byte for byte as the VM shares
// them, the pools and stripes that hold them, and the accessors of their flag
// words. Record i of a kind is element i of the kind's stripe.
#ifndef ZOV_INCLUDE_CORE_RECORDS_H
#define ZOV_INCLUDE_CORE_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "bigarray.h"
#include "textobj.h"
#include "types_core.h"

namespace LEVEL_CORE {

using LEVEL_BASE::TEXT_OBJECT;

// ------------------------------------------------------------ flag fields

// A bit field of a flag word read back sign-extended from its width.
inline int32_t FieldSigned(uint32_t word, unsigned lo, unsigned width) {
    // Shifts the field's top bit up to bit 31, then shifts right arithmetically so the field's own
    // top bit fills the upper bits. For lo 12 and width 8, a word holding 0xFF in bits 12..19
    // becomes 0xFF000000 after the left shift and reads back as -1; 0x7F reads back as 127.
    return static_cast<int32_t>(word << (32 - lo - width)) >> (32 - width);
}
inline uint32_t FieldUnsigned(uint32_t word, unsigned lo, unsigned width) {
    // Width 32 is special-cased because 1u << 32 is undefined; there, 0u - 1u wraps to an all-ones
    // mask. For lo 3 and width 12, the mask is 0xFFF, so the result lies in 0..4095.
    return (word >> lo) & ((width == 32 ? 0u : (1u << width)) - 1u);
}
inline void FieldSet(uint32_t& word, unsigned lo, unsigned width, uint32_t value) {
    // The mask marks only the field's bits, so the other bits of the word are kept. Bits of value
    // above the width are dropped: storing 300 into an 8-bit field leaves 300 & 0xFF = 44.
    uint32_t mask = ((width == 32 ? 0u : (1u << width)) - 1u) << lo;
    word = (word & ~mask) | ((value << lo) & mask);
}
// Bit numbers are taken as 0..31; a shift of 32 or more is undefined for a 32-bit word.
inline bool BitGet(uint32_t word, unsigned bit) { return (word >> bit) & 1u; }
// Changes only the one bit; the rest of the flag word is untouched.
inline void BitSet(uint32_t& word, unsigned bit, bool on) {
    if (on)
        word |= 1u << bit;
    else
        word &= ~(1u << bit);
}

// ---------------------------------------------------------------- records

struct RTN_STRIPE_BASE {
    // The vmNN byte arrays in this and the following records only hold places in the shared
    // layout, so that the named fields land at the offsets the VM uses. The allocated and
    // address_valid bits are read through RTN_allocated and RTN_address_valid below.
    uint32_t flags;             //   0  bit 0 allocated, bit 2 address_valid, bit 7 in_rtn_map
    SYM sym;                    //   4
    uint64_t runtime_address;   //   8
    uint64_t img_value;         //  16
    uint8_t vm24[16];           //  24
    SEC sec;                    //  40
    // Handles of the neighbouring routines in the section's routine list; 0 marks either end, the
    // nil that the list helpers in container.h use.
    RTN prev;                   //  44
    RTN next;                   //  48
    // Head and tail of this routine's basic-block list, whose links are each block's prev and
    // next.
    BBL bbl_head;               //  52
    BBL bbl_tail;               //  56
    uint8_t vm60[4];            //  60
    // Pointers to text objects rather than handles, which is why they sit at 8-byte-aligned
    // offsets 64 and 72.
    TEXT_OBJECT* nameptr;       //  64
    TEXT_OBJECT* fileptr;       //  72
    uint64_t address;           //  80
    uint8_t vm88[12];           //  88
    EXT ext;                    // 100
};
// The size and offset assertions pin the layout at compile time: any edit that moves a field or
// changes the record size stops the build rather than silently misreading VM memory.
static_assert(sizeof(RTN_STRIPE_BASE) == 104, "RTN_STRIPE_BASE");
static_assert(offsetof(RTN_STRIPE_BASE, sym) == 4 && offsetof(RTN_STRIPE_BASE, runtime_address) == 8 &&
                  offsetof(RTN_STRIPE_BASE, img_value) == 16 && offsetof(RTN_STRIPE_BASE, sec) == 40 &&
                  offsetof(RTN_STRIPE_BASE, prev) == 44 && offsetof(RTN_STRIPE_BASE, next) == 48 &&
                  offsetof(RTN_STRIPE_BASE, bbl_head) == 52 && offsetof(RTN_STRIPE_BASE, bbl_tail) == 56 &&
                  offsetof(RTN_STRIPE_BASE, nameptr) == 64 && offsetof(RTN_STRIPE_BASE, fileptr) == 72 &&
                  offsetof(RTN_STRIPE_BASE, address) == 80 && offsetof(RTN_STRIPE_BASE, ext) == 100,
              "RTN_STRIPE_BASE offsets");

// Bits 12..19 hold the type as a signed 8-bit value, read through BBL_type.
struct BBL_STRIPE_BASE {
    uint32_t flags;  //  0  bit 0 allocated, bits 12..19 type
    RTN rtn;         //  4
    BBL prev;        //  8
    BBL next;        // 12
    // Head and tail of the block's instruction list; each instruction's prev and next link the
    // members.
    INS ins_head;    // 16
    INS ins_tail;    // 20
    // Heads of the block's predecessor and successor edge lists; an edge's pred_next and succ_next
    // continue them.
    EDG edg_pred;    // 24
    EDG edg_succ;    // 28
    // First attribute instance attached to the block; further instances follow through each
    // instance's next field.
    EXT ext;         // 32
};
static_assert(sizeof(BBL_STRIPE_BASE) == 36, "BBL_STRIPE_BASE");
static_assert(offsetof(BBL_STRIPE_BASE, rtn) == 4 && offsetof(BBL_STRIPE_BASE, ins_head) == 16 &&
                  offsetof(BBL_STRIPE_BASE, edg_pred) == 24 && offsetof(BBL_STRIPE_BASE, edg_succ) == 28 &&
                  offsetof(BBL_STRIPE_BASE, ext) == 32,
              "BBL_STRIPE_BASE offsets");

// One 8-byte word per block, kept in a separate stripe at the same index as the block's base
// record.
struct BBL_STRIPE_MAP {
    uint64_t map_word;
};
static_assert(sizeof(BBL_STRIPE_MAP) == 8, "BBL_STRIPE_MAP");

// Bit 0 is read by INS_allocated; the original bit has no accessor here.
struct INS_STRIPE_BASE {
    uint32_t flags;             //  0  bit 0 allocated, bit 1 original
    BBL bbl;                    //  4
    INS prev;                   //  8
    INS next;                   // 12
    EXT ext;                    // 16
    // Handle of the relocation attached to the instruction, read through INS_rel; 0 when there is
    // none.
    REL rel;                    // 20
    uint64_t original_address;  // 24
    uint8_t vm32[8];            // 32
};
static_assert(sizeof(INS_STRIPE_BASE) == 40, "INS_STRIPE_BASE");
static_assert(offsetof(INS_STRIPE_BASE, bbl) == 4 && offsetof(INS_STRIPE_BASE, ext) == 16 &&
                  offsetof(INS_STRIPE_BASE, rel) == 20 && offsetof(INS_STRIPE_BASE, original_address) == 24,
              "INS_STRIPE_BASE offsets");

// A 4-byte entry per instruction in the map stripe, indexed by the instruction's handle.
struct INS_STRIPE_MAP {
    uint32_t offset;
};
static_assert(sizeof(INS_STRIPE_MAP) == 4, "INS_STRIPE_MAP");

// Per-instruction branch fields in the sparse stripe, addressed by the same handle as the base
// record.
struct INS_STRIPE_SPARSE {
    BBL branch_bbl;    // 0
    int32_t branch_w;  // 4
    INS branch_ins;    // 8
};
static_assert(sizeof(INS_STRIPE_SPARSE) == 12, "INS_STRIPE_SPARSE");

// Sizes of the instruction layer's two stripes of the ins pool.
const int32_t INS_STRIPE_DECODED_SIZE = 328;
const int32_t INS_STRIPE_ENCODED_SIZE = 24;

// Instances form singly linked chains through next, ending at 0; the chain starts at an object's
// ext field.
struct EXT_STRIPE_BASE {
    EXT next;         //  0
    uint16_t number;  //  4
    uint8_t vm6[2];   //  6
    // Bit 1 is read by EXT_linked and bit 2 by EXT_allocated. The aux field is unsigned, 12 bits
    // wide and read through EXT_aux.
    uint32_t flags;   //  8  bit 1 linked, bit 2 allocated, bits 3..14 aux
    uint8_t vm12[4];  // 12
    // A 16-byte value decoded by VAL_word and VAL_quad; which words matter depends on the
    // instance's value type.
    VAL value;        // 16
};
static_assert(sizeof(EXT_STRIPE_BASE) == 32, "EXT_STRIPE_BASE");
static_assert(offsetof(EXT_STRIPE_BASE, number) == 4 && offsetof(EXT_STRIPE_BASE, flags) == 8 &&
                  offsetof(EXT_STRIPE_BASE, value) == 16,
              "EXT_STRIPE_BASE offsets");

// Bit 0 is the only flag with an accessor here (APP_allocated).
struct APP_STRIPE_BASE {
    uint32_t flags;       //  0  bit 0 allocated
    // Head and tail of the application's image list, linked through each image's prev and next.
    IMG img_head;         //  4
    IMG img_tail;         //  8
    int32_t zero_word_a;  // 12
    int32_t zero_word_b;  // 16
    uint8_t vm20[28];     // 20
};
static_assert(sizeof(APP_STRIPE_BASE) == 48, "APP_STRIPE_BASE");

struct IMG_STRIPE_BASE {
    // Only bit 0 has an accessor here (IMG_allocated); the other flag bits are listed for the
    // layout alone.
    uint32_t flags;                //   0  bit 0 allocated, 2 mapped_in_place, 3 loaded, 12..19 type, 20..27 preset
    IMG prev;                      //   4
    IMG next;                      //   8
    SEC first_sec;                 //  12
    // Head and tail of the image's section list, linked through each section's prev and next.
    SEC sec_head;                  //  16
    SEC sec_tail;                  //  20
    uint8_t vm24[4];               //  24
    // The regular and dynamic symbols are kept in two separate lists, each with its own head and
    // tail.
    SYM regsym_head;               //  28
    SYM regsym_tail;               //  32
    uint8_t vm36[4];               //  36
    SYM dynsym_head;               //  40
    SYM dynsym_tail;               //  44
    uint8_t vm48[8];               //  48
    uint64_t entry_address;        //  56
    uint64_t preset_quads_a[6];    //  64
    uint32_t preset_words_a[6];    // 112
    uint64_t preset_quads_b[2];    // 136
    uint8_t vm152[16];             // 152
    uint32_t preset_words_b[6];    // 168
    uint8_t vm192[8];              // 192
    TEXT_OBJECT* name;             // 200
    uint64_t start_address;        // 208
    uint8_t vm216[8];              // 216
    uint32_t size_mapped;          // 224
    uint8_t vm228[196];            // 228
    uint64_t zero_quad;            // 424
    uint8_t vm432[8];              // 432
    uint64_t load_offset;          // 440
    uint64_t low_address;          // 448
    uint64_t high_address;         // 456
    // Back link to the owning application, so that an image can be unlinked from its list.
    APP app;                       // 464
    uint32_t id;                   // 468
    uint8_t is_main;               // 472
    uint8_t vm473[7];              // 473
};
static_assert(sizeof(IMG_STRIPE_BASE) == 480, "IMG_STRIPE_BASE");
static_assert(offsetof(IMG_STRIPE_BASE, sec_head) == 16 && offsetof(IMG_STRIPE_BASE, regsym_head) == 28 &&
                  offsetof(IMG_STRIPE_BASE, dynsym_head) == 40 && offsetof(IMG_STRIPE_BASE, entry_address) == 56 &&
                  offsetof(IMG_STRIPE_BASE, preset_quads_a) == 64 &&
                  offsetof(IMG_STRIPE_BASE, preset_words_a) == 112 &&
                  offsetof(IMG_STRIPE_BASE, preset_quads_b) == 136 &&
                  offsetof(IMG_STRIPE_BASE, preset_words_b) == 168 && offsetof(IMG_STRIPE_BASE, name) == 200 &&
                  offsetof(IMG_STRIPE_BASE, start_address) == 208 && offsetof(IMG_STRIPE_BASE, size_mapped) == 224 &&
                  offsetof(IMG_STRIPE_BASE, zero_quad) == 424 && offsetof(IMG_STRIPE_BASE, load_offset) == 440 &&
                  offsetof(IMG_STRIPE_BASE, low_address) == 448 && offsetof(IMG_STRIPE_BASE, high_address) == 456 &&
                  offsetof(IMG_STRIPE_BASE, app) == 464 && offsetof(IMG_STRIPE_BASE, id) == 468 &&
                  offsetof(IMG_STRIPE_BASE, is_main) == 472,
              "IMG_STRIPE_BASE offsets");

struct SEC_STRIPE_BASE {
    // Bits read below: 0 allocated, 1 mapped, 2 read-only, 9..12 state, 13..20 type and 21..24
    // segment, all signed fields except the single bits.
    uint32_t flags;      //   0
    SYM sym_head;        //   4
    SYM sym_tail;        //   8
    IMG img;             //  12
    SEC prev;            //  16
    SEC next;            //  20
    // A section heads two lists at once, one of routines and one of data chunks, each with head
    // and tail.
    RTN rtn_head;        //  24
    RTN rtn_tail;        //  28
    CHUNK chunk_head;    //  32
    CHUNK chunk_tail;    //  36
    TEXT_OBJECT* name;   //  40
    uint64_t data;       //  48
    uint8_t vm56[8];     //  56
    uint64_t zero_quad;  //  64
    uint8_t vm72[4];     //  72
    uint32_t align;      //  76
    int32_t index;       //  80
    uint8_t vm84[4];     //  84
    // The in_ and out_ fields come in matching pairs of size, file offset and address.
    uint32_t in_size;    //  88
    uint32_t out_size;   //  92
    uint32_t in_offset;  //  96
    uint32_t out_offset; // 100
    uint64_t in_addr;    // 104
    uint64_t out_addr;   // 112
    uint8_t vm120[8];    // 120
    void* header;        // 128
    uint8_t vm136[8];    // 136
};
static_assert(sizeof(SEC_STRIPE_BASE) == 144, "SEC_STRIPE_BASE");
static_assert(offsetof(SEC_STRIPE_BASE, img) == 12 && offsetof(SEC_STRIPE_BASE, rtn_head) == 24 &&
                  offsetof(SEC_STRIPE_BASE, chunk_head) == 32 && offsetof(SEC_STRIPE_BASE, name) == 40 &&
                  offsetof(SEC_STRIPE_BASE, data) == 48 && offsetof(SEC_STRIPE_BASE, zero_quad) == 64 &&
                  offsetof(SEC_STRIPE_BASE, align) == 76 && offsetof(SEC_STRIPE_BASE, index) == 80 &&
                  offsetof(SEC_STRIPE_BASE, in_size) == 88 && offsetof(SEC_STRIPE_BASE, out_size) == 92 &&
                  offsetof(SEC_STRIPE_BASE, in_offset) == 96 && offsetof(SEC_STRIPE_BASE, out_offset) == 100 &&
                  offsetof(SEC_STRIPE_BASE, in_addr) == 104 && offsetof(SEC_STRIPE_BASE, out_addr) == 112 &&
                  offsetof(SEC_STRIPE_BASE, header) == 128,
              "SEC_STRIPE_BASE offsets");

struct SYM_STRIPE_BASE {
    // Bits read below: 0 allocated, 3 dynamic, 5..8 state (signed) and 9..16 type (signed).
    uint32_t flags;         //  0
    IMG img;                //  4
    SYM prev;               //  8
    SYM next;               // 12
    TEXT_OBJECT* nameptr;   // 16
    int32_t index;          // 24
    uint8_t vm28[4];        // 28
    uint64_t addr;          // 32
    uint64_t preset_quad;   // 40
    // The value occupies bytes 48..63, which is why extra_word starts at 64.
    VAL val;                // 48
    int32_t extra_word;     // 64
    uint8_t vm68[4];        // 68
    uint64_t extra_quad;    // 72
};
static_assert(sizeof(SYM_STRIPE_BASE) == 80, "SYM_STRIPE_BASE");
static_assert(offsetof(SYM_STRIPE_BASE, nameptr) == 16 && offsetof(SYM_STRIPE_BASE, index) == 24 &&
                  offsetof(SYM_STRIPE_BASE, addr) == 32 && offsetof(SYM_STRIPE_BASE, preset_quad) == 40 &&
                  offsetof(SYM_STRIPE_BASE, val) == 48 && offsetof(SYM_STRIPE_BASE, extra_word) == 64 &&
                  offsetof(SYM_STRIPE_BASE, extra_quad) == 72,
              "SYM_STRIPE_BASE offsets");

struct CHUNK_STRIPE_BASE {
    // Only bit 0 is read (CHUNK_allocated).
    uint32_t flags;    //  0  bit 0 allocated
    SEC sec;           //  4
    CHUNK prev;        //  8
    CHUNK next;        // 12
    // Head and tail of the chunk's relocation list; for chunk kinds, each relocation's prev and
    // next link the members.
    REL rel_head;      // 16
    REL rel_tail;      // 20
    // The block read back through CHUNK_bbl; BBL_TypeIsData decides whether a block is a data
    // block.
    BBL bbl;           // 24
    uint8_t vm28[4];   // 28
    void* data;        // 32
    uint8_t vm40[40];  // 40
    EXT ext;           // 80
    uint8_t vm84[4];   // 84
};
static_assert(sizeof(CHUNK_STRIPE_BASE) == 88, "CHUNK_STRIPE_BASE");
static_assert(offsetof(CHUNK_STRIPE_BASE, rel_head) == 16 && offsetof(CHUNK_STRIPE_BASE, bbl) == 24 &&
                  offsetof(CHUNK_STRIPE_BASE, data) == 32 && offsetof(CHUNK_STRIPE_BASE, ext) == 80,
              "CHUNK_STRIPE_BASE offsets");

struct EDG_STRIPE_BASE {
    // Unlike the other records, allocated and linked sit at bits 9 and 10, not bit 0.
    uint32_t flags;   //  0  bit 9 allocated, bit 10 linked
    uint8_t vm4[8];   //  4
    // Next links of the two edge lists headed by a block's edg_succ and edg_pred, so one edge can
    // belong to both lists at once.
    EDG succ_next;    // 12
    EDG pred_next;    // 16
    BBL bbl_src;      // 20
    BBL bbl_dst;      // 24
};
static_assert(sizeof(EDG_STRIPE_BASE) == 28, "EDG_STRIPE_BASE");
static_assert(offsetof(EDG_STRIPE_BASE, succ_next) == 12 && offsetof(EDG_STRIPE_BASE, bbl_dst) == 24,
              "EDG_STRIPE_BASE offsets");

struct REL_STRIPE_BASE {
    // Both fields are 8 bits wide and are read back sign-extended by REL_type and REL_value_type.
    uint32_t flags;    //  0  bit 0 allocated, bits 6..13 type, bits 14..21 value_type
    uint8_t vm4[4];    //  4
    VAL value;         //  8
    // Kept as a plain int32_t because its meaning follows the relocation's type; a reader must
    // settle the kind first (REL_IsChunkType, REL_IsInsType) before treating it as a REL or an
    // INS.
    int32_t prev;      // 24  previous REL (chunk kinds) or the site INS (instruction kinds)
    REL next;          // 28
    CHUNK chunk;       // 32
    uint32_t offset;   // 36
    uint8_t vm40[8];   // 40
};
static_assert(sizeof(REL_STRIPE_BASE) == 48, "REL_STRIPE_BASE");
static_assert(offsetof(REL_STRIPE_BASE, value) == 8 && offsetof(REL_STRIPE_BASE, prev) == 24 &&
                  offsetof(REL_STRIPE_BASE, chunk) == 32 && offsetof(REL_STRIPE_BASE, offset) == 36,
              "REL_STRIPE_BASE offsets");

// ------------------------------------------------------ pools and stripes
// Built at load in one fixed order (core_pools.cpp) and bound to the VM's.

extern LEVEL_BASE::ARRAYBASE BblArrayBase;
// Each stripe is a parallel array over its pool: the same handle indexes every stripe of that
// pool.
extern LEVEL_BASE::ARRAYSTRIPE BblStripeBase;
extern LEVEL_BASE::ARRAYSTRIPE BblStripeMap;
extern LEVEL_BASE::ARRAYBASE RtnArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE RtnStripeBase;
extern LEVEL_BASE::ARRAYBASE InsArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE InsStripeBase;
extern LEVEL_BASE::ARRAYSTRIPE InsStripeMap;
// The ins pool has the most stripes: base, map, sparse and the two raw-byte stripes of the
// instruction layer.
extern LEVEL_BASE::ARRAYSTRIPE InsStripeSparse;
extern LEVEL_BASE::ARRAYSTRIPE InsStripeDecoded;  // the instruction layer's records, 328 bytes
extern LEVEL_BASE::ARRAYSTRIPE InsStripeEncoded;  // the instruction layer's records, 24 bytes
extern LEVEL_BASE::ARRAYBASE ExtArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE ExtStripeBase;
extern LEVEL_BASE::ARRAYBASE AppArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE AppStripeBase;
extern LEVEL_BASE::ARRAYBASE SecArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE SecStripeBase;
extern LEVEL_BASE::ARRAYBASE ImgArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE ImgStripeBase;
extern LEVEL_BASE::ARRAYBASE SymArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE SymStripeBase;
extern LEVEL_BASE::ARRAYBASE EdgArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE EdgStripeBase;
extern LEVEL_BASE::ARRAYBASE ChunkArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE ChunkStripeBase;
extern LEVEL_BASE::ARRAYBASE RelArrayBase;
extern LEVEL_BASE::ARRAYSTRIPE RelStripeBase;

// Casts the stripe's base address to the record type and indexes it. It checks neither the bounds
// nor the allocated bit, and handle 0 still reaches element 0, so callers must pass live handles.
template <typename R>
inline R& StripeRecord(const LEVEL_BASE::ARRAYSTRIPE& s, int32_t index) {
    return static_cast<R*>(s._baseaddr)[index];
}

// A handle is the element index of its kind's stripe. Each accessor returns a reference into
// stripe memory, so writes through it change the shared record directly.
inline RTN_STRIPE_BASE& RtnRec(RTN x) { return StripeRecord<RTN_STRIPE_BASE>(RtnStripeBase, x); }
inline BBL_STRIPE_BASE& BblRec(BBL x) { return StripeRecord<BBL_STRIPE_BASE>(BblStripeBase, x); }
inline INS_STRIPE_BASE& InsRec(INS x) { return StripeRecord<INS_STRIPE_BASE>(InsStripeBase, x); }
inline INS_STRIPE_MAP& InsMapRec(INS x) { return StripeRecord<INS_STRIPE_MAP>(InsStripeMap, x); }
inline INS_STRIPE_SPARSE& InsSparseRec(INS x) { return StripeRecord<INS_STRIPE_SPARSE>(InsStripeSparse, x); }
inline EXT_STRIPE_BASE& ExtRec(EXT x) { return StripeRecord<EXT_STRIPE_BASE>(ExtStripeBase, x); }
inline APP_STRIPE_BASE& AppRec(APP x) { return StripeRecord<APP_STRIPE_BASE>(AppStripeBase, x); }
inline IMG_STRIPE_BASE& ImgRec(IMG x) { return StripeRecord<IMG_STRIPE_BASE>(ImgStripeBase, x); }
inline SEC_STRIPE_BASE& SecRec(SEC x) { return StripeRecord<SEC_STRIPE_BASE>(SecStripeBase, x); }
inline SYM_STRIPE_BASE& SymRec(SYM x) { return StripeRecord<SYM_STRIPE_BASE>(SymStripeBase, x); }
inline CHUNK_STRIPE_BASE& ChunkRec(CHUNK x) { return StripeRecord<CHUNK_STRIPE_BASE>(ChunkStripeBase, x); }
inline EDG_STRIPE_BASE& EdgRec(EDG x) { return StripeRecord<EDG_STRIPE_BASE>(EdgStripeBase, x); }
inline REL_STRIPE_BASE& RelRec(REL x) { return StripeRecord<REL_STRIPE_BASE>(RelStripeBase, x); }

// ------------------------------------------------------- field accessors

inline bool RTN_allocated(RTN r) { return BitGet(RtnRec(r).flags, 0); }
// Bit 2 tells whether the routine's address fields may be trusted as set.
inline bool RTN_address_valid(RTN r) { return BitGet(RtnRec(r).flags, 2); }
inline SEC RTN_sec(RTN r) { return RtnRec(r).sec; }
inline BBL RTN_bbl_head(RTN r) { return RtnRec(r).bbl_head; }
inline BBL RTN_bbl_tail(RTN r) { return RtnRec(r).bbl_tail; }
inline TEXT_OBJECT* RTN_nameptr(RTN r) { return RtnRec(r).nameptr; }
inline TEXT_OBJECT* RTN_fileptr(RTN r) { return RtnRec(r).fileptr; }

inline bool BBL_allocated(BBL b) { return BitGet(BblRec(b).flags, 0); }
// An 8-bit signed field, so types lie in -128..127; the data range 27..32 fits.
inline int32_t BBL_type(BBL b) { return FieldSigned(BblRec(b).flags, 12, 8); }
inline RTN BBL_rtn(BBL b) { return BblRec(b).rtn; }
inline INS BBL_ins_head(BBL b) { return BblRec(b).ins_head; }
inline INS BBL_ins_tail(BBL b) { return BblRec(b).ins_tail; }
inline EDG BBL_edg_pred(BBL b) { return BblRec(b).edg_pred; }
inline EDG BBL_edg_succ(BBL b) { return BblRec(b).edg_succ; }
// A data block stands for a data chunk: its kind lies in 27..32.
inline bool BBL_TypeIsData(int32_t type) { return type >= BBL_TYPE_DATA && type <= BBL_TYPE_DATA_LAST; }

// Bit 0, the same position as the allocated bit of most other kinds.
inline bool INS_allocated(INS i) { return BitGet(InsRec(i).flags, 0); }
inline BBL INS_bbl(INS i) { return InsRec(i).bbl; }
inline REL INS_rel(INS i) { return InsRec(i).rel; }

inline bool EXT_linked(EXT e) { return BitGet(ExtRec(e).flags, 1); }
inline bool EXT_allocated(EXT e) { return BitGet(ExtRec(e).flags, 2); }
// Unsigned 12-bit field at bits 3..14, so the result is 0..4095.
inline uint32_t EXT_aux(EXT e) { return FieldUnsigned(ExtRec(e).flags, 3, 12); }
// Builds the word from four bytes, least significant first, so the result does not depend on host
// byte order or alignment. Bytes 78 56 34 12 (hex) at word 0 give 0x12345678. The VAL values above
// are 16 bytes, so word runs 0..3.
inline int32_t VAL_word(const VAL& v, unsigned word) {
    int32_t w;
    const uint8_t* p = v.bytes + 4 * word;
    w = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    return w;
}
inline uint64_t VAL_quad(const VAL& v) {
    // Word 0 is the low half and word 1 the high half. Going through uint32_t stops the sign of
    // word 0 from spilling into the top: with word 0 = -1 and word 1 = 1 the result is
    // 0x1FFFFFFFF.
    return static_cast<uint32_t>(VAL_word(v, 0)) | static_cast<uint64_t>(static_cast<uint32_t>(VAL_word(v, 1))) << 32;
}
inline void VAL_set_word(VAL& v, unsigned word, int32_t value) {
    uint32_t u = static_cast<uint32_t>(value);
    // Writes the bytes least significant first, the inverse of VAL_word, so a write then a read
    // returns the same value.
    for (unsigned k = 0; k < 4; ++k) v.bytes[4 * word + k] = static_cast<uint8_t>(u >> (8 * k));
}
inline void VAL_set_quad(VAL& v, uint64_t value) {
    // Splits the quad into its low and high 32 bits, the same order VAL_quad reassembles them in.
    VAL_set_word(v, 0, static_cast<int32_t>(static_cast<uint32_t>(value)));
    VAL_set_word(v, 1, static_cast<int32_t>(static_cast<uint32_t>(value >> 32)));
}

// Both kinds keep the allocated bit at 0.
inline bool APP_allocated(APP a) { return BitGet(AppRec(a).flags, 0); }
inline bool IMG_allocated(IMG i) { return BitGet(ImgRec(i).flags, 0); }

inline bool SEC_allocated(SEC s) { return BitGet(SecRec(s).flags, 0); }
inline bool SEC_mapped(SEC s) { return BitGet(SecRec(s).flags, 1); }
inline bool SEC_readonly(SEC s) { return BitGet(SecRec(s).flags, 2); }
// Signed 4-bit fields, so state and segment read back in -8..7, and the type in -128..127.
inline int32_t SEC_state(SEC s) { return FieldSigned(SecRec(s).flags, 9, 4); }
inline int32_t SEC_type(SEC s) { return FieldSigned(SecRec(s).flags, 13, 8); }
inline int32_t SEC_segment(SEC s) { return FieldSigned(SecRec(s).flags, 21, 4); }

inline bool SYM_allocated(SYM s) { return BitGet(SymRec(s).flags, 0); }
inline bool SYM_dynamic(SYM s) { return BitGet(SymRec(s).flags, 3); }
// State is signed over 4 bits (-8..7); type is signed over 8 bits (-128..127).
inline int32_t SYM_state(SYM s) { return FieldSigned(SymRec(s).flags, 5, 4); }
inline int32_t SYM_type(SYM s) { return FieldSigned(SymRec(s).flags, 9, 8); }

inline bool CHUNK_allocated(CHUNK c) { return BitGet(ChunkRec(c).flags, 0); }
// Head of the relocation list, or 0 when the chunk has no relocations.
inline REL CHUNK_rel_head(CHUNK c) { return ChunkRec(c).rel_head; }
inline BBL CHUNK_bbl(CHUNK c) { return ChunkRec(c).bbl; }

// Bits 9 and 10, matching the edge record's own layout rather than the bit 0 used elsewhere.
inline bool EDG_allocated(EDG e) { return BitGet(EdgRec(e).flags, 9); }
inline bool EDG_linked(EDG e) { return BitGet(EdgRec(e).flags, 10); }
inline BBL EDG_bbl_src(EDG e) { return EdgRec(e).bbl_src; }
inline BBL EDG_bbl_dst(EDG e) { return EdgRec(e).bbl_dst; }

inline bool REL_allocated(REL r) { return BitGet(RelRec(r).flags, 0); }
// Type at bits 6..13 and value type at bits 14..21, both read back sign-extended from 8 bits.
inline int32_t REL_type(REL r) { return FieldSigned(RelRec(r).flags, 6, 8); }
inline int32_t REL_value_type(REL r) { return FieldSigned(RelRec(r).flags, 14, 8); }

}  // namespace LEVEL_CORE

#endif
