// Big arrays: pools that hand out 32-bit indices and the stripes that hold one
// fixed-size record per index. The client's pools are bound at start-up to the
// VM's pools of the same name (mirroring), so the layouts of both classes are
// shared with the VM byte for byte.
#ifndef ZOV_BASE_BIGARRAY_H
#define ZOV_BASE_BIGARRAY_H

#include <cstddef>
#include <cstdint>

#include "textobj.h"

namespace LEVEL_BASE {

class ARRAYSTRIPE;

class ARRAYBASE {
  public:
    ARRAYBASE(const char* name, int32_t total, int32_t increment);
    ~ARRAYBASE() {}  // releases only the name; stays in _list

    int32_t New();
    void Free(int32_t index);
    // Fills the index's element of every active stripe with the byte; on a
    // mirror the fill goes to the master's stripes, which hold the storage.
    void Clear(int32_t index, uint8_t value);
    void SetTotal(int32_t total);
    void CopyStripeBases(ARRAYBASE* master);
    // Binds every client pool to the master pool of the same name, starting
    // at the first pool of the master list. A pool or stripe left without a
    // master is reported at once.
    static void MirrorFromMaster(ARRAYBASE* master_list);

    static ARRAYBASE* _list;

    TEXT_OBJECT _name;       //   0
    int32_t _total;          //  40
    int32_t _increment;      //  44
    bool _recycle;           //  48
    uint8_t _pad49[7];       //  49
    ARRAYSTRIPE* _stripes;   //  56
    ARRAYBASE* _next;        //  64
    int32_t _index_max;      //  72
    int32_t _index_curr;     //  76
    int32_t _zero_word;      //  80
    int32_t _marker;         //  84
    int32_t _free_head;      //  88
    uint8_t _pad92[4];       //  92
    ARRAYBASE* _master;      //  96
    ARRAYBASE* _mirror;      // 104

    // A pool that is not put on _list (a master set built by the VM side).
    struct UNLISTED {};
    ARRAYBASE(UNLISTED, const char* name, int32_t total, int32_t increment);

  private:
    void Init(const char* name, int32_t total, int32_t increment);
    void Grow();
    ARRAYBASE(const ARRAYBASE&) = delete;
    ARRAYBASE& operator=(const ARRAYBASE&) = delete;
};

class ARRAYSTRIPE {
  public:
    ARRAYSTRIPE(const char* name, const char* family, int32_t element_size, ARRAYBASE* owner);
    ~ARRAYSTRIPE() {}  // releases family, then name; the region stays

    static int32_t FindRegionSize(int32_t element_size, int32_t total, int32_t increment);
    void Activate();

    void* Element(int32_t index) const {
        return static_cast<uint8_t*>(_baseaddr) + static_cast<int64_t>(index) * _element_size;
    }

    int32_t _element_size;   //   0
    uint8_t _pad4[4];        //   4
    ARRAYBASE* _owner;       //   8
    TEXT_OBJECT _name;       //  16
    TEXT_OBJECT _family;     //  56
    int32_t _region_size;    //  96
    uint8_t _pad100[4];      // 100
    ARRAYSTRIPE* _next;      // 104
    bool _active;            // 112
    uint8_t _pad113[7];      // 113
    void* _baseaddr;         // 120

  private:
    ARRAYSTRIPE(const ARRAYSTRIPE&) = delete;
    ARRAYSTRIPE& operator=(const ARRAYSTRIPE&) = delete;
};

static_assert(sizeof(ARRAYBASE) == 112, "ARRAYBASE is 112 bytes");
static_assert(offsetof(ARRAYBASE, _name) == 0, "layout");
static_assert(offsetof(ARRAYBASE, _total) == 40, "layout");
static_assert(offsetof(ARRAYBASE, _increment) == 44, "layout");
static_assert(offsetof(ARRAYBASE, _recycle) == 48, "layout");
static_assert(offsetof(ARRAYBASE, _stripes) == 56, "layout");
static_assert(offsetof(ARRAYBASE, _next) == 64, "layout");
static_assert(offsetof(ARRAYBASE, _index_max) == 72, "layout");
static_assert(offsetof(ARRAYBASE, _index_curr) == 76, "layout");
static_assert(offsetof(ARRAYBASE, _zero_word) == 80, "layout");
static_assert(offsetof(ARRAYBASE, _marker) == 84, "layout");
static_assert(offsetof(ARRAYBASE, _free_head) == 88, "layout");
static_assert(offsetof(ARRAYBASE, _master) == 96, "layout");
static_assert(offsetof(ARRAYBASE, _mirror) == 104, "layout");

static_assert(sizeof(ARRAYSTRIPE) == 128, "ARRAYSTRIPE is 128 bytes");
static_assert(offsetof(ARRAYSTRIPE, _element_size) == 0, "layout");
static_assert(offsetof(ARRAYSTRIPE, _owner) == 8, "layout");
static_assert(offsetof(ARRAYSTRIPE, _name) == 16, "layout");
static_assert(offsetof(ARRAYSTRIPE, _family) == 56, "layout");
static_assert(offsetof(ARRAYSTRIPE, _region_size) == 96, "layout");
static_assert(offsetof(ARRAYSTRIPE, _next) == 104, "layout");
static_assert(offsetof(ARRAYSTRIPE, _active) == 112, "layout");
static_assert(offsetof(ARRAYSTRIPE, _baseaddr) == 120, "layout");

// The page service behind stripe regions, in the numbering of mmap:
// (requested address or null, size, protection, flags, file, offset) -> the
// region or all ones; (address, size) -> 0 or -1. The default serves zero-
// The default is the page service of the base library, which reaches the
// VM's memory services once the client runtime has registered them and the
// operating system before. Tests may install the C heap instead (zero-filled,
// fixed addresses refused), where sanitizers see every access.
typedef void* (*STRIPE_MEMORY_ALLOCATE)(void* address, uint64_t size, int protection, int flags, int file,
                                         int offset);
typedef int (*STRIPE_MEMORY_FREE)(void* address, uint64_t size);
void SetStripeMemoryService(STRIPE_MEMORY_ALLOCATE allocate, STRIPE_MEMORY_FREE release);
STRIPE_MEMORY_ALLOCATE StripeMemoryAllocate();
STRIPE_MEMORY_FREE StripeMemoryFree();
void* StripeHeapAllocate(void* address, uint64_t size, int protection, int flags, int file, int offset);
int StripeHeapFree(void* address, uint64_t size);

// The allocation granularity the first region of a stripe is rounded to.
uint32_t ArrayAllocationGranularity();
void SetArrayAllocationGranularity(uint32_t granularity);

// The module's statistics: bytes of live stripe regions, and the New and Free
// calls executed on pools (a call through a mirror counts twice).
int64_t ArrayStripeBytes();
uint64_t ArrayAllocCount();
uint64_t ArrayFreeCount();

}  // namespace LEVEL_BASE

#endif
