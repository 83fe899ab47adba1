// The 40-byte text object that the client and the VM share, by pointer (names
// of routines, symbols, sections and images, comment texts) or embedded (names
// of pools and stripes, the texts of an attribute). Its layout is fixed:
//   bytes  0..7   not touched by the client
//   bytes  8..23  the characters and a 0 byte while the capacity is below 16,
//                 otherwise bytes 8..15 point to the characters
//   bytes 24..31  the length (u64)
//   bytes 32..39  the capacity (u64, 15 for the inline form)
// Separately allocated characters come from the C heap (malloc/free), as do
// text objects made by Create, so either side can release what the other made.
#ifndef ZOV_INCLUDE_TEXTOBJ_H
#define ZOV_INCLUDE_TEXTOBJ_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace LEVEL_BASE {

class TEXT_OBJECT {
  public:
    static const uint64_t INLINE_CAPACITY = 15;

    TEXT_OBJECT() { InitEmpty(); }
    explicit TEXT_OBJECT(const char* s);
    TEXT_OBJECT(const char* s, size_t n) { InitFrom(s, n); }
    explicit TEXT_OBJECT(const std::string& s) { InitFrom(s.data(), s.size()); }
    TEXT_OBJECT(const TEXT_OBJECT& other) { InitFrom(other.Data(), other.Length()); }
    TEXT_OBJECT& operator=(const TEXT_OBJECT& other);
    ~TEXT_OBJECT() { Release(); }

    // A new heap text object holding a copy of the characters; released with Destroy.
    static TEXT_OBJECT* Create(const char* s, size_t n);
    static TEXT_OBJECT* Create(const std::string& s) { return Create(s.data(), s.size()); }
    static TEXT_OBJECT* Create(const TEXT_OBJECT& t) { return Create(t.Data(), t.Length()); }
    // Releases the characters (when separate) and then the object; null does nothing.
    static void Destroy(TEXT_OBJECT* t);

    const char* Data() const { return IsInline() ? u_.inline_chars : u_.heap.ptr; }
    uint64_t Length() const { return length_; }
    uint64_t Capacity() const { return capacity_; }
    bool IsInline() const { return capacity_ < 16; }
    std::string Str() const { return std::string(Data(), static_cast<size_t>(length_)); }
    void Assign(const char* s, size_t n);

    bool operator==(const TEXT_OBJECT& o) const;
    bool operator!=(const TEXT_OBJECT& o) const { return !(*this == o); }
    bool Equals(const char* s) const;

  private:
    static void LayoutChecks();
    void InitEmpty();
    void InitFrom(const char* s, size_t n);
    void Release();

    uint64_t untouched_;
    union {
        char inline_chars[16];
        struct {
            char* ptr;
            uint64_t unused;
        } heap;
    } u_;
    uint64_t length_;
    uint64_t capacity_;
};

static_assert(sizeof(TEXT_OBJECT) == 40, "text object is 40 bytes");

}  // namespace LEVEL_BASE

#endif
