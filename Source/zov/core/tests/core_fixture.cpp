/*
 * Binds the library's statically registered pools, stripes and attributes to a freshly built VM
 * master set, and restores them when a test ends. Bind saves the attribute registry and numbers
 * before mirroring, since Mirror renumbers attributes; TearDown puts them back. The helpers below
 * build ext, edge, chunk and relocation records straight in the pools. They link each record into
 * the lists its owners keep, so tests can walk those lists as the library does.
 */
#include "core_fixture.h"

#include <cstdlib>

using namespace LEVEL_CORE;

namespace CORE_TEST {

// Calls TearDown first if already bound, so a second Bind never mirrors over an existing binding.
// The check switches are reset and old messages are discarded. Pools are mirrored before
// attributes.
void BoundCore::Bind(const VM_MASTER::OPTIONS& options) {
    if (bound_) TearDown();
    SetAssertEnabled(true);
    SetWarningEnabled(true);
    SetInfoEnabled(false);
    TakeMessages();
    for (uint32_t i = 0; i < ATTRIBUTE::MAX_ATTRIBUTES; ++i) {
        saved_registry_[i] = ATTRIBUTE::_registry[i];
        saved_numbers_[i] = ATTRIBUTE::_registry[i] ? ATTRIBUTE::_registry[i]->_number : 0;
    }
    saved_count_ = ATTRIBUTE::_count;
    vm_.reset(new VM_MASTER::SET(options));
    LEVEL_BASE::ARRAYBASE::MirrorFromMaster(static_cast<LEVEL_BASE::ARRAYBASE*>(vm_->pools()));
    ATTRIBUTE::Mirror(reinterpret_cast<ATTRIBUTE**>(vm_->attributes()));
    bound_ = true;
}

// Pools are detached and stripe bases nulled before vm_.reset frees the VM's memory, so no client
// pointer still points into it. The registry and each attribute's number are restored from what
// Bind saved. Calling TearDown while unbound does nothing.
void BoundCore::TearDown() {
    if (!bound_) return;
    for (LEVEL_BASE::ARRAYBASE* p = LEVEL_BASE::ARRAYBASE::_list; p; p = p->_next) {
        p->_master = nullptr;
        for (LEVEL_BASE::ARRAYSTRIPE* s = p->_stripes; s; s = s->_next) s->_baseaddr = nullptr;
    }
    for (uint32_t i = 0; i < ATTRIBUTE::MAX_ATTRIBUTES; ++i) {
        ATTRIBUTE::_registry[i] = saved_registry_[i];
        if (saved_registry_[i]) saved_registry_[i]->_number = saved_numbers_[i];
    }
    ATTRIBUTE::_count = saved_count_;
    vm_.reset();
    bound_ = false;
}

namespace {

// Pushes the new ext onto the front of the list whose head is passed by reference, so the newest
// ext is found first. The attribute number is truncated to 16 bits, and flag bits 1 and 2 are set.
EXT NewExt(const ATTRIBUTE& attr, int32_t& head) {
    EXT e = ExtArrayBase.New();
    ExtArrayBase.Clear(e, 0);
    EXT_STRIPE_BASE& r = ExtRec(e);
    r.number = static_cast<uint16_t>(attr._number);
    r.flags = (1u << 1) | (1u << 2);
    r.next = head;
    head = e;
    return e;
}

}  // namespace

EXT MakeExt(const ATTRIBUTE& attr, int32_t word0, int32_t& head) {
    EXT e = NewExt(attr, head);
    VAL_set_word(ExtRec(e).value, 0, word0);
    return e;
}

// Stores two words, word 0 and word 1, where MakeExt stores only word 0.
EXT MakeExtInsBbl(const ATTRIBUTE& attr, int32_t word0, int32_t word1, int32_t& head) {
    EXT e = NewExt(attr, head);
    VAL_set_word(ExtRec(e).value, 0, word0);
    VAL_set_word(ExtRec(e).value, 1, word1);
    return e;
}

// Prepends the edge to the source's successor list and the destination's predecessor list, with
// flag bits 9 and 10 set.
EDG MakeEdge(BBL src, BBL dst) {
    EDG e = EdgArrayBase.New();
    EdgArrayBase.Clear(e, 0);
    EDG_STRIPE_BASE& r = EdgRec(e);
    r.flags = (1u << 9) | (1u << 10);
    r.bbl_src = src;
    r.bbl_dst = dst;
    r.succ_next = BblRec(src).edg_succ;
    BblRec(src).edg_succ = e;
    r.pred_next = BblRec(dst).edg_pred;
    BblRec(dst).edg_pred = e;
    return e;
}

// Appends the chunk at the tail of the section's chunk list. Any data buffer comes from malloc, is
// not initialized, and is not freed here. When a block is given, the chunk records it, and the
// block gets a bbl_chunk ext whose word 0 is the chunk.
CHUNK MakeChunk(SEC sec, BBL data_bbl, size_t data_bytes) {
    CHUNK c = ChunkArrayBase.New();
    ChunkArrayBase.Clear(c, 0);
    CHUNK_STRIPE_BASE& r = ChunkRec(c);
    r.flags = 1;
    r.data = data_bytes ? std::malloc(data_bytes) : nullptr;
    // append to the section's chunk list
    SEC_STRIPE_BASE& s = SecRec(sec);
    r.sec = sec;
    r.prev = s.chunk_tail;
    r.next = 0;
    if (s.chunk_tail > 0)
        ChunkRec(s.chunk_tail).next = c;
    else
        s.chunk_head = c;
    s.chunk_tail = c;
    if (data_bbl > 0) {
        r.bbl = data_bbl;
        MakeExt(ATTR_bbl_chunk, c, BblRec(data_bbl).ext);
    }
    return c;
}

namespace {

// Adds the back-reference ext on the relocation's target for INS, BBL, CHUNK and CHUNKOFF values;
// any other value type gets none.
void CrossLink(REL rel, VAL_TYPE vt, int32_t value) {
    switch (vt) {
        case VAL_TYPE_INS: MakeExt(ATTR_ins_rel, rel, InsRec(value).ext); break;
        case VAL_TYPE_BBL: MakeExt(ATTR_bbl_rel, rel, BblRec(value).ext); break;
        case VAL_TYPE_CHUNK:
        case VAL_TYPE_CHUNKOFF: MakeExt(ATTR_chunk_rel, rel, ChunkRec(value).ext); break;
        default: break;
    }
}

// Stores the relocation type in the 8-bit field at bit 6 and the value type in the one at bit 14.
// Word 0 holds the value and word 1 its offset.
REL NewRel(int32_t type, VAL_TYPE vt, int32_t value, int32_t value_offset) {
    REL rel = RelArrayBase.New();
    RelArrayBase.Clear(rel, 0);
    REL_STRIPE_BASE& r = RelRec(rel);
    r.flags = 1;
    FieldSet(r.flags, 6, 8, static_cast<uint32_t>(type));
    FieldSet(r.flags, 14, 8, static_cast<uint32_t>(vt));
    VAL_set_word(r.value, 0, value);
    VAL_set_word(r.value, 1, value_offset);
    return rel;
}

}  // namespace

// Always uses REL_TYPE_ABS64 and appends the relocation at the tail of the site chunk's list.
REL MakeChunkRel(CHUNK site, uint32_t offset, VAL_TYPE vt, int32_t value, int32_t value_offset) {
    REL rel = NewRel(REL_TYPE_ABS64, vt, value, value_offset);
    REL_STRIPE_BASE& r = RelRec(rel);
    CHUNK_STRIPE_BASE& c = ChunkRec(site);
    r.chunk = site;
    r.offset = offset;
    r.prev = c.rel_tail;
    r.next = 0;
    if (c.rel_tail > 0)
        RelRec(c.rel_tail).next = rel;
    else
        c.rel_head = rel;
    c.rel_tail = rel;
    CrossLink(rel, vt, value);
    return rel;
}

// The relocation's prev holds the instruction. The instruction's rel field is overwritten, so
// through this helper it keeps only its latest relocation.
REL MakeInsRel(INS site, int32_t type, VAL_TYPE vt, int32_t value) {
    REL rel = NewRel(type, vt, value, 0);
    RelRec(rel).prev = site;
    InsRec(site).rel = rel;
    CrossLink(rel, vt, value);
    return rel;
}

// The block type is the 8-bit field at bit 12.
void SetBblType(BBL bbl, int32_t type) { FieldSet(BblRec(bbl).flags, 12, 8, static_cast<uint32_t>(type)); }

// Counts ext records along next links until a non-positive link; an empty head gives 0.
int ListLength(int32_t ext_head) {
    int n = 0;
    for (EXT e = ext_head; e > 0; e = ExtRec(e).next) ++n;
    return n;
}

}  // namespace CORE_TEST
