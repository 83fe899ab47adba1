// The pools, stripes, attributes, knobs and default texts of the object model.
// They are all built here, in one file, because their order of construction is
// fixed: the pool list must run from "rel pool" to "bbl pool", the ins pool's
// first stripe must be the encoded one and the attributes must get the numbers
// 1 to 13 in table order. Constructors of different object files run in an
// order the linker decides, so nothing of this set may move to another file.
#include <cstring>

#include "core.h"
#include "core_pools.h"
#include "core_stats.h"
#include "knob.h"
#include "os_services.h"
#include "stat.h"
#include "util.h"

namespace LEVEL_CORE {

using LEVEL_BASE::ARRAYBASE;
using LEVEL_BASE::ARRAYSTRIPE;

// The table of pools and stripes, in the order of construction.
const POOL_SPEC PoolSpecs[] = {
    {"bbl pool", 1048576, 65536},  {"rtn pool", 65536, 8192},  {"ins pool", 1048576, 65536},
    {"ext pool", 1048576, 32768},  {"app pool", 1024, 1024},    {"sec pool", 1024, 1024},
    {"img pool", 1024, 1024},      {"sym pool", 131072, 8192},  {"edg pool", 2097152, 65536},
    {"chunk pool", 131072, 8192},  {"rel pool", 1048576, 32768},
};
// Each row gives a stripe's name, family, element size in bytes and the index of its pool in
// PoolSpecs. For example, "ins stripe map" adds 4 bytes per element to pool 2, the ins pool.
// MasterSetCreate uses that index. The globals below pass their pool directly, so both must name
// the same pool.
const STRIPE_SPEC StripeSpecs[] = {
    {"bbl stripe base", "core", 36, 0},
    {"bbl stripe map ", "map", 8, 0},
    {"rtn stripe base", "core", 104, 1},
    {"ins stripe base", "core", 40, 2},
    {"ins stripe map", "map", 4, 2},
    {"ins stripe sparse", "zovcore", 12, 2},
    {"ins stripe vuq za32 decoded", "core", INS_STRIPE_DECODED_SIZE, 2},
    {"ins stripe vuq za32 encoded", "core", INS_STRIPE_ENCODED_SIZE, 2},
    {"ext stripe base", "core", 32, 3},
    {"app stripe base", "core", 48, 4},
    {"sec stripe base", "core", 144, 5},
    {"img stripe base", "core", 480, 6},
    {"sym stripe base", "core", 80, 7},
    {"edg stripe base", "core", 28, 8},
    {"chunk stripe base", "core", 88, 9},
    {"rel stripe base", "core", 48, 10},
};
// MasterSetCreate iterates over these counts. The static_asserts pin them, so adding a row also
// means updating the assert.
const size_t PoolSpecCount = sizeof(PoolSpecs) / sizeof(PoolSpecs[0]);
const size_t StripeSpecCount = sizeof(StripeSpecs) / sizeof(StripeSpecs[0]);
static_assert(sizeof(PoolSpecs) / sizeof(PoolSpecs[0]) == 11, "eleven pools");
static_assert(sizeof(StripeSpecs) / sizeof(StripeSpecs[0]) == 16, "sixteen stripes");

// Row i becomes attribute number i+1 in MasterSetCreate. The columns are name, family,
// description, abbreviation, mode, value type and crosslink flag. The crosslinked kinds are the
// ones BBL_FreeContents and BBL_Free treat specially.
const ATTRIBUTE_SPEC AttributeSpecs[] = {
    {"entry_point", "cfg", "is image entry poiny", "entry", 1, VAL_TYPE_NONE, false},
    {"bbl_chunk", "bbl", "chunk crosslinked with a type data bbl", "chunk", 1, VAL_TYPE_CHUNK, true},
    {"ins_delete", "inst", "Delete instruction", "ins_delete", 1, VAL_TYPE_NONE, false},
    {"bbl_regsym", "sym", "", "reg", 2, VAL_TYPE_SYM, true},
    {"bbl_dynsym", "sym", "", "dyn", 2, VAL_TYPE_SYM, true},
    {"chunk_regsym", "sym", "", "reg", 2, VAL_TYPE_SYM, true},
    {"chunk_dynsym", "sym", "", "dyn", 2, VAL_TYPE_SYM, true},
    {"comment", "core", "comment", "comment:", 1, VAL_TYPE_STRING, false},
    {"bbl_rel", "rel", "", "rel", 2, VAL_TYPE_REL, true},
    {"ins_rel", "rel", "", "rel", 2, VAL_TYPE_REL, true},
    {"chunk_rel", "rel", "", "rel", 2, VAL_TYPE_REL, true},
    {"gotchunk", "got", "got links to chunk", "got", 1, VAL_TYPE_GOT, true},
    {"gotbbl", "got", "got links to bbl", "got", 1, VAL_TYPE_GOT, true},
};
const size_t AttributeSpecCount = sizeof(AttributeSpecs) / sizeof(AttributeSpecs[0]);
static_assert(sizeof(AttributeSpecs) / sizeof(AttributeSpecs[0]) == 13, "thirteen attributes");

// The registry is constant-initialised, before any attribute registers.
ATTRIBUTE* ATTRIBUTE::_registry[ATTRIBUTE::MAX_ATTRIBUTES] = {};
// Numbering starts at 1, so number 0 is never given out. This matches the private tables in
// MasterSetCreate, whose entry 0 stays null.
uint32_t ATTRIBUTE::_count = 1;

// Each global is built from row i of the tables above. Attribute objects always get false as their
// last constructor argument.
#define ZOV_POOL(var, i) ARRAYBASE var(PoolSpecs[i].name, PoolSpecs[i].total, PoolSpecs[i].increment)
#define ZOV_STRIPE(var, i, pool) \
    ARRAYSTRIPE var(StripeSpecs[i].name, StripeSpecs[i].family, StripeSpecs[i].element_size, &pool)
#define ZOV_ATTRIBUTE(var, i)                                                                               \
    ATTRIBUTE var(AttributeSpecs[i].name, AttributeSpecs[i].family, AttributeSpecs[i].description,          \
                  AttributeSpecs[i].abbrev, AttributeSpecs[i].mode, AttributeSpecs[i].type,                 \
                  AttributeSpecs[i].crosslink, false)

// 1. basic blocks
ZOV_POOL(BblArrayBase, 0);
// Stripes take the address of their pool variable, so each pool is defined before its stripes.
ZOV_STRIPE(BblStripeBase, 0, BblArrayBase);
ZOV_STRIPE(BblStripeMap, 1, BblArrayBase);
// Attributes are numbered in the order of their construction, which across this file follows table
// order, 0 to 12.
ZOV_ATTRIBUTE(ATTR_entry_point, 0);
ZOV_ATTRIBUTE(ATTR_bbl_chunk, 1);

// 2. routines
ZOV_POOL(RtnArrayBase, 1);
ZOV_STRIPE(RtnStripeBase, 2, RtnArrayBase);
const TEXT_OBJECT RtnDefaultName("*noname*");
const TEXT_OBJECT RtnDefaultFile("*nofile*");

// 3. instructions, the replay map, the instruction layer's two stripes
ZOV_POOL(InsArrayBase, 2);
ZOV_STRIPE(InsStripeBase, 3, InsArrayBase);
ZOV_STRIPE(InsStripeMap, 4, InsArrayBase);
ZOV_STRIPE(InsStripeSparse, 5, InsArrayBase);
// The replay map is constructed between the sparse and decoded instruction stripes.
RTN_REPLAY_MAP rtnAddressReplayMap;
ZOV_STRIPE(InsStripeDecoded, 6, InsArrayBase);
ZOV_STRIPE(InsStripeEncoded, 7, InsArrayBase);

// 4. attribute instances
ZOV_POOL(ExtArrayBase, 3);
ZOV_STRIPE(ExtStripeBase, 8, ExtArrayBase);
ZOV_ATTRIBUTE(ATTR_ins_delete, 2);

// 5. the big arrays' own globals
namespace {
// Sets the arrays' allocation granularity from the operating system's. Because it sits here, the
// bbl, rtn, ins and ext pools and their stripes are constructed before it runs, and the remaining
// pools after.
struct ALLOCATION_GRANULARITY {
    ALLOCATION_GRANULARITY() {
        LEVEL_BASE::SetArrayAllocationGranularity(static_cast<uint32_t>(LEVEL_BASE::GetAllocationGranularity()));
    }
} AllocationGranularity;
}  // namespace
// Stripe bytes are shown normalised against StatRawMmap. The two counters count array allocations
// and frees, and all three are updated only through the CORE_STATS functions below.
LEVEL_BASE::STAT_NORM StatStripe("mem", "bytes", "stripe", "", &LEVEL_BASE::StatRawMmap);
LEVEL_BASE::STAT_COUNTER StatArrayAlloc("zov", "array_base", "alloc", "");
LEVEL_BASE::STAT_COUNTER StatArrayFree("zov", "array_base", "free", "");
// The four limits default to 16384 each and can be set once.
LEVEL_BASE::KNOB<unsigned int> KnobMaxIns(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:debug", "max_ins", "16384",
                                          "Maximum number of INS allowed");
LEVEL_BASE::KNOB<unsigned int> KnobMaxRtn(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:debug", "max_rtn", "16384",
                                          "Maximum number of RTN allowed");
LEVEL_BASE::KNOB<unsigned int> KnobMaxSym(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:debug", "max_sym", "16384",
                                          "Maximum number of SYM allowed");
LEVEL_BASE::KNOB<unsigned int> KnobMaxSec(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:debug", "max_sec", "16384",
                                          "Maximum number of SEC allowed");
LEVEL_BASE::KNOB<bool> KnobRecycle(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:debug", "recycle", "1",
                                   "Reuse freed stripe elements");
LEVEL_BASE::KNOB<bool> KnobRecycleRtn(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:debug", "recycle_rtn", "1",
                                      "Reuse freed rtn");

// 6. application, sections, images, symbols, edges
ZOV_POOL(AppArrayBase, 4);
ZOV_STRIPE(AppStripeBase, 9, AppArrayBase);
ZOV_POOL(SecArrayBase, 5);
ZOV_STRIPE(SecStripeBase, 10, SecArrayBase);
ZOV_POOL(ImgArrayBase, 6);
ZOV_STRIPE(ImgStripeBase, 11, ImgArrayBase);
ZOV_POOL(SymArrayBase, 7);
ZOV_STRIPE(SymStripeBase, 12, SymArrayBase);
ZOV_ATTRIBUTE(ATTR_bbl_regsym, 3);
ZOV_ATTRIBUTE(ATTR_bbl_dynsym, 4);
ZOV_ATTRIBUTE(ATTR_chunk_regsym, 5);
ZOV_ATTRIBUTE(ATTR_chunk_dynsym, 6);
ZOV_POOL(EdgArrayBase, 8);
ZOV_STRIPE(EdgStripeBase, 13, EdgArrayBase);

// 7. comments, chunks, relocations, the register-allocation knobs, got links
LEVEL_BASE::KNOB<bool> KnobComment(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported", "comment", "0",
                                   "Attach comments to data structures");
ZOV_ATTRIBUTE(ATTR_comment, 7);
ZOV_POOL(ChunkArrayBase, 9);
ZOV_STRIPE(ChunkStripeBase, 14, ChunkArrayBase);
ZOV_POOL(RelArrayBase, 10);
ZOV_STRIPE(RelStripeBase, 15, RelArrayBase);
ZOV_ATTRIBUTE(ATTR_bbl_rel, 8);
ZOV_ATTRIBUTE(ATTR_ins_rel, 9);
ZOV_ATTRIBUTE(ATTR_chunk_rel, 10);
LEVEL_BASE::KNOB<bool> KnobUseSahf(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:regalloc", "use_sahf", "1",
                                   "use sahf lahf to save restore eflags");
LEVEL_BASE::KNOB<bool> KnobFlagsSplit(LEVEL_BASE::KNOB_MODE_WRITEONCE, "supported:regalloc", "flags_split", "1",
                                      "split eflags representation");
ZOV_ATTRIBUTE(ATTR_gotchunk, 11);
ZOV_ATTRIBUTE(ATTR_gotbbl, 12);

}  // namespace LEVEL_CORE

