/*
 * Formats numbers as decimal, hexadecimal, address and grouped floating-point texts, parses
 * unsigned and address texts, splits and wraps words, and keeps an owned argument vector and the
 * mapped-memory statistics. The integer formatters write digits backwards from the end of a stack
 * buffer and then pad them on the left through Padded. The address form in both directions depends
 * on one file-wide flag that SetAddrintFormat sets. Parse errors and misplaced delimiters are
 * reported through the error and warning message types when those are on. ARGV_VECTOR owns a heap
 * array of heap-copied strings that ends in null, and Clear frees all of it.
 */
#include "util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "message.h"
#include "os_services.h"
#include "stat.h"

namespace LEVEL_BASE {

namespace {
// False selects the "#" grouped address form, true the "0x" form; StringFromAddrint reads it on
// each call.
bool g_addrint_zero_x = false;

// Width is capped at 63, and a text longer than width is returned whole, never cut; for example
// "42" with width 5 and pad ' ' gives "   42".
std::string Padded(const char* digits, uint32_t width, char pad) {
    size_t len = strlen(digits);
    std::string out;
    if (width > 63) width = 63;
    if (len < width) out.assign(width - len, pad);
    out += digits;
    return out;
}

// Decimal digits of v into the end of buf[64]; returns the first digit.
char* Digits(uint64_t v, char* buf_end) {
    char* p = buf_end;
    *--p = '\0';
    // A do-while, so the value 0 still yields the single digit "0".
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

const char kHex[] = "0123456789abcdef";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string StringFromUint64(uint64_t value, uint32_t width, char pad) {
    char buf[64];
    return Padded(Digits(value, buf + sizeof(buf)), width, pad);
}

std::string StringFromInt64(int64_t value, uint32_t width, char pad) {
    char buf[64];
    // The magnitude in unsigned arithmetic, so the most negative value is
    // written correctly as well.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    char* p = Digits(magnitude, buf + sizeof(buf));
    // The sign is placed after the digits are written, so padding lands left of it: -42 with width
    // 5 gives "  -42".
    if (value < 0) *--p = '-';
    return Padded(p, width, pad);
}

std::string HexStringFromUint32(uint32_t value, uint32_t width, bool prefix) {
    char buf[40];
    char* p = buf + sizeof(buf);
    *--p = '\0';
    do {
        *--p = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // Capped at 31; for example 0xab with width 4 gives "00ab".
    if (width > 31) width = 31;
    std::string digits = Padded(p, width, '0');
    return prefix ? "0x" + digits : digits;
}

std::string HexStringFromUint64(uint64_t value, uint32_t width) {
    // Only the high half is padded to width; the low half always adds eight digits, so 5 with
    // width 0 gives "0x0" + "00000005" = "0x000000005".
    std::string out = "0x" + HexStringFromUint32(uint32_t(value >> 32), width, false);
    uint32_t low = uint32_t(value);
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(low >> shift) & 0xF];
    return out;
}

std::string HexStringFromUint64NoPad(uint64_t value) { return HexStringFromUint64(value, 0); }

void SetAddrintFormat(bool zero_x) { g_addrint_zero_x = zero_x; }
bool AddrintFormat() { return g_addrint_zero_x; }

std::string StringFromAddrint(ADDRINT address) {
    std::string out;
    if (g_addrint_zero_x) {
        out = "0x";
        // Always 16 digits, zeros included.
        for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(address >> shift) & 0xF];
    } else {
        out = "#";
        for (int group = 0; group < 4; ++group) {
            if (group != 0) out += '_';
            for (int d = 0; d < 4; ++d) {
                // Digits go from most to least significant: group 1, digit 0 reads shift 60 - 16 =
                // 44, so 0x7ff612340000 gives "#0000_7ff6_1234_0000".
                int shift = 60 - 4 * (group * 4 + d);
                out += kHex[(address >> shift) & 0xF];
            }
        }
    }
    return out;
}

std::string StringFromDouble(double value, uint32_t precision, uint32_t width) {
    char buf[256];
    int w = int(width > 128 ? 128 : width);
    int prec = int(precision > 128 ? 128 : precision);
    snprintf(buf, sizeof(buf), "%*.*f", w, prec, value);
    // Only precision 0 gets grouping; any other precision returns the snprintf text unchanged.
    if (precision != 0) return buf;
    // Group the digits in threes from the right end; the fill blanks and the
    // sign get no separator.
    std::string text(buf);
    std::string reversed;
    size_t n = text.size();
    for (size_t pos = 0; pos < n; ++pos) {
        char c = text[n - 1 - pos];
        // For example 1234567 with width 12 prints "     1234567"; reversed, commas go before
        // positions 3 and 6, giving "765,432,1" followed by five blanks.
        if (pos != 0 && pos % 3 == 0 && c != ' ' && c != '-' && c != '+') reversed += ',';
        reversed += c;
    }
    // Keep the field width: a blank survives only when its position from the
    // right is below width.
    std::string out;
    for (size_t pos = reversed.size(); pos-- > 0;) {
        char c = reversed[pos];
        // Continuing the example, the reversed text is 14 long: the blanks at positions 12 and 13
        // are dropped, so the result "   1,234,567" is again 12 wide.
        if (c == ' ' && pos >= width) continue;
        out += c;
    }
    if (out.size() > 255) out.resize(255);
    return out;
}

uint32_t Uint32FromString(const std::string& text) {
    // The empty-text message comes first; the empty text then also fails below and gets the
    // bad-number message too.
    if (text.empty() && MessageTypeError.on()) {
        MessageTypeError.Message("Empty string passed to string conversion function\n", true,
                                 MESSAGE_ERROR_EMPTY_NUMBER, 0);
    }
    const char* s = text.c_str();
    const char* end = s + text.size();
    const char* p = s;
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    uint64_t value = 0;
    bool ok = true;
    if (p >= end) {
        ok = false;
    } else {
        uint32_t base = 10;
        // "0x1f" reads as 31 in hex, "017" as 15 in octal, and a lone "0" as octal with no further
        // digit.
        if (p[0] == '0') {
            if ((p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
                base = 16;
                p += 2;
            } else if ((p[1] == 'x' || p[1] == 'X')) {
                // "0x" without a digit: the 0 alone, the x not consumed.
                p += 1;
                // Base 0 skips the digit loop; the "x" is left unconsumed, so the end check below
                // fails and "0x" gives 0 with an error.
                base = 0;
            } else {
                base = 8;
                p += 1;
            }
        }
        if (base != 0) {
            const char* digits_start = p;
            while (p < end) {
                int c = tolower(static_cast<unsigned char>(*p));
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
                else break;
                // Letters map to 10 through 35 and stop the scan once they reach the base, so "09"
                // stops at 9 and then fails the end check.
                if (uint32_t(d) >= base) break;
                value = value * base + uint32_t(d);
                // Any value above 32 bits is an error that returns 0, not a truncated value.
                if (value > 0xFFFFFFFFull) {
                    ok = false;
                    value = 0;
                    break;
                }
                ++p;
            }
            // After a leading 0 of an octal number, no further digit is fine.
            if (p == digits_start && base != 8) ok = false;
        }
        // Anything left over, such as "12z" or a sign, makes the whole text an error, and the
        // result is 0.
        if (ok && p != end) ok = false;
        if (!ok) value = 0;
    }
    if (!ok && MessageTypeError.on()) {
        MessageTypeError.Message("Error in string conversion function\n", true, MESSAGE_ERROR_BAD_NUMBER, 1,
                                 text.c_str());
    }
    return uint32_t(value);
}

uint32_t StringToUint32(const std::string& text) { return Uint32FromString(text); }

ADDRINT AddrintFromString(const std::string& text) {
    ADDRINT value = 0;
    int hashes = 0;
    int xs = 0;
    int taken = 0;
    const char* error = nullptr;
    // Leading blanks are skipped and the first blank after a character ends the scan; "_" is
    // ignored anywhere, and any other non-hex character ends the scan silently, keeping the value
    // read so far.
    for (char c : text) {
        if (IsBlank(c)) {
            if (taken == 0) continue;
            break;
        }
        ++taken;
        if (c == '#') {
            if (taken != 1 || hashes != 0) {
                error = "bad # delimiter\n";
                break;
            }
            ++hashes;
        } else if (c == 'x' || c == 'X') {
            // "x" is accepted only as the second character after a 0 digit and without "#", so
            // "0x7ff6" is read but "#0x1" and "12x" are not.
            if (xs != 0 || taken != 2 || value != 0 || hashes != 0) {
                error = "bad x delimiter\n";
                break;
            }
            ++xs;
        } else if (c == '_') {
            // group separator of the "#" form
        } else if (isxdigit(static_cast<unsigned char>(c))) {
            int d = (c <= '9') ? c - '0' : (tolower(static_cast<unsigned char>(c)) - 'a' + 10);
            value = value * 16 + ADDRINT(d);
        } else {
            break;
        }
    }
    // On a misplaced delimiter the value read before it is still returned; for example "#12#"
    // gives 0x12 with a warning.
    if (error != nullptr && MessageTypeWarning.on()) MessageTypeWarning.Message(error, true, 0);
    return value;
}

// words must have room for max entries; text after the max-th word is ignored. For example "  a
// b\tc" with max 2 gives "a" and "b" and returns 2.
uint32_t SplitWords(const std::string& text, std::string* words, uint32_t max) {
    uint32_t count = 0;
    size_t i = 0;
    size_t n = text.size();
    while (count < max) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !IsBlank(text[i])) ++i;
        words[count++] = text.substr(start, i - start);
    }
    return count;
}

std::string WrapText(const std::string& text, const std::string& indent, uint32_t min, uint32_t max) {
    std::string result;
    size_t n = text.size();
    size_t i = 0;
    for (;;) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) return result;
        size_t line_end;
        if (i + max >= n) {
            line_end = n;
        } else {
            line_end = std::string::npos;
            // The break is the last blank from i + max down to i + min + 1. For example "aaaa bbbb
            // cccc" with min 2 and max 6 breaks at index 4 and then at index 9, giving three
            // lines; the blank at each break is skipped by the next pass.
            for (size_t j = i + max; j >= i + min + 1; --j) {
                if (IsBlank(text[j])) {
                    line_end = j;
                    break;
                }
            }
            // With no blank in that range the word is cut hard after min characters.
            if (line_end == std::string::npos) line_end = i + min;
        }
        if (line_end == i) line_end = i + 1;  // never loop on an empty line
        result += indent;
        result.append(text, i, line_end - i);
        result += "\n";
        i = line_end;
    }
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    // Compares case-insensitively in ASCII through strcasecmp; an empty suffix always matches.
    return strcasecmp(text.c_str() + (text.size() - suffix.size()), suffix.c_str()) == 0;
}

