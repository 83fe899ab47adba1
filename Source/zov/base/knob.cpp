/*
 * Keeps the command-line options in one process-wide singly linked list that each knob joins at
 * its head while it is constructed. It looks options up, switches whole families on and off,
 * parses the tool's command line, checks the definitions and prints a sorted usage summary.
 * ParseToolKnobs first narrows the visible families; ParseSwitches then feeds each element's value
 * to the matching knob's AddValue and finally applies the message-type lists. Because knobs are
 * static objects, the list is complete only after static initialization; the framework's own
 * families and knobs are defined at the end.
 */
#include "knob.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util.h"

namespace LEVEL_BASE {

// Null until the first knob is constructed; the newest knob is always at the head.
KNOB_BASE* KNOB_BASE::_list = nullptr;
// Written only when a parse fails, so a later successful parse keeps the previous text.
std::string KNOB_BASE::_last_error;

// Only the exact words "true" and "false" are recognized; other text goes through strtol with base
// 0, so "0x10" is true, while "yes" and "" read as 0 and are false.
bool BoolFromString(const std::string& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return int32_t(strtol(text.c_str(), nullptr, 0)) != 0;
}

// Base 0 accepts decimal, 0x hexadecimal and leading-0 octal; trailing text is ignored and no
// error is reported, so "12abc" gives 12 and "" gives 0.
int64_t Int64FromString(const std::string& text) { return strtoll(text.c_str(), nullptr, 0); }

uint64_t Uint64FromString(const std::string& text) { return strtoull(text.c_str(), nullptr, 0); }

std::string CopyKnobString(const std::string& text) { return text; }

// Only dashes change, so "stack-depth" and "stack_depth" name the same knob.
std::string NormalizeKnobName(const std::string& text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

void KnobAssertFailed(const char* file, int line, const std::string& function, const std::string& message) {
    MessageTypeAssert.Message(SourcePath(file) + ":" + function + ":" + StringFromUint64(uint64_t(line), 0, ' ') +
                                  ": " + message,
                              true, MESSAGE_ERROR_ASSERTION, 0);
}

// The stored name is the normalized prefix plus name; linking to the old head before replacing
// _list puts each new knob first, so later knobs are found before earlier ones of the same name.
KNOB_BASE::KNOB_BASE(const std::string& prefix, const std::string& name, const std::string& family,
                     const std::string& default_text, const std::string& purpose, KNOB_MODE mode)
    : _next(_list),
      _family(family),
      _name(NormalizeKnobName(prefix + name)),
      _purpose(purpose),
      _default_text(default_text),
      _mode(mode),
      _disabled(false),
      _read_count(0),
      _set_count(0) {
    _list = this;
}

// Stored names are already normalized, so dashed spellings are found too; family headings have
// empty names, so an empty name finds a heading.
KNOB_BASE* KNOB_BASE::FindKnob(const std::string& name) {
    std::string normal = NormalizeKnobName(name);
    for (KNOB_BASE* k = _list; k != nullptr; k = k->_next) {
        if (k->_name == normal || k->_name == name) return k;
    }
    return nullptr;
}

KNOB_BASE* KNOB_BASE::FindEnabledKnob(const std::string& name) {
    KNOB_BASE* k = FindKnob(name);
    return (k != nullptr && !k->_disabled) ? k : nullptr;
}

KNOB_BASE* KNOB_BASE::FindFamily(const std::string& family) {
    for (KNOB_BASE* k = _list; k != nullptr; k = k->_next) {
        if (k->_mode == KNOB_MODE_FAMILY && k->_family == family) return k;
    }
    return nullptr;
}

// Orders by family, then name; a heading's empty name sorts before its family's options, giving
// heading, -h, -help, -logfile, -unique_logfile for zovtool.
int KNOB_BASE::Compare(const KNOB_BASE* a, const KNOB_BASE* b) {
    int c = a->_family.compare(b->_family);
    if (c != 0) return c;
    return a->_name.compare(b->_name);
}

void KNOB_BASE::SetFamily(const std::string& prefix, bool disabled) {
    for (KNOB_BASE* k = _list; k != nullptr; k = k->_next) {
        const std::string& f = k->_family;
        // A prefix matches by leading characters, not by whole segments: "supported" also covers
        // "supported:message"; the empty prefix covers every knob.
        if (prefix.empty() || (!f.empty() && f.size() >= prefix.size() && f.compare(0, prefix.size(), prefix) == 0))
            k->_disabled = disabled;
    }
}

void KNOB_BASE::DisableFamily(const std::string& prefix) { SetFamily(prefix, true); }
void KNOB_BASE::EnableFamily(const std::string& prefix) { SetFamily(prefix, false); }

// A "--" before any "-t" means there is no tool part. For zov -t tool -x -- app, tool_argv points
// at "tool" and count is 2; *count is left unchanged when false is returned.
bool FindToolArguments(int32_t argc, char** argv, int32_t* count, char*** tool_argv) {
    *tool_argv = nullptr;
    for (int32_t i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "-t") == 0) {
            int32_t start = i + 1;
            int32_t end = start;
            while (end < argc && strcmp(argv[end], "--") != 0) ++end;
            *tool_argv = argv + start;
            *count = end - start;
            return true;
        }
    }
    return false;
}