// These hooks add to the stat values directly. The LEVEL_BASE readers below return the same
// values.
void CORE_STATS::ArrayStripe(int64_t delta) { LEVEL_CORE::StatStripe._value = LEVEL_CORE::StatStripe._value + delta; }
void CORE_STATS::ArrayAlloc() { LEVEL_CORE::StatArrayAlloc._value = LEVEL_CORE::StatArrayAlloc._value + 1; }
void CORE_STATS::ArrayFree() { LEVEL_CORE::StatArrayFree._value = LEVEL_CORE::StatArrayFree._value + 1; }
int64_t LEVEL_BASE::ArrayStripeBytes() { return LEVEL_CORE::StatStripe._value; }
uint64_t LEVEL_BASE::ArrayAllocCount() { return LEVEL_CORE::StatArrayAlloc._value; }
uint64_t LEVEL_BASE::ArrayFreeCount() { return LEVEL_CORE::StatArrayFree._value; }

namespace LEVEL_CORE {

// ------------------------------------------------------------ master set

MASTER_SET MasterSetCreate(int32_t total) {
    // Builds a private copy of the pools, stripes and attributes that is separate from the
    // globals: the pools are unlisted and the attributes unregistered. With a total above 0, every
    // pool gets that total as both size and increment, so a total of 4096 gives each pool 4096 and
    // 4096. With 0 or a negative total, the table sizes are used.
    ARRAYBASE* pools[sizeof(PoolSpecs) / sizeof(PoolSpecs[0])];
    ARRAYBASE* list = nullptr;
    for (size_t i = 0; i < PoolSpecCount; ++i) {
        pools[i] = total > 0 ? new ARRAYBASE(ARRAYBASE::UNLISTED(), PoolSpecs[i].name, total, total)
                             : new ARRAYBASE(ARRAYBASE::UNLISTED(), PoolSpecs[i].name, PoolSpecs[i].total,
                                             PoolSpecs[i].increment);
        pools[i]->_recycle = true;
        // Each pool is pushed onto the front of the list, so the list runs from the last spec to
        // the first, with "rel pool" first and "bbl pool" last.
        pools[i]->_next = list;
        list = pools[i];
    }
    for (size_t i = 0; i < StripeSpecCount; ++i) {
        const STRIPE_SPEC& s = StripeSpecs[i];
        // The stripe is not kept here. MasterSetDestroy finds it again through its pool's _stripes
        // list.
        ARRAYSTRIPE* stripe = new ARRAYSTRIPE(s.name, s.family, s.element_size, pools[s.pool]);
        stripe->Activate();
    }
    // The table is value-initialised to null pointers. Entries 1 to 13 are filled, and entry 0 and
    // the unused entries stay null.
    ATTRIBUTE** table = new ATTRIBUTE*[ATTRIBUTE::MAX_ATTRIBUTES]();
    for (size_t i = 0; i < AttributeSpecCount; ++i) {
        const ATTRIBUTE_SPEC& a = AttributeSpecs[i];
        table[i + 1] = new ATTRIBUTE(ATTRIBUTE::UNREGISTERED(), static_cast<uint32_t>(i + 1), a.name, a.family,
                                     a.description, a.abbrev, a.mode, a.type, a.crosslink, false);
    }
    MASTER_SET set;
    set.pools = list;
    set.attributes = table;
    return set;
}

// For each pool, frees the memory of its active stripes, deletes the stripes, detaches any mirror
// and deletes the pool, and then deletes the attribute table. Deleting a null attribute entry does
// nothing. Both fields are nulled afterwards, so a second call finds nothing to free.
void MasterSetDestroy(MASTER_SET& set) {
    for (ARRAYBASE* p = set.pools; p;) {
        for (ARRAYSTRIPE* s = p->_stripes; s;) {
            if (s->_active) LEVEL_BASE::StripeMemoryFree()(s->_baseaddr, static_cast<uint32_t>(s->_region_size));
            ARRAYSTRIPE* next = s->_next;
            delete s;
            s = next;
        }
        // A mirrored pool's counterpart has its back pointer cleared so that it no longer refers
        // to the pool about to be deleted.
        if (p->_mirror) p->_mirror->_master = nullptr;
        ARRAYBASE* next = p->_next;
        delete p;
        p = next;
    }
    if (set.attributes) {
        for (uint32_t i = 0; i < ATTRIBUTE::MAX_ATTRIBUTES; ++i) delete set.attributes[i];
        delete[] set.attributes;
    }
    set.pools = nullptr;
    set.attributes = nullptr;
}

}  // namespace LEVEL_CORE
