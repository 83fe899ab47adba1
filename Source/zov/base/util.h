// Text, number and argument-vector utilities: decimal, hexadecimal, address
// and floating-point texts of numbers, parsing of numbers and addresses, word
// splitting and wrapping, and the owned argument vector.
#ifndef ZOV_BASE_UTIL_H
#define ZOV_BASE_UTIL_H

#include <cstdint>
#include <string>

#include "base_types.h"

namespace LEVEL_BASE {

class STAT_NORM;

// Decimal digits padded on the left to width (widths up to 63).
std::string StringFromUint64(uint64_t value, uint32_t width = 0, char pad = ' ');
// "-" before the magnitude when negative; pad characters go left of the sign.
std::string StringFromInt64(int64_t value, uint32_t width = 0, char pad = ' ');
// Lower-case hex digits (at least one), '0'-filled to width digits (up to 31);
// "0x" before them when prefix is true.
std::string HexStringFromUint32(uint32_t value, uint32_t width = 0, bool prefix = false);
// "0x", the high half as HexStringFromUint32(high, width), the low half as
// exactly eight digits.
std::string HexStringFromUint64(uint64_t value, uint32_t width = 0);
std::string HexStringFromUint64NoPad(uint64_t value);
// "0x" and 16 digits, or "#" and four groups of four digits joined by "_".
std::string StringFromAddrint(ADDRINT address);
// "%*.*f" with min(width, 128); with precision 0 the digits are grouped by ",".
std::string StringFromDouble(double value, uint32_t precision, uint32_t width);

// The address text form: false "#" form (at load), true "0x" form.
void SetAddrintFormat(bool zero_x);
bool AddrintFormat();

// Decimal, octal after a leading 0, hexadecimal after 0x. An empty text and a
// text not consumed exactly are errors on the terminating error type.
uint32_t Uint32FromString(const std::string& text);
uint32_t StringToUint32(const std::string& text);
// Hexadecimal in every form ("#0000_7ff6_1234_0000", "0x7ff612340000",
// "7ff612340000"); a misplaced "#" or "x" is a warning.
ADDRINT AddrintFromString(const std::string& text);

// Puts at most max words (separated by blank, tab, CR, LF) into words.
uint32_t SplitWords(const std::string& text, std::string* words, uint32_t max);
// Word-wraps the text, each line behind indent and followed by "\n".
std::string WrapText(const std::string& text, const std::string& indent, uint32_t min, uint32_t max);
bool EndsWithNoCase(const std::string& text, const std::string& suffix);

// Builds and primes the private allocator through the C runtime's heap.
void WarmUpHeap();

// "RawMmap" := bytes mapped through the OS services - "Reserved"; returns it.
int64_t UpdateRawMmapStatistic();
extern STAT_NORM StatRawMmap;
extern STAT_NORM StatReserved;
extern STAT_NORM StatOtherRawMmap;

// An owned argument vector: count and count + 1 string pointers ending in null
// (null for zero elements). The array and the strings come from the heap.
class ARGV_VECTOR {
  public:
    ARGV_VECTOR() : _argc(0), _argv(nullptr) {}
    ARGV_VECTOR(const ARGV_VECTOR& other);
    ARGV_VECTOR& operator=(const ARGV_VECTOR& other);
    ~ARGV_VECTOR() { Clear(); }

    // From count strings of the array, or when terminator is not null, the
    // elements up to and including the first one equal to it. The previous
    // contents are not freed (call Clear first).
    bool InitFromArgs(int32_t count, const char* const* array, const char* terminator = nullptr);
    // Inserts copies of the other vector's strings before element position,
    // or at the end when position is -1.
    ARGV_VECTOR& Insert(const ARGV_VECTOR& other, int32_t position);
    bool Clear();

    int32_t Argc() const { return _argc; }
    char** Argv() const { return _argv; }

  private:
    int32_t _argc;
    char** _argv;
};

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_UTIL_H