bool KNOB_BASE::ParseToolKnobs(int32_t count, char** argv, std::string* error_text, int32_t* error_code,
                               bool ignore_unknown) {
    // Hiding everything first leaves only the listed families visible; since matching is by
    // prefix, "zovtool" also enables "zovtool:sym", while the plain "supported" family and its
    // other subfamilies stay hidden unless the developer switch appears.
    DisableFamily("");
    EnableFamily("zovtool");
    EnableFamily("user&zovtool");
    EnableFamily("supported:stat");
    EnableFamily("supported:sys");
    return ParseSwitches(count, argv, error_text, error_code, ignore_unknown);
}

namespace {
// Met during ParseSwitches, it enables every family starting with "supported", so it affects only
// the elements after it.
const char kDeveloperSwitch[] = "-quomb";

// An element that names an enabled option (not a family heading).
bool IsKnobElement(const char* element) {
    // Needs a dash and at least one more character; a knob of a hidden family does not count.
    if (element == nullptr || element[0] != '-' || element[1] == 0) return false;
    KNOB_BASE* k = KNOB_BASE::FindEnabledKnob(element + 1);
    return k != nullptr && k->Mode() != KNOB_MODE_FAMILY;
}

// A value for a numeric option: the whole text one number (decimal, 0x
// hexadecimal or 0 octal, with an optional sign) within the option's range.
bool IsNumberFor(const std::string& type, const std::string& text, std::string* why) {
    // Types other than INT32 and UINT32 pass unchecked.
    bool isSigned = type == "INT32";
    if (!isSigned && type != "UINT32") return true;
    const char* start = text.c_str();
    char* end = nullptr;
    // errno is cleared first because strtoll and strtoull set ERANGE on overflow but never reset
    // it.
    errno = 0;
    long long v = 0;
    unsigned long long u = 0;
    if (isSigned)
        v = strtoll(start, &end, 0);
    else
        u = strtoull(start, &end, 0);
    // Rejects empty text, text without digits, trailing characters such as "12k" and leading
    // blanks, which the strto functions would otherwise skip.
    if (text.empty() || end == start || *end != 0 || text[0] == ' ' || text[0] == '\t') {
        *why = "a number is expected";
        return false;
    }
    // "2147483648" is out of range for INT32 and "4294967296" for UINT32. UINT32 also refuses a
    // leading minus because strtoull negates it: "-0" would otherwise pass as 0, while "-1"
    // becomes the largest unsigned long long.
    bool inRange = errno != ERANGE &&
                   (isSigned ? (v >= INT32_MIN && v <= INT32_MAX) : (u <= UINT32_MAX && text[0] != '-'));
    if (!inRange) {
        *why = isSigned ? "the number is out of range (" + std::to_string(INT32_MIN) + " to " +
                              std::to_string(INT32_MAX) + ")"
                        : "the number is out of range (0 to " + std::to_string(UINT32_MAX) + ")";
        return false;
    }
    return true;
}

// False for a write-once option given a second, different text.
bool KnobTakesValue(KNOB_BASE* knob, const std::string& text) {
    // Compares texts, not parsed values, so a write-once knob set to "16" refuses "0x10"; the
    // constructor's default leaves SetCount at 0, so the first command-line value is always taken.
    return knob->Mode() != KNOB_MODE_WRITEONCE || knob->SetCount() == 0 || knob->ValueString(0) == text;
}

// Keeps only the first error; parsing goes on so that every valid element is still applied.
struct PARSE_RESULT {
    bool ok = true;
    std::string text;
    int32_t code = 0;
    void Error(const std::string& t, int32_t c) {
        if (!ok) return;
        ok = false;
        text = t;
        code = c;
    }
};
}  // namespace