void WarmUpHeap() {
    // Calls each of calloc, malloc, realloc and free; when realloc returns null, the original
    // block q is the one freed.
    void* p = calloc(10, 10);
    free(p);
    void* q = malloc(10);
    void* r = realloc(q, 20);
    free(r ? r : q);
}

// RawMmap is shown against Reserved, and StatOtherRawMmap, built with true, is a rest entry of
// RawMmap, which the statistics table shows as its parent less its other children, as with trest
// in the test.
STAT_NORM StatRawMmap("mem", "bytes", "RawMmap", "", &StatReserved);
STAT_NORM StatReserved("mem", "bytes", "Reserved", "", nullptr);
STAT_NORM StatOtherRawMmap("mem", "bytes", "other", "", &StatRawMmap, true);

int64_t UpdateRawMmapStatistic() {
    // Signed arithmetic, so a Reserved count above the mapped bytes gives a negative value rather
    // than a huge unsigned one.
    StatRawMmap._value = int64_t(GetMappedBytes()) - StatReserved._value;
    return StatRawMmap._value;
}

// --- ARGV_VECTOR
namespace {
char* CopyText(const char* s) {
    size_t n = strlen(s);
    // Returns null when malloc fails; the copy includes the terminating NUL.
    char* p = static_cast<char*>(malloc(n + 1));
    if (p != nullptr) memcpy(p, s, n + 1);
    return p;
}
}  // namespace

