// Images.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"

namespace LEVEL_CORE {

// Creates, places and releases image records. IMG_Alloc takes a cleared slot, marks it in flag bit
// 0 and sets the presets to all ones. IMG_Init then gives the image an owned name text, start
// address and mapped size. IMG_Append and IMG_Unlink keep the image on its application's list.
IMG IMG_Alloc() {
    IMG img = ImgArrayBase.New();
    ImgArrayBase.Clear(img, 0);
    IMG_STRIPE_BASE& r = ImgRec(img);
    BitSet(r.flags, 0, true);
    r.next = 0;
    r.prev = 0;
    r.sec_head = 0;
    r.sec_tail = 0;
    r.regsym_head = 0;
    r.regsym_tail = 0;
    r.dynsym_head = 0;
    r.dynsym_tail = 0;
    for (uint64_t& q : r.preset_quads_a) q = ~static_cast<uint64_t>(0);
    for (uint32_t& w : r.preset_words_a) w = ~0u;
    for (uint64_t& q : r.preset_quads_b) q = ~static_cast<uint64_t>(0);
    for (uint32_t& w : r.preset_words_b) w = ~0u;
    r.low_address = 0;
    r.high_address = 0;
    r.zero_quad = 0;
    FieldSet(r.flags, 20, 8, 1);
    r.id = 0;
    return img;
}

void IMG_Init(IMG img, const std::string& name, uint64_t start, uint32_t size) {
    IMG_STRIPE_BASE& r = ImgRec(img);
    r.name = TEXT_OBJECT::Create(name);
    r.start_address = start;
    r.size_mapped = size;
}

// Walks the image's sections in list order and returns the first one whose range contains the
// address, or 0 when none does.
SEC IMG_FindSecByAddress(IMG img, IADDR address) {
    for (SEC s = ImgRec(img).sec_head; s > 0; s = SecRec(s).next)
        if (SEC_Contains(s, address)) return s;
    return 0;
}

// Inserting before 0 places the image at the tail of the application's image list.
void IMG_Append(IMG img, APP app) { DoublyLinkedInsertBefore<GLUE_APP_IMG>(img, 0, app); }
void IMG_Unlink(IMG img) { DoublyLinkedUnlink<GLUE_APP_IMG>(img); }

void IMG_Free(IMG img) {
    ZOV_CHECK(IMG_allocated(img));
    BitSet(ImgRec(img).flags, 0, false);
    ImgArrayBase.Free(img);
}

}  // namespace LEVEL_CORE
