/*
 * Pools hand out indices from a bump counter, reuse freed ones through a free list when _recycle
 * is set, and double their total when the counter reaches _index_max. Doubling reallocates each
 * active stripe and copies its bytes over. A mirror pool forwards New, Free and Clear to its
 * master and holds copies of the master's stripe base addresses. Stripe regions come from a
 * replaceable allocate/free pair, which defaults to the VM memory functions; StripeHeapAllocate is
 * a calloc-based replacement.
 */
#include "bigarray.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core_check.h"
#include "core_stats.h"
#include "core_text.h"
#include "os_services.h"

namespace LEVEL_BASE {

// Listed pools are pushed at the front, so the list runs in reverse order of construction.
ARRAYBASE* ARRAYBASE::_list = nullptr;

namespace {

const uintptr_t kMapFailed = ~static_cast<uintptr_t>(0);

STRIPE_MEMORY_ALLOCATE g_allocate = VmAllocateMemory;
STRIPE_MEMORY_FREE g_free = VmFreeMemory;
// FindRegionSize rounds with the mask ~(g - 1), so the granularity must be a power of two.
uint32_t g_granularity = 65536;

}  // namespace

void* StripeHeapAllocate(void* address, uint64_t size, int protection, int flags, int file, int offset) {
    (void)protection;
    (void)file;
    (void)offset;
    // Refuses a requested address and any call without flag bit 0x20; Activate passes 0x22, which
    // contains it.
    if (address != nullptr || !(flags & 0x20)) return reinterpret_cast<void*>(kMapFailed);
    // A size of 0 is raised to 1 so that calloc's result is never taken for failure.
    void* p = std::calloc(1, size ? static_cast<size_t>(size) : 1);
    return p ? p : reinterpret_cast<void*>(kMapFailed);
}

int StripeHeapFree(void* address, uint64_t size) {
    (void)size;
    std::free(address);
    return 0;
}

void SetStripeMemoryService(STRIPE_MEMORY_ALLOCATE allocate, STRIPE_MEMORY_FREE release) {
    // Passing null restores a default, so the service is never left null.
    g_allocate = allocate ? allocate : VmAllocateMemory;
    g_free = release ? release : VmFreeMemory;
}
STRIPE_MEMORY_ALLOCATE StripeMemoryAllocate() { return g_allocate; }
STRIPE_MEMORY_FREE StripeMemoryFree() { return g_free; }

uint32_t ArrayAllocationGranularity() { return g_granularity; }
void SetArrayAllocationGranularity(uint32_t granularity) { g_granularity = granularity; }

// ---------------------------------------------------------------- ARRAYBASE

ARRAYBASE::ARRAYBASE(const char* name, int32_t total, int32_t increment) : _name(name) {
    Init(name, total, increment);
    _next = _list;
    _list = this;
}

ARRAYBASE::ARRAYBASE(UNLISTED, const char* name, int32_t total, int32_t increment) : _name(name) {
    Init(name, total, increment);
    _next = nullptr;
}

void ARRAYBASE::Init(const char* name, int32_t total, int32_t increment) {
    (void)name;
    _total = total;
    _increment = increment;
    _recycle = false;
    std::memset(_pad49, 0, sizeof(_pad49));
    _stripes = nullptr;
    _index_max = total;
    // Index 0 is never handed out, because _free_head == 0 marks an empty free list.
    _index_curr = 1;
    _zero_word = 0;
    _marker = 666;
    _free_head = 0;
    std::memset(_pad92, 0, sizeof(_pad92));
    _master = nullptr;
    _mirror = nullptr;
}

// The order is master first, then free list, then bump, then Grow. Example: with total 4, the bump
// gives 1, 2, 3, and the fourth New doubles to 8 and returns 4.
int32_t ARRAYBASE::New() {
    CORE_STATS::ArrayAlloc();
    if (_master) return _master->New();
    if (_free_head != 0) {
        int32_t index = _free_head;
        // The next free index lives in the first 4 bytes of the element in the head stripe, which
        // is the stripe constructed last.
        _free_head = *static_cast<int32_t*>(_stripes->Element(index));
        return index;
    }
    if (_index_curr < _index_max) return _index_curr++;
    Grow();
    // Doubling can fail to make room: total 0 stays 0, and 0x40000000 doubled is 0x80000000, which
    // is negative as int32. Both cases end in the fatal error.
    ZOV_CHECK(_index_curr < _index_max);
    if (!(_index_curr < _index_max)) {
        // An index past the end of the regions would corrupt memory.
        LEVEL_CORE::CHECKS::FatalError("pool " + _name.Str() + " cannot grow beyond " +
                                           StringFromInt64(_total, 0, ' ') + " elements\n",
                                       1);
    }
    return _index_curr++;
}

void ARRAYBASE::Grow() {
    // Doubling is done in uint32 so that the product wraps instead of overflowing a signed int.
    SetTotal(static_cast<int32_t>(static_cast<uint32_t>(_total) * 2u));
    for (ARRAYSTRIPE* s = _stripes; s; s = s->_next) {
        if (!s->_active) continue;
        void* old_base = s->_baseaddr;
        int32_t old_size = s->_region_size;
        // Clearing the base and the active flag lets Activate's checks pass and requests no fixed
        // address.
        s->_baseaddr = nullptr;
        s->_active = false;
        s->Activate();
        // Never copy past the end of the new region.
        int32_t copy = old_size < s->_region_size ? old_size : s->_region_size;
        // Example: element 12, total and increment 1000: the first region is 12000 rounded up to
        // 65536, and after doubling it is 24000 unrounded, so only 24000 bytes are copied.
        if (copy > 0) std::memcpy(s->_baseaddr, old_base, static_cast<size_t>(copy));
        g_free(old_base, static_cast<uint32_t>(old_size));
        CORE_STATS::ArrayStripe(-static_cast<int64_t>(old_size));
    }
    // The mirror's stripes hold copies of the old bases and must be pointed at the new regions.
    if (_mirror) _mirror->CopyStripeBases(this);
}

void ARRAYBASE::Free(int32_t index) {
    CORE_STATS::ArrayFree();
    if (_master) {
        _master->Free(index);
        return;
    }
    // Freed indices are pushed at the front, so freeing 5 then 9 makes the next New return 9, then
    // 5. Without _recycle a freed index is never reused.
    if (_recycle) {
        *static_cast<int32_t*>(_stripes->Element(index)) = _free_head;
        _free_head = index;
    }
}

void ARRAYBASE::Clear(int32_t index, uint8_t value) {
    // The stripes of a mirror are bound to the master's storage but never
    // active: the element is cleared where it lives, in the master's stripes.
    if (_master) {
        _master->Clear(index, value);
        return;
    }
    // Inactive stripes have no region and are skipped.
    for (ARRAYSTRIPE* s = _stripes; s; s = s->_next) {
        if (!s->_active) continue;
        std::memset(s->Element(index), value, static_cast<size_t>(s->_element_size));
    }
}

void ARRAYBASE::SetTotal(int32_t total) {
    ZOV_CHECK(!_master);
    _total = total;
    _index_max = total;
    // Lowering the increment keeps FindRegionSize's requirement total >= increment.
    if (total < _increment) _increment = total;
}

void ARRAYBASE::CopyStripeBases(ARRAYBASE* master) {
    for (ARRAYSTRIPE* ms = master->_stripes; ms; ms = ms->_next) {
        for (ARRAYSTRIPE* s = _stripes; s; s = s->_next) {
            // Stripes match on family and name together; a client stripe with no match keeps its
            // base.
            if (s->_family == ms->_family && s->_name == ms->_name) {
                s->_baseaddr = ms->_baseaddr;
                break;
            }
        }
    }
}

namespace {

bool HasMasterStripe(const ARRAYSTRIPE* s, const ARRAYBASE* master) {
    for (const ARRAYSTRIPE* ms = master->_stripes; ms; ms = ms->_next)
        if (s->_family == ms->_family && s->_name == ms->_name) return true;
    return false;
}

}  // namespace

void ARRAYBASE::MirrorFromMaster(ARRAYBASE* master_list) {
    if (LEVEL_CORE::CHECKS::InfoEnabled()) {
        LEVEL_CORE::CHECKS::Info("mirroring from master " +
                                 HexStringFromUint64NoPad(reinterpret_cast<uintptr_t>(master_list)) + "\n");
    }
    for (ARRAYBASE* m = master_list; m; m = m->_next) {
        for (ARRAYBASE* c = _list; c; c = c->_next) {
            // Each master binds only the first client pool of its name, and records that pool as
            // its _mirror.
            if (c->_name == m->_name) {
                c->_master = m;
                m->_mirror = c;
                c->CopyStripeBases(m);
                break;
            }
        }
    }
    // Every pool and stripe of the client needs its master: one left unbound
    // has no storage, so it is reported now rather than at its first use.
    for (ARRAYBASE* c = _list; c; c = c->_next) {
        ZOV_CHECK_MSG(c->_master != nullptr, "no master pool for " + c->_name.Str() + "\n");
        // The skip keeps the stripe walk off a null master if the check lets execution go on.
        if (!c->_master) continue;
        for (ARRAYSTRIPE* s = c->_stripes; s; s = s->_next) {
            ZOV_CHECK_MSG(HasMasterStripe(s, c->_master),
                          "no master stripe for " + s->_name.Str() + " of family " + s->_family.Str() + "\n");
        }
    }
}

// -------------------------------------------------------------- ARRAYSTRIPE

ARRAYSTRIPE::ARRAYSTRIPE(const char* name, const char* family, int32_t element_size, ARRAYBASE* owner)
    : _element_size(element_size), _owner(owner), _name(name), _family(family) {
    std::memset(_pad4, 0, sizeof(_pad4));
    std::memset(_pad100, 0, sizeof(_pad100));
    std::memset(_pad113, 0, sizeof(_pad113));
    _baseaddr = nullptr;
    // The stripe joins the owner's list at the front and has no storage until Activate.
    _next = owner->_stripes;
    owner->_stripes = this;
    _active = false;
    _region_size = 0;
}

int32_t ARRAYSTRIPE::FindRegionSize(int32_t element_size, int32_t total, int32_t increment) {
    ZOV_CHECK(total >= increment);
    int32_t region_size = static_cast<int32_t>(static_cast<uint32_t>(element_size) * static_cast<uint32_t>(total));
    // The 32-bit product is compared with the 64-bit one: element 64 times total 0x2000000 is
    // 2^31, which wraps negative and fails the check.
    if (element_size != 0 && static_cast<int64_t>(element_size) * total != region_size) {
        ZOV_CHECK_TEXT(false, "(region_size / element_size) == total");
    }
    if (total == increment) {
        uint32_t g = g_granularity;
        // Example: (12000 + 65535) & ~65535 = 65536. Rounding applies only while total equals
        // increment.
        region_size = static_cast<int32_t>((static_cast<uint32_t>(region_size) + g - 1) & ~(g - 1));
    }
    return region_size;
}

void ARRAYSTRIPE::Activate() {
    ZOV_CHECK_MSG(!_active, "stripe " + _name.Str() + " is already active\n");
    _region_size = FindRegionSize(_element_size, _owner->_total, _owner->_increment);
    void* ad = g_allocate(_baseaddr, static_cast<uint32_t>(_region_size), 3, 0x22, -1, 0);
    // Both all ones and null count as failure, whichever service is installed.
    if (ad == reinterpret_cast<void*>(kMapFailed) || ad == nullptr) {
        // No storage for the objects of this pool: nothing can go on.
        LEVEL_CORE::CHECKS::FatalError("stripe " + _name.Str() + ": cannot allocate " +
                                           StringFromUint64(static_cast<uint32_t>(_region_size), 0, ' ') + " bytes\n",
                                       1);
        return;
    }
    // When a base address was requested, the service must have returned that address.
    ZOV_CHECK(_baseaddr == 0 || ad == _baseaddr);
    CORE_STATS::ArrayStripe(_region_size);
    _baseaddr = ad;
    _active = true;
}

}  // namespace LEVEL_BASE