ARGV_VECTOR::ARGV_VECTOR(const ARGV_VECTOR& other) : _argc(0), _argv(nullptr) {
    // A deep copy: each string is duplicated, so the two vectors never share memory.
    InitFromArgs(other._argc, other._argv);
}

ARGV_VECTOR& ARGV_VECTOR::operator=(const ARGV_VECTOR& other) {
    // The self check matters because Clear would free the very strings that InitFromArgs is about
    // to copy.
    if (this != &other) {
        Clear();
        InitFromArgs(other._argc, other._argv);
    }
    return *this;
}

bool ARGV_VECTOR::InitFromArgs(int32_t count, const char* const* array, const char* terminator) {
    int32_t n = count;
    if (terminator != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            if (strcmp(array[i], terminator) == 0) {
                // The terminator itself is kept: {"a", "--", "b"} with terminator "--" gives n =
                // 2, copying "a" and "--".
                n = i + 1;
                break;
            }
        }
    }
    // A count of zero or less leaves the vector empty, with a null array.
    if (n <= 0) {
        _argc = 0;
        _argv = nullptr;
        return true;
    }
    _argv = static_cast<char**>(malloc(sizeof(char*) * (size_t(n) + 1)));
    for (int32_t i = 0; i < n; ++i) _argv[i] = CopyText(array[i]);
    _argv[n] = nullptr;
    _argc = n;
    return true;
}

ARGV_VECTOR& ARGV_VECTOR::Insert(const ARGV_VECTOR& other, int32_t position) {
    ASSERTX(position == -1 || (position >= 0 && position <= _argc));
    // Any position out of range, -1 included, appends at the end.
    if (position < 0 || position > _argc) position = _argc;
    int32_t total = _argc + other._argc;
    if (other._argc == 0) return *this;
    char** array = static_cast<char**>(malloc(sizeof(char*) * (size_t(total) + 1)));
    int32_t k = 0;
    // This vector's own string pointers move into the new array without being copied; only the
    // other vector's strings are duplicated. For example {"a","b"} with {"x"} inserted at 1 gives
    // {"a","x","b"}.
    for (int32_t i = 0; i < position; ++i) array[k++] = _argv[i];
    for (int32_t i = 0; i < other._argc; ++i) array[k++] = CopyText(other._argv[i]);
    for (int32_t i = position; i < _argc; ++i) array[k++] = _argv[i];
    array[k] = nullptr;
    // Only the old pointer array is freed, because its strings now live on in the new array.
    free(_argv);
    _argv = array;
    _argc = total;
    return *this;
}

bool ARGV_VECTOR::Clear() {
    // A second call finds _argv null and only resets the count.
    if (_argv != nullptr) {
        for (int32_t i = 0; i < _argc; ++i) free(_argv[i]);
        free(_argv);
    }
    _argc = 0;
    _argv = nullptr;
    return true;
}

}  // namespace LEVEL_BASE
