// The portable part of the support library's OS services.
#include "os_services.h"

#include <cpuid.h>
#include <iostream>
#include <x86intrin.h>

namespace LEVEL_BASE {

namespace {
// Code point given back for surrogate values, values above 0x10FFFF and unpaired UTF-16
// surrogates.
const uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s (not at its terminator). Returns the code
// point and sets *length; a sequence cut short by the terminator ends the
// text (*length 0), other malformed input gives the replacement character.
uint32_t DecodeUtf8(const unsigned char* s, int* length) {
    // The lead byte picks the length: below 0x80 one byte; below 0xE0 two, below 0xF0 three,
    // anything else four, each keeping its payload bits.
    unsigned char b = s[0];
    int n;
    uint32_t c;
    if (b < 0x80) {
        *length = 1;
        return b;
    } else if (b < 0xE0) {
        n = 2;
        c = b & 0x1F;
    } else if (b < 0xF0) {
        n = 3;
        c = b & 0x0F;
    } else {
        n = 4;
        c = b & 0x07;
    }
    // Each continuation byte adds six bits. For example, E2 82 AC gives 0x2, then 0x82, then
    // 0x20AC.
    for (int i = 1; i < n; ++i) {
        // A terminator inside the sequence means the text was cut, and a zero length tells the
        // caller to stop.
        if (s[i] == 0) {
            *length = 0;
            return 0;
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    *length = n;
    // The length still covers the bytes read, so a caller skips past a rejected value.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    return c;
}

// Decodes one UTF-16 code point at s (not at its terminator).
uint32_t DecodeUtf16(const uint16_t* s, int* length) {
    uint16_t u = s[0];
    *length = 1;
    // A high surrogate followed by a low one forms a pair. For example, D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
        uint16_t v = s[1];
        if (v >= 0xDC00 && v <= 0xDFFF) {
            *length = 2;
            return 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(v) - 0xDC00);
        }
        // An unpaired high surrogate consumes only itself, so the next unit, even a terminator, is
        // decoded on its own.
        return kReplacement;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return kReplacement;
    return u;
}

// Bytes needed to encode c in UTF-8, from 1 to 4; the replacement character takes 3.
int Utf8Length(uint32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    return 4;
}

// Slot-word addresses from RegisterVmMemorySlots; while null, memory calls go straight to the
// operating system.
void* volatile const* g_vm_allocate_slot = nullptr;
void* volatile const* g_vm_free_slot = nullptr;
}  // namespace

uint64_t Utf8ToUtf16(const char* source, uint16_t* destination, uint64_t capacity) {
    // Zero capacity writes nothing, not even a terminator.
    if (capacity == 0) return 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
    uint64_t count = 0;
    while (*s != 0) {
        int len;
        uint32_t c = DecodeUtf8(s, &len);
        if (len == 0) break;
        // Code points from 0x10000 up need a surrogate pair.
        uint64_t u = c < 0x10000 ? 1 : 2;
        // Room for the units and the terminator, in signed arithmetic.
        if (int64_t(count) + int64_t(u) + 1 > int64_t(capacity)) {
            // A cut text still ends with a terminator. For example, capacity 2 fits one unit; the
            // next needs 1+1+1 = 3 > 2, so index 1 gets the terminator and 2 is returned.
            destination[count] = 0;
            return capacity;
        }
        if (u == 1) {
            destination[count] = uint16_t(c);
        } else {
            // The high surrogate takes the top ten bits of c−0x10000, the low surrogate the bottom
            // ten.
            destination[count] = uint16_t(0xD800 + ((c - 0x10000) >> 10));
            destination[count + 1] = uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        count += u;
        s += len;
    }
    destination[count] = 0;
    return count;
}

uint64_t Utf16ToUtf8(const uint16_t* source, char* destination, uint64_t capacity) {
    if (capacity == 0) return 0;
    uint64_t count = 0;
    while (*source != 0) {
        int len;
        uint32_t c = DecodeUtf16(source, &len);
        int b = Utf8Length(c);
        // One byte of the capacity is always kept for the terminator.
        if (int64_t(count) + b + 1 > int64_t(capacity)) {
            destination[count] = 0;
            return capacity;
        }
        unsigned char* d = reinterpret_cast<unsigned char*>(destination + count);
        switch (b) {
            case 1:
                d[0] = uint8_t(c);
                break;
            case 2:
                d[0] = uint8_t(0xC0 | (c >> 6));
                d[1] = uint8_t(0x80 | (c & 0x3F));
                break;
            case 3:
                d[0] = uint8_t(0xE0 | (c >> 12));
                d[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
                d[2] = uint8_t(0x80 | (c & 0x3F));
                break;
            default:
                d[0] = uint8_t(0xF0 | (c >> 18));
                d[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
                d[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
                d[3] = uint8_t(0x80 | (c & 0x3F));
                break;
        }
        count += uint64_t(b);
        source += len;
    }
    destination[count] = 0;
    return count;
}

uint64_t Utf8LengthOfUtf16(const uint16_t* source) {
    uint64_t total = 0;
    while (*source != 0) {
        int len;
        total += uint64_t(Utf8Length(DecodeUtf16(source, &len)));
        source += len;
    }
    return total;
}

std::string Utf16StringToUtf8(const uint16_t* source) {
    uint64_t units = 0;
    while (source[units] != 0) ++units;
    // One unit yields at most 3 bytes and a pair of units 4, so 4 bytes per unit plus one for the
    // terminator always fit. The result is then trimmed to the count.
    std::string buffer(size_t(4 * units + 4), '\0');
    uint64_t n = Utf16ToUtf8(source, &buffer[0], buffer.size());
    buffer.resize(size_t(n));
    return buffer;
}

void WriteStdout(const char* text) {
    // The stream is ready also for a message sent by a global's constructor.
    static std::ios_base::Init stream_init;
    std::cout << text;
    // The flush is skipped once the stream is in an error state.
    if (std::cout.good()) std::cout.flush();
}

void WriteStdoutString(const std::string& text) { WriteStdout(text.c_str()); }

void YieldThread() { SleepMilliseconds(0); }

// n is taken as unsigned and the product is reduced modulo 2^32.
bool SleepSeconds(int32_t n) { return SleepMilliseconds(uint32_t(n) * 1000u); }

void RegisterVmMemorySlots(void* const volatile* allocate_slot, void* const volatile* free_slot) {
    // Only the slot addresses are kept; each call rereads the slot, so its contents may change
    // after registration.
    g_vm_allocate_slot = const_cast<void* volatile const*>(allocate_slot);
    g_vm_free_slot = const_cast<void* volatile const*>(free_slot);
}

void* VmAllocateMemory(void* address, uint64_t size, int protection, int flags, int fd, int offset) {
    if (g_vm_allocate_slot != nullptr) {
        // The native path ignores fd and offset and maps anonymous memory only.
        void* fn = *g_vm_allocate_slot;
        if (fn != nullptr) return reinterpret_cast<VM_ALLOCATE_FN>(fn)(address, size, protection, flags, fd, offset);
    }
    return MapAnonymousMemory(address, size, uint32_t(protection), uint32_t(flags));
}

int VmFreeMemory(void* address, uint64_t size) {
    if (g_vm_free_slot != nullptr) {
        void* fn = *g_vm_free_slot;
        if (fn != nullptr) return reinterpret_cast<VM_FREE_FN>(fn)(address, size);
    }
    return UnmapMemory(address, size);
}

void GetCpuid(uint32_t leaf, uint32_t out[4]) {
    uint32_t a, b, c, d;
    // The leaf is passed as both leaf and subleaf; out receives EAX, EBX, ECX, EDX in that order.
    __cpuid_count(leaf, leaf, a, b, c, d);
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
}

uint32_t IsAvxUsable() {
    uint32_t r[4];
    GetCpuid(1, r);
    const uint32_t osxsave = 1u << 27, avx = 1u << 28;
    // ECX bit 27 (OSXSAVE) and bit 28 (AVX) of leaf 1 must both be set before xgetbv may run.
    if ((r[2] & osxsave) == 0 || (r[2] & avx) == 0) return 0;
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // XCR0 bits 1 and 2, the SSE and AVX register states, must both be enabled by the operating
    // system.
    return (lo & 6u) == 6u ? 1 : 0;
}

uint64_t ReadTsc() { return __rdtsc(); }

}  // namespace LEVEL_BASE
