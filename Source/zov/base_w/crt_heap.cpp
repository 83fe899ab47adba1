// The C runtime's heap entries of a client library DLL, routed to the
// private allocator, so that every heap request of the library, its standard
// library and its C runtime is served there. Entries that would hand out
// blocks of msvcrt's own heap (strdup and friends) are provided here too.
// Our definitions replace the runtime headers' dllimport declarations.
#pragma GCC diagnostic ignored "-Wattributes"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "sc_allocator.h"

using LEVEL_BASE::SIZE_CLASS_ALLOCATOR;

namespace {
inline SIZE_CLASS_ALLOCATOR* Heap() { return SIZE_CLASS_ALLOCATOR::Instance(); }
}  // namespace

extern "C" {

void* malloc(size_t n) { return Heap()->Allocate(n); }

void free(void* p) {
    if (p != nullptr) Heap()->Free(p);
}

void* realloc(void* p, size_t n) { return Heap()->Reallocate(p, n); }

void* calloc(size_t count, size_t size) { return Heap()->AllocateZeroed(count, size); }

// The runtime's internal calloc with an error pointer.
void* _calloc_impl(size_t count, size_t size, int* error) {
    void* p = Heap()->AllocateZeroed(count, size);
    if (p == nullptr && error != nullptr) *error = ENOMEM;
    return p;
}

// The runtime's recalloc: the added part is not zero-filled.
void* _recalloc(void* p, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return Heap()->Reallocate(p, count * size);
}

size_t _msize(void* p) { return size_t(Heap()->BlockSize(p)); }

void* _expand(void*, size_t) { return nullptr; }

// Aligned blocks (aligned operator new): the block from the allocator is
// stored just before the aligned address.
void* _aligned_malloc(size_t size, size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if ((alignment & (alignment - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
    char* raw = static_cast<char*>(Heap()->Allocate(size + alignment + sizeof(void*)));
    if (raw == nullptr) return nullptr;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + alignment - 1) & ~(uintptr_t(alignment) - 1);
    reinterpret_cast<void**>(aligned)[-1] = raw;
    return reinterpret_cast<void*>(aligned);
}

void _aligned_free(void* p) {
    if (p != nullptr) Heap()->Free(reinterpret_cast<void**>(p)[-1]);
}

void* _aligned_realloc(void* p, size_t size, size_t alignment) {
    if (p == nullptr) return _aligned_malloc(size, alignment);
    if (size == 0) {
        _aligned_free(p);
        return nullptr;
    }
    void* raw = reinterpret_cast<void**>(p)[-1];
    size_t old = size_t(Heap()->BlockSize(raw)) - size_t(static_cast<char*>(p) - static_cast<char*>(raw));
    void* q = _aligned_malloc(size, alignment);
    if (q == nullptr) return nullptr;
    memcpy(q, p, old < size ? old : size);
    _aligned_free(p);
    return q;
}

char* _strdup(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p != nullptr) memcpy(p, s, n);
    return p;
}

char* strdup(const char* s) { return _strdup(s); }

wchar_t* _wcsdup(const wchar_t* s) {
    if (s == nullptr) return nullptr;
    size_t n = (wcslen(s) + 1) * sizeof(wchar_t);
    wchar_t* p = static_cast<wchar_t*>(malloc(n));
    if (p != nullptr) memcpy(p, s, n);
    return p;
}

wchar_t* wcsdup(const wchar_t* s) { return _wcsdup(s); }

}  // extern "C"

// The import-table slots of the same names, so that code compiled against
// the runtime's dllimport declarations (the standard library among it) calls
// these definitions too and no import of msvcrt's versions is linked in.
#define ZOV_IMPORT_SLOT(name) \
    extern "C" void* __imp_##name;  \
    void* __imp_##name = reinterpret_cast<void*>(&name);
ZOV_IMPORT_SLOT(malloc)
ZOV_IMPORT_SLOT(free)
ZOV_IMPORT_SLOT(realloc)
ZOV_IMPORT_SLOT(calloc)
ZOV_IMPORT_SLOT(_recalloc)
ZOV_IMPORT_SLOT(_msize)
ZOV_IMPORT_SLOT(_expand)
ZOV_IMPORT_SLOT(_aligned_malloc)
ZOV_IMPORT_SLOT(_aligned_free)
ZOV_IMPORT_SLOT(_aligned_realloc)
ZOV_IMPORT_SLOT(_strdup)
ZOV_IMPORT_SLOT(strdup)
ZOV_IMPORT_SLOT(_wcsdup)
ZOV_IMPORT_SLOT(wcsdup)
