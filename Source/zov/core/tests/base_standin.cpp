// A tiny stand-in for the services of the base library that the object model
// uses, for its own tests while the base library is not in the tree.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_check.h"
#include "core_test_support.h"
#include "core_text.h"

namespace {
// By default assertions and warnings are on and info is off; the test hooks below change these
// switches.
bool g_assert = true;
bool g_warning = true;
bool g_info = false;
// Warning and info texts are queued here with a "W:" or "I:" prefix, not printed, until
// TakeMessages drains them.
std::vector<std::string> g_messages;
}  // namespace

namespace LEVEL_CORE {
namespace CHECKS {

bool AssertEnabled() { return g_assert; }

// Keeps the path from the last "Source/", drops the extension and turns slashes into backslashes.
// For example, "/w/Source/zov/base/bigarray.cpp" becomes "Source\zov\base\bigarray". The tests'
// patterns match this with dots.
std::string SourcePath(const char* file) {
    std::string f(file);
    size_t at = f.rfind("Source/");
    if (at != std::string::npos) f = f.substr(at);
    size_t dot = f.rfind('.');
    if (dot != std::string::npos) f = f.substr(0, dot);
    for (char& c : f)
        if (c == '/') c = '\\';
    return f;
}

// Cuts the pretty function text at its first '(' and keeps what follows the last blank. For
// example, "void LEVEL_BASE::ARRAYSTRIPE::Activate()" gives "LEVEL_BASE::ARRAYSTRIPE::Activate".
std::string QualifiedName(const char* pretty) {
    std::string p(pretty);
    size_t paren = p.find('(');
    if (paren != std::string::npos) p = p.substr(0, paren);
    size_t space = p.rfind(' ');
    if (space != std::string::npos) p = p.substr(space + 1);
    return p;
}

// Writes "A:" followed by path:function:line: message to stderr, flushes it, and ends with status
// 255 through _Exit. No destructors or exit handlers run, which is what death tests match against.
void AssertFailed(const char* file, const char* pretty, int line, const std::string& message) {
    std::string text = SourcePath(file) + ":" + QualifiedName(pretty) + ":" + std::to_string(line) + ": " + message;
    std::fprintf(stderr, "A:%s", text.c_str());
    std::fflush(stderr);
    std::_Exit(255);
}

bool WarningEnabled() { return g_warning; }
void Warning(const std::string& text) { g_messages.push_back("W:" + text); }
bool InfoEnabled() { return g_info; }
void Info(const std::string& text) { g_messages.push_back("I:" + text); }
// The code argument is ignored; the exit status is always 255.
void FatalError(const std::string& text, int code) {
    std::fprintf(stderr, "E:%s", text.c_str());
    std::fflush(stderr);
    std::_Exit(255);
}

}  // namespace CHECKS
}  // namespace LEVEL_CORE

namespace CORE_TEST {
void SetAssertEnabled(bool on) { g_assert = on; }
void SetWarningEnabled(bool on) { g_warning = on; }
void SetInfoEnabled(bool on) { g_info = on; }
// Has nothing to do here, since assertion reports already go to stderr.
void RouteAssertionsToStderr() {}
// Swapping hands the queued messages to the caller and leaves the queue empty.
std::vector<std::string> TakeMessages() {
    std::vector<std::string> m;
    m.swap(g_messages);
    return m;
}
bool MessagesCaptured() { return true; }
}  // namespace CORE_TEST

namespace LEVEL_BASE {

// Pads on the left only. A width of 0 adds nothing, and longer text is never cut.
std::string StringFromUint64(uint64_t value, uint32_t width, char pad) {
    std::string s = std::to_string(value);
    while (s.size() < width) s.insert(s.begin(), pad);
    return s;
}
std::string StringFromInt64(int64_t value, uint32_t width, char pad) {
    std::string s = std::to_string(value);
    while (s.size() < width) s.insert(s.begin(), pad);
    return s;
}
// Lowercase hex, zero-padded to width before the optional prefix. For example, 0x400 with width 6
// gives "0x000400".
std::string HexStringFromUint32(uint32_t value, uint32_t width, bool prefix) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", value);
    std::string s(buf);
    while (s.size() < width) s.insert(s.begin(), '0');
    return prefix ? "0x" + s : s;
}
// The high half is padded to width, while the low half always has eight digits. For example,
// 0x2000 with width 0 gives "0x000002000".
std::string HexStringFromUint64(uint64_t value, uint32_t width) {
    char low[16];
    std::snprintf(low, sizeof low, "%08x", static_cast<uint32_t>(value));
    return "0x" + HexStringFromUint32(static_cast<uint32_t>(value >> 32), width, false) + low;
}
std::string HexStringFromUint64NoPad(uint64_t value) { return HexStringFromUint64(value, 0); }
// Always prints sixteen hex digits after "0x".
std::string StringFromAddrint(uint64_t address) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, address);
    return buf;
}
std::string StringFromDouble(double value, uint32_t precision, uint32_t width) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), value);
    std::string digits(buf), out;
    int n = 0;
    for (size_t i = digits.size(); i-- > 0;) {
        if (n && n % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), digits[i]);
        ++n;
    }
    return out;
}

}  // namespace LEVEL_BASE
