/*
 * Builds the VM side's master pools, stripes and attribute table as zeroed heap blocks filled by
 * writing values at fixed byte offsets, and offers name lookups over them. Pools are built first
 * and chained through their link at byte 64, so the list runs from the last built to the first.
 * Each stripe is then prepended to its pool's stripe list at byte 56 and given a memory region
 * from the base library's stripe allocator. Attributes go into a 256-slot pointer table by number.
 * Text objects use one 40-byte layout that WriteText, ReadText and FreeText share. The destructor
 * releases the regions, the heap texts and the blocks.
 */
#include "vm_master_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bigarray.h"

namespace VM_MASTER {

namespace {

struct POOL_ROW {
    const char* name;
};
// The VM's pools in the order it builds them, so that its list runs from the
// last built to the first.
const char* const kPools[] = {"bbl pool", "rtn pool", "ins pool", "ext pool", "app pool", "sec pool",
                              "img pool", "sym pool", "edg pool", "chunk pool", "rel pool"};

// size is the byte size of one element; it is stored at byte 0 of the stripe, and Element steps
// through the region by it.
struct STRIPE_ROW {
    const char* name;
    const char* family;
    int32_t size;
    const char* pool;
};
const STRIPE_ROW kStripes[] = {
    {"bbl stripe base", "core", 36, "bbl pool"},
    {"bbl stripe map ", "map", 8, "bbl pool"},
    {"rtn stripe base", "core", 104, "rtn pool"},
    {"ins stripe base", "core", 40, "ins pool"},
    {"ins stripe map", "map", 4, "ins pool"},
    {"ins stripe sparse", "zovcore", 12, "ins pool"},
    {"ins stripe vuq za32 decoded", "core", 328, "ins pool"},
    {"ins stripe vuq za32 encoded", "core", 24, "ins pool"},
    {"ext stripe base", "core", 32, "ext pool"},
    {"app stripe base", "core", 48, "app pool"},
    {"sec stripe base", "core", 144, "sec pool"},
    {"img stripe base", "core", 480, "img pool"},
    {"sym stripe base", "core", 80, "sym pool"},
    {"edg stripe base", "core", 28, "edg pool"},
    {"chunk stripe base", "core", 88, "chunk pool"},
    {"rel stripe base", "core", 48, "rel pool"},
};

// mode, type and crosslink are written at bytes 168, 172 and 176 of the attribute block.
struct ATTR_ROW {
    const char* name;
    const char* family;
    const char* abbrev;
    int32_t mode;
    int32_t type;
    uint8_t crosslink;
};
const ATTR_ROW kAttributes[] = {
    {"entry_point", "cfg", "entry", 1, 1, 0},   {"bbl_chunk", "bbl", "chunk", 1, 16, 1},
    {"ins_delete", "inst", "ins_delete", 1, 1, 0}, {"bbl_regsym", "sym", "reg", 2, 8, 1},
    {"bbl_dynsym", "sym", "dyn", 2, 8, 1},      {"chunk_regsym", "sym", "reg", 2, 8, 1},
    {"chunk_dynsym", "sym", "dyn", 2, 8, 1},    {"comment", "core", "comment:", 1, 29, 0},
    {"bbl_rel", "rel", "rel", 2, 5, 1},         {"ins_rel", "rel", "rel", 2, 5, 1},
    {"chunk_rel", "rel", "rel", 2, 5, 1},       {"gotchunk", "got", "got", 1, 13, 1},
    {"gotbbl", "got", "got", 1, 13, 1},
};

// Zeroed, so fields never written, such as a pool's free-list head at byte 88, start at 0.
uint8_t* NewRaw(size_t size) { return static_cast<uint8_t*>(std::calloc(1, size)); }

bool Omitted(const OPTIONS& o, const std::string& name) {
    return std::find(o.omit.begin(), o.omit.end(), name) != o.omit.end();
}

}  // namespace

// Texts shorter than 16 characters go inline at byte 8 with capacity 15, and the memset leaves a
// terminating zero after them. Longer texts get a malloc'd copy whose pointer sits at byte 8 and
// whose capacity equals the length. For example, "bbl pool" (8 characters) is inline, while "ins
// stripe vuq za32 decoded" (27) goes on the heap with capacity 27.
void SET::WriteText(uint8_t* at, const std::string& text) {
    std::memset(at, 0, 40);
    if (text.size() < 16) {
        std::memcpy(at + 8, text.data(), text.size());
        Write<uint64_t>(at, 32, 15);
    } else {
        char* chars = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(chars, text.data(), text.size());
        chars[text.size()] = 0;
        Write<char*>(at, 8, chars);
        Write<uint64_t>(at, 32, text.size());
    }
    Write<uint64_t>(at, 24, text.size());
}

std::string SET::ReadText(const uint8_t* at) {
    uint64_t length = Read<uint64_t>(at, 24);
    uint64_t capacity = Read<uint64_t>(at, 32);
    // Capacity decides where the characters are, following the same rule as WriteText.
    const char* chars = capacity < 16 ? reinterpret_cast<const char*>(at + 8) : Read<const char*>(at, 8);
    return std::string(chars, static_cast<size_t>(length));
}

// The caller frees the 40-byte block with std::free, and the character copy as well when the text
// had 16 or more characters.
void* SET::NewText(const std::string& text) {
    uint8_t* t = static_cast<uint8_t*>(std::malloc(40));
    WriteText(t, text);
    return t;
}

namespace {

void FreeText(uint8_t* at) {
    // Frees only the heap characters of a long text, never the 40-byte block that holds them.
    if (Read<uint64_t>(at, 32) >= 16) std::free(Read<char*>(at, 8));
}

}  // namespace

SET::SET(const OPTIONS& o) {
    uint8_t* head = nullptr;
    for (const char* name : kPools) {
        if (Omitted(o, name)) continue;
        uint8_t* p = NewRaw(112);
        WriteText(p, name);
        // The same total serves as size, increment and top index; the next index starts at 1.
        Write<int32_t>(p, 40, o.total);      // _total
        Write<int32_t>(p, 44, o.total);      // _increment
        Write<uint8_t>(p, 48, o.recycle);    // _recycle
        Write<uint8_t*>(p, 64, head);        // _next
        Write<int32_t>(p, 72, o.total);      // _index_max
        Write<int32_t>(p, 76, 1);            // _index_curr
        Write<int32_t>(p, 84, 666);          // _marker
        head = p;
        pools_.push_back(std::make_pair(std::string(name), p));
    }
    head_ = head;
    for (const STRIPE_ROW& row : kStripes) {
        uint8_t* pool = Pool(row.pool);
        // Stripes of an omitted pool are skipped because Pool finds no such pool.
        if (!pool || Omitted(o, row.name)) continue;
        uint8_t* s = NewRaw(128);
        Write<int32_t>(s, 0, row.size);
        Write<uint8_t*>(s, 8, pool);
        std::string name = row.name, family = row.family;
        for (const OPTIONS::RENAME& r : o.rename)
            if (r.name == row.name) name = r.new_name, family = r.new_family;
        WriteText(s + 16, name);
        WriteText(s + 56, family);
        uint32_t bytes = static_cast<uint32_t>(row.size) * static_cast<uint32_t>(o.total);
        // The region is element size times total, rounded up to a multiple of 65536. The default
        // img stripe needs 480 * 8 = 3840 bytes and gets 65536.
        bytes = (bytes + 65535u) & ~65535u;
        void* region = LEVEL_BASE::StripeMemoryAllocate()(nullptr, bytes, 3, 0x22, -1, 0);
        // The byte count is kept at byte 96 so the destructor frees exactly what was allocated.
        Write<int32_t>(s, 96, static_cast<int32_t>(bytes));
        Write<uint8_t*>(s, 104, Read<uint8_t*>(pool, 56));  // _next: the pool's previous first stripe
        Write<uint8_t*>(pool, 56, s);                       // _stripes
        Write<uint8_t>(s, 112, 1);                          // _active
        Write<void*>(s, 120, region);
        stripes_.push_back(STRIPE_RAW{row.name, s});
    }
    // Slots that no attribute takes stay null, and AttributeNumber's scan passes over them.
    table_ = static_cast<void**>(std::calloc(256, sizeof(void*)));
    // An attribute of the VM's own, unknown to the library.
    {
        // Slot 1 holds an attribute numbered 1 that is not among the rows below.
        uint8_t* a = NewRaw(184);
        Write<uint32_t>(a, 0, 1);
        WriteText(a + 8, "vm");
        WriteText(a + 48, "vm_private");
        WriteText(a + 88, "");
        WriteText(a + 128, "vmp");
        Write<int32_t>(a, 168, 1);
        Write<int32_t>(a, 172, 1);
        table_[1] = a;
        attributes_.push_back(a);
    }
    // The number advances by attribute_step for every row, omitted ones included, so omitting a
    // row leaves its number unused. With the defaults the 13 rows get 3, 5, ..., 27. Each number
    // must be below 256 to fit the table.
    uint32_t number = o.first_attribute;
    for (const ATTR_ROW& row : kAttributes) {
        if (!Omitted(o, row.name)) {
            uint8_t* a = NewRaw(184);
            Write<uint32_t>(a, 0, number);
            WriteText(a + 8, row.family);
            WriteText(a + 48, row.name);
            WriteText(a + 88, "");
            WriteText(a + 128, row.abbrev);
            Write<int32_t>(a, 168, row.mode);
            Write<int32_t>(a, 172, row.type);
            Write<uint8_t>(a, 176, row.crosslink);
            Write<uint8_t>(a, 177, 0);
            table_[number] = a;
            attributes_.push_back(a);
        }
        number += o.attribute_step;
    }
}

SET::~SET() {
    for (STRIPE_RAW& s : stripes_) {
        LEVEL_BASE::StripeMemoryFree()(Read<void*>(s.raw, 120),
                                       static_cast<size_t>(static_cast<uint32_t>(Read<int32_t>(s.raw, 96))));
        FreeText(s.raw + 16);
        FreeText(s.raw + 56);
        std::free(s.raw);
    }
    for (auto& p : pools_) {
        FreeText(p.second);
        std::free(p.second);
    }
    for (uint8_t* a : attributes_) {
        // An attribute's four text objects sit at bytes 8, 48, 88 and 128.
        for (size_t off : {8, 48, 88, 128}) FreeText(a + off);
        std::free(a);
    }
    std::free(table_);
}

uint8_t* SET::Pool(const std::string& name) const {
    for (auto& p : pools_)
        if (p.first == name) return p.second;
    return nullptr;
}

uint8_t* SET::Stripe(const std::string& name) const {
    for (auto& s : stripes_)
        if (s.name == name) return s.raw;
    return nullptr;
}

// Returns the address of the element at index in the stripe's region. The named stripe must exist,
// because a missing one yields a null stripe that is then read.
uint8_t* SET::Element(const std::string& stripe, int32_t index) const {
    uint8_t* s = Stripe(stripe);
    return Read<uint8_t*>(s, 120) + static_cast<int64_t>(index) * Read<int32_t>(s, 0);
}

// Scans all 256 slots and compares the name text at byte 48 of each attribute; 0 means no
// attribute has that name.
uint32_t SET::AttributeNumber(const std::string& name) const {
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t* a = static_cast<const uint8_t*>(table_[i]);
        if (a && ReadText(a + 48) == name) return Read<uint32_t>(a, 0);
    }
    return 0;
}

}  // namespace VM_MASTER