bool KNOB_BASE::ParseSwitches(int32_t count, char** argv, std::string* error_text, int32_t* error_code,
                              bool ignore_unknown) {
    PARSE_RESULT result;
    // Starts at 1: element 0 is the program name, or for tool arguments the element right after
    // "-t".
    for (int32_t i = 1; i < count; ++i) {
        const std::string element(argv[i]);
        if (element == kDeveloperSwitch) {
            EnableFamily("supported");
            continue;
        }
        KNOB_BASE* knob = nullptr;
        // A dash alone would name the family headings: always an unknown option.
        if (element.size() > 1 && element[0] == '-') knob = FindEnabledKnob(element.substr(1));
        if (knob != nullptr && knob->_mode == KNOB_MODE_FAMILY) knob = nullptr;
        if (knob == nullptr) {
            // Code 5 marks every element error; with ignore_unknown the element is skipped
            // silently and the next one is read as an option, even if it was meant as a value.
            if (!ignore_unknown) result.Error("unknown option \"" + element + "\"\n", 5);
            continue;
        }
        // Boolean options are excluded because a bare flag followed by another option is their
        // normal form.
        if (knob->Type() != "BOOL" && i + 1 < count && IsKnobElement(argv[i + 1])) {
            // "-stack-depth -no-xml": the value is missing, the next element
            // is an option of its own and is read as such.
            result.Error("missing argument for " + element + " (\"" + std::string(argv[i + 1]) +
                             "\" that follows it is an option)\n",
                         5);
            continue;
        }
        if (knob->Type() == "BOOL") {
            // The next element is taken as the value only if it does not start with a dash, and
            // only "1" or "0" is accepted, so "-help true" is an error although BoolFromString
            // would read "true".
            if (i + 1 < count && argv[i + 1][0] != '-') {
                std::string value(argv[++i]);
                if ((value == "1" || value == "0") && !KnobTakesValue(knob, value)) {
                    result.Error("option \"" + element + "\" given twice with different values: \"" +
                                     knob->ValueString(0) + "\" and \"" + value + "\"\n",
                                 5);
                } else if (value == "1" || value == "0") {
                    knob->AddValue(value);
                } else {
                    result.Error("don't understand argument \"" + value + "\" for option \"" + element + "\"\n", 5);
                    // The rejected value still sets the knob to false, which also counts as a set
                    // for the write-once check.
                    knob->AddValue("0");
                }
            } else if (!KnobTakesValue(knob, "1")) {
                result.Error("option \"" + element + "\" given twice with different values: \"" +
                                 knob->ValueString(0) + "\" and \"1\"\n",
                             5);
            } else {
                knob->AddValue("1");
            }
        } else if (i + 1 < count) {
            // The value may start with a dash, as in -checklocks -5, since an element naming an
            // enabled option was caught above.
            std::string value(argv[++i]);
            std::string why;
            if (!IsNumberFor(knob->Type(), value, &why)) {
                result.Error("don't understand argument \"" + value + "\" for option \"" + element + "\": " + why +
                                 "\n",
                             5);
            } else if (!KnobTakesValue(knob, value)) {
                result.Error("option \"" + element + "\" given twice with different values: \"" +
                                 knob->ValueString(0) + "\" and \"" + value + "\"\n",
                             5);
            } else {
                knob->AddValue(value);
            }
        } else {
            // Reached when a non-boolean option is the last element.
            result.Error("missing argument for " + element + "\n", 5);
        }
    }
    // The message lists are applied only after every element is read, so -mesgon and -mesgoff act
    // regardless of their position; all enables run before all disables, and Value(i) raises each
    // list's read count.
    for (uint32_t i = 0; i < KnobMesgOn.NumberOfValues(); ++i) {
        std::string v = KnobMesgOn.Value(i);
        if (!MESSAGE_TYPE::EnableByName(v) && !ignore_unknown)
            result.Error("message type '" + v + "' does not exist - can't enable\n", 32);
    }
    for (uint32_t i = 0; i < KnobMesgOff.NumberOfValues(); ++i) {
        std::string v = KnobMesgOff.Value(i);
        if (!MESSAGE_TYPE::DisableByName(v) && !ignore_unknown)
            result.Error("message type '" + v + "' does not exist - can't disable\n", 32);
    }
    // The output pointers may be null and are written only on failure.
    if (!result.ok) {
        _last_error = result.text;
        if (error_text != nullptr) *error_text = result.text;
        if (error_code != nullptr) *error_code = result.code;
    }
    return result.ok;
}

void KNOB_BASE::CheckAllKnobs() {
    // Does nothing unless assertion messages are on.
    if (!MessageTypeAssert.on()) return;
    for (KNOB_BASE* k = _list; k != nullptr; k = k->_next) {
        ASSERT(k->_name.find(' ') == std::string::npos, "space not allowed in knob name " + k->_name + "\n");
        if (k->_mode == KNOB_MODE_FAMILY) continue;
        // FindKnob returns the newest knob of a name, so any older knob with the same name fails
        // this check; headings skip it since they all share the empty name.
        ASSERT(FindKnob(k->_name) == k, "duplicate option >" + k->_name + "<\n");
        // Every option's family needs a heading with exactly that family name.
        ASSERT(FindFamily(k->_family) != nullptr, "option with missing family>" + k->_name + "," + k->_family + "<\n");
    }
}

