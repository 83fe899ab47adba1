/*
 * Keeps a text's characters inline at byte 8 or, when too long, in a malloc'd buffer whose pointer
 * sits there, with length at byte 24 and capacity at byte 32, offsets the static asserts pin for
 * code that reads the layout as raw bytes.
 */
#include "textobj.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace LEVEL_BASE {

void TEXT_OBJECT::LayoutChecks() {
    static_assert(offsetof(TEXT_OBJECT, u_) == 8, "characters or their pointer at byte 8");
    static_assert(offsetof(TEXT_OBJECT, length_) == 24, "length at byte 24");
    static_assert(offsetof(TEXT_OBJECT, capacity_) == 32, "capacity at byte 32");
}

TEXT_OBJECT::TEXT_OBJECT(const char* s) { InitFrom(s, s ? std::strlen(s) : 0); }

TEXT_OBJECT& TEXT_OBJECT::operator=(const TEXT_OBJECT& other) {
    if (this != &other) Assign(other.Data(), static_cast<size_t>(other.Length()));
    return *this;
}

void TEXT_OBJECT::InitEmpty() {
    untouched_ = 0;
    std::memset(&u_, 0, sizeof(u_));
    length_ = 0;
    capacity_ = INLINE_CAPACITY;
}

void TEXT_OBJECT::InitFrom(const char* s, size_t n) {
    InitEmpty();
    Assign(s, n);
}

void TEXT_OBJECT::Release() {
    if (!IsInline()) std::free(u_.heap.ptr);
    std::memset(&u_, 0, sizeof(u_));
    length_ = 0;
    capacity_ = INLINE_CAPACITY;
}

// The new characters are copied aside before Release clears or frees the current storage, so s may
// point into this object's own text; a failed allocation throws with the old text untouched.
void TEXT_OBJECT::Assign(const char* s, size_t n) {
    if (n <= INLINE_CAPACITY) {
        char tmp[16];
        if (n) std::memcpy(tmp, s, n);
        Release();
        if (n) std::memcpy(u_.inline_chars, tmp, n);
        u_.inline_chars[n] = 0;
        length_ = n;
        return;
    }
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s, n);
    p[n] = 0;
    Release();
    u_.heap.ptr = p;
    length_ = n;
    capacity_ = n;
}

bool TEXT_OBJECT::operator==(const TEXT_OBJECT& o) const {
    return length_ == o.length_ && std::memcmp(Data(), o.Data(), static_cast<size_t>(length_)) == 0;
}

bool TEXT_OBJECT::Equals(const char* s) const {
    size_t n = std::strlen(s);
    return length_ == n && std::memcmp(Data(), s, n) == 0;
}

// Allocated with malloc and built in place, so the object must be released through Destroy, which
// frees with free; Destroy ignores null.
TEXT_OBJECT* TEXT_OBJECT::Create(const char* s, size_t n) {
    void* mem = std::malloc(sizeof(TEXT_OBJECT));
    if (!mem) throw std::bad_alloc();
    return new (mem) TEXT_OBJECT(s, n);
}

void TEXT_OBJECT::Destroy(TEXT_OBJECT* t) {
    if (!t) return;
    t->~TEXT_OBJECT();
    std::free(t);
}

}  // namespace LEVEL_BASE