std::string KNOB_BASE::StringKnobSummary() {
    size_t n = 0;
    for (KNOB_BASE* k = _list; k != nullptr; k = k->_next) ++n;
    // At most 1023 knobs are listed even if the assertion returns.
    ASSERTX(n < 1024);
    std::vector<KNOB_BASE*> all;
    for (KNOB_BASE* k = _list; k != nullptr && all.size() < 1023; k = k->_next) all.push_back(k);
    std::stable_sort(all.begin(), all.end(),
                     [](const KNOB_BASE* a, const KNOB_BASE* b) { return Compare(a, b) < 0; });
    std::string out;
    for (KNOB_BASE* k : all) {
        // Disabled knobs, families containing "ignored" and the family "internal" are left out, so
        // after ParseToolKnobs only the visible families print.
        if (k->_disabled || k->_family.find("ignored") != std::string::npos || k->_family == "internal") continue;
        if (k->_mode == KNOB_MODE_FAMILY) {
            out += "\n" + k->_purpose + "\n\n";
            continue;
        }
        out += "-" + k->_name + " ";
        // Append knobs start with no value, so no default is shown for them.
        if (k->_mode != KNOB_MODE_APPEND) out += " [default " + k->_default_text + "]";
        out += "\n";
        out += WrapText(k->_purpose, "\t", 20, 75);
    }
    return out;
}

// --- The framework's families and knobs.
namespace {
// Defined before the -h and -help knobs below: objects in one file are constructed in order, so
// both knobs copy an already built string.
const std::string kHelpPurpose = "Print help message (Return failure of ZOV_Init() in order to allow the tool" +
                                 std::string(29, ' ') + "to print help message)";
}

// Each heading registers as a knob with an empty name; its purpose becomes the heading line in the
// usage summary.
KNOB_FAMILY KnobFamilySupported("supported", "General developer switches");
KNOB_FAMILY KnobFamilySupportedDebug("supported:debug", "General switches");
KNOB_FAMILY KnobFamilySupportedMessage("supported:message", "Message switches");
KNOB_FAMILY KnobFamilySupportedRegalloc("supported:regalloc", "Register allocation switches");
KNOB_FAMILY KnobFamilySupportedRegion("supported:region", "Region generation switches");
KNOB_FAMILY KnobFamilyUserZovtool("user&zovtool", "General switches (available in zov and tool)");
KNOB_FAMILY KnobFamilyZovtool("zovtool", "Zov tools switches");
KNOB_FAMILY KnobFamilyZovtoolSym("zovtool:sym", "Symbols controls");

// Write-once knobs hold their default text as their first value, and the command line may set them
// once.
KNOB<bool> KnobAppendLogFile(KNOB_MODE_WRITEONCE, "supported", "append_logfile", "0",
                             "Append to the end of the log file if it already exists");
KNOB<int> KnobCheckLocks(KNOB_MODE_WRITEONCE, "supported:message", "checklocks", "1",
                         "Check locks are used correctly");
// Append knobs keep every given value in order; ParseSwitches passes each one to the message
// types.
KNOB<std::string> KnobMesgOff(KNOB_MODE_APPEND, "supported:message", "mesgoff", "", "disable given message type");
KNOB<std::string> KnobMesgOn(KNOB_MODE_APPEND, "supported:message", "mesgon", "", "enable given message type");
KNOB<bool> KnobProfile(KNOB_MODE_WRITEONCE, "supported:stat", "profile", "0",
                       "print amount of memory dynamically allocated but not yet freed by the tool");
KNOB<bool> KnobSlowAsserts(KNOB_MODE_WRITEONCE, "user&zovtool", "slow_asserts", "0",
                           "Perform expensive sanity checks");
KNOB<bool> KnobHelpShort(KNOB_MODE_WRITEONCE, "zovtool", "h", "0", kHelpPurpose);
KNOB<bool> KnobHelp(KNOB_MODE_WRITEONCE, "zovtool", "help", "0", kHelpPurpose);
// Without -logfile the log goes to zovtool.log.
KNOB<std::string> KnobLogFile(KNOB_MODE_WRITEONCE, "zovtool", "logfile", "zovtool.log",
                              "The log file path and file name");
KNOB<bool> KnobUniqueLogFile(KNOB_MODE_WRITEONCE, "zovtool", "unique_logfile", "0",
                             "The log file names will contain the pid");
KNOB<bool> KnobShortName(KNOB_MODE_WRITEONCE, "zovtool:sym", "short_name", "0",
                         "Use the shortest name for the RTN. Names with version substrings are preferred over the "
                         "same name without the substring.");
KNOB<bool> KnobUseDynsym(KNOB_MODE_WRITEONCE, "zovtool:sym", "use_dynsym", "0",
                         "include dynamic symbols when finding routines");

}  // namespace LEVEL_BASE
