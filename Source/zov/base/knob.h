// Knobs: the command-line options of the framework and of the tool. Every knob
// registers itself in one process-wide list (newest first) when it is built;
// the command-line parser, the definition check and the usage summary work
// over that list.
//
// Framework knobs and families defined by this library (do not define them
// again elsewhere): families supported, supported:basic, supported:debug,
// supported:message, supported:regalloc, supported:region, supported:stat,
// user&zovtool, zovtool, zovtool:sym; knobs append_logfile, pause_abort,
// checklocks, mesgoff, mesgon, profile, statistic, slow_asserts, h, help,
// logfile, unique_logfile, short_name, use_dynsym (see the externs below) and
// the allocator's heap-made malloc_reuse_pages.
#ifndef ZOV_BASE_KNOB_H
#define ZOV_BASE_KNOB_H

#include <cstdint>
#include <string>

#include "message.h"

namespace LEVEL_BASE {

enum KNOB_MODE {
    KNOB_MODE_INVALID = 0,
    KNOB_MODE_FAMILY = 1,
    KNOB_MODE_WRITEONCE = 2,
    KNOB_MODE_OVERWRITE = 3,
    KNOB_MODE_ACCUMULATE = 4,
    KNOB_MODE_APPEND = 5
};

// Parsing helpers.
bool BoolFromString(const std::string& text);
int64_t Int64FromString(const std::string& text);
uint64_t Uint64FromString(const std::string& text);
std::string CopyKnobString(const std::string& text);
std::string NormalizeKnobName(const std::string& text);

// Per-type parse and combine steps of the four knob instances.
template <typename T>
struct KNOB_TRAITS;
template <>
struct KNOB_TRAITS<bool> {
    static const char* TypeWord() { return "BOOL"; }
    static const char* Spelling() { return "bool"; }
    static bool Parse(const std::string& t) { return BoolFromString(t); }
    static bool Combine(bool a, bool b) { return a || b; }
};
template <>
struct KNOB_TRAITS<std::string> {
    static const char* TypeWord() { return "string"; }
    static const char* Spelling() {
        return "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > ";
    }
    static std::string Parse(const std::string& t) { return CopyKnobString(t); }
    static std::string Combine(const std::string& a, const std::string& b) { return a + b; }
};
template <>
struct KNOB_TRAITS<int> {
    static const char* TypeWord() { return "INT32"; }
    static const char* Spelling() { return "int"; }
    static int Parse(const std::string& t) { return int(uint32_t(uint64_t(Int64FromString(t)))); }
    static int Combine(int a, int b) { return int(uint32_t(a) + uint32_t(b)); }
};
template <>
struct KNOB_TRAITS<unsigned int> {
    static const char* TypeWord() { return "UINT32"; }
    static const char* Spelling() { return "unsigned int"; }
    static unsigned int Parse(const std::string& t) { return uint32_t(Uint64FromString(t)); }
    static unsigned int Combine(unsigned int a, unsigned int b) { return a + b; }
};

// A check reported in the knob code's own words (function names as the
// template instances spell them).
void KnobAssertFailed(const char* file, int line, const std::string& function, const std::string& message);

template <typename T>
class KNOBVALUE {
  public:
    KNOBVALUE() : _value(), _text(), _next(nullptr) {}
    void Append(KNOBVALUE* node) {
        if (MessageTypeAssert.on() && _next != nullptr)
            KnobAssertFailed(__FILE__, __LINE__,
                             std::string("LEVEL_BASE::KNOBVALUE<") + KNOB_TRAITS<T>::Spelling() + ">::Append",
                             "assertion failed: _next == NULL\n");
        _next = node;
    }
    T _value;
    std::string _text;
    KNOBVALUE* _next;
};

template <typename T>
class KNOBVALUE_LIST {
  public:
    KNOBVALUE_LIST() : _count(0) {}
    ~KNOBVALUE_LIST() {
        KNOBVALUE<T>* n = _first._next;
        while (n != nullptr) {
            KNOBVALUE<T>* next = n->_next;
            delete n;
            n = next;
        }
    }
    void PushBack(const std::string& text) {
        KNOBVALUE<T>* node;
        if (_count == 0) {
            node = &_first;
        } else {
            node = new KNOBVALUE<T>();
            GetNode(_count - 1)->Append(node);
        }
        node->_value = KNOB_TRAITS<T>::Parse(text);
        node->_text = text;
        ++_count;
    }
    KNOBVALUE<T>* GetNode(uint32_t i) {
        std::string fn = std::string("LEVEL_BASE::KNOBVALUE_LIST<") + KNOB_TRAITS<T>::Spelling() + ">::GetNode";
        if (MessageTypeAssert.on() && !(i < _count)) KnobAssertFailed(__FILE__, __LINE__, fn, "access index out of range");
        KNOBVALUE<T>* node = &_first;
        for (uint32_t k = 0; k < i; ++k) {
            node = node->_next;
            if (node == nullptr) {
                if (MessageTypeAssert.on()) KnobAssertFailed(__FILE__, __LINE__, fn, "assertion failed: node != NULL\n");
                return &_first;
            }
        }
        return node;
    }
    uint32_t Count() const { return _count; }
    KNOBVALUE<T> _first;

  private:
    uint32_t _count;
};

class KNOB_BASE {
  public:
    KNOB_BASE(const std::string& prefix, const std::string& name, const std::string& family,
              const std::string& default_text, const std::string& purpose, KNOB_MODE mode);
    virtual ~KNOB_BASE() {}
    virtual std::string Type() const = 0;
    virtual std::string ValueString(uint32_t i) = 0;
    virtual uint32_t NumberOfValues() const = 0;
    virtual void AddValue(const std::string& text) = 0;

    const std::string& Family() const { return _family; }
    const std::string& Name() const { return _name; }
    const std::string& Purpose() const { return _purpose; }
    const std::string& DefaultText() const { return _default_text; }
    KNOB_MODE Mode() const { return _mode; }
    bool Disabled() const { return _disabled; }
    uint32_t ReadCount() const { return _read_count; }
    uint32_t SetCount() const { return _set_count; }
    KNOB_BASE* Next() const { return _next; }

    // Registry.
    static KNOB_BASE* List() { return _list; }
    static KNOB_BASE* FindKnob(const std::string& name);
    static KNOB_BASE* FindEnabledKnob(const std::string& name);
    static KNOB_BASE* FindFamily(const std::string& family);
    static int Compare(const KNOB_BASE* a, const KNOB_BASE* b);
    static void DisableFamily(const std::string& prefix);
    static void EnableFamily(const std::string& prefix);

    // The command line (tool part): see FindToolArguments.
    static bool ParseToolKnobs(int32_t count, char** argv, std::string* error_text, int32_t* error_code,
                               bool ignore_unknown);
    static bool ParseSwitches(int32_t count, char** argv, std::string* error_text, int32_t* error_code,
                              bool ignore_unknown);
    static void CheckAllKnobs();
    // The error text of the last command line that did not parse ("" when
    // none failed), for a usage message that names the faulty element.
    static const std::string& LastParseError() { return _last_error; }
    static std::string StringKnobSummary();

  protected:
    KNOB_BASE* _next;
    std::string _family;
    std::string _name;
    std::string _purpose;
    std::string _default_text;
    KNOB_MODE _mode;
    bool _disabled;
    uint32_t _read_count;
    uint32_t _set_count;

    static KNOB_BASE* _list;
    static std::string _last_error;

  private:
    static void SetFamily(const std::string& prefix, bool disabled);
};

template <typename T>
class KNOB : public KNOB_BASE {
  public:
    KNOB(KNOB_MODE mode, const std::string& family, const std::string& name, const std::string& default_text,
         const std::string& purpose, const std::string& prefix = "")
        : KNOB_BASE(prefix, name, family, default_text, purpose, mode) {
        if (mode != KNOB_MODE_APPEND) _values.PushBack(default_text);
    }

    std::string Type() const override { return KNOB_TRAITS<T>::TypeWord(); }
    std::string ValueString(uint32_t i) override { return _values.GetNode(i)->_text; }
    uint32_t NumberOfValues() const override { return _values.Count(); }
    void AddValue(const std::string& text) override;

    // The first value (it does not touch the read count).
    const T& Value() const { return _values._first._value; }
    // Value i; counts the read.
    const T& Value(uint32_t i) {
        ++_read_count;
        return _values.GetNode(i)->_value;
    }
    operator const T&() const { return Value(); }

  protected:
    KNOBVALUE_LIST<T> _values;
};

template <typename T>
void KNOB<T>::AddValue(const std::string& text) {
    std::string fn = std::string("LEVEL_BASE::KNOB<") + KNOB_TRAITS<T>::Spelling() + ">::AddValue";
    KNOBVALUE<T>& first = _values._first;
    switch (_mode) {
        case KNOB_MODE_WRITEONCE:
            if (MessageTypeAssert.on() && _set_count != 0 && text != first._text)
                KnobAssertFailed(__FILE__, __LINE__, fn, "trying to overwrite write-once knob '" + _name + "'");
            first._value = KNOB_TRAITS<T>::Parse(text);
            first._text = text;
            break;
        case KNOB_MODE_OVERWRITE:
            first._value = KNOB_TRAITS<T>::Parse(text);
            first._text = text;
            break;
        case KNOB_MODE_ACCUMULATE:
            first._value = KNOB_TRAITS<T>::Combine(first._value, KNOB_TRAITS<T>::Parse(text));
            first._text = text;
            break;
        case KNOB_MODE_APPEND:
            _values.PushBack(text);
            break;
        default:
            if (MessageTypeAssert.on())
                KnobAssertFailed(__FILE__, __LINE__, fn,
                                 "unknown mode " + std::to_string(int(_mode)) + " for knob '" + _name + "'");
            break;
    }
    ++_set_count;
}

// A family heading: a knob without a name whose purpose is the heading.
class KNOB_FAMILY : public KNOB<bool> {
  public:
    KNOB_FAMILY(const std::string& family, const std::string& description)
        : KNOB<bool>(KNOB_MODE_FAMILY, family, "", "", description) {}
    ~KNOB_FAMILY() override {}
};

// The tool's part of the command line: the elements after "-t" up to the
// next "--". False without "-t" or with "--" before it.
bool FindToolArguments(int32_t argc, char** argv, int32_t* count, char*** tool_argv);

// The framework's knobs.
extern KNOB<bool> KnobAppendLogFile;
extern KNOB<int> KnobPauseAbort;
extern KNOB<int> KnobCheckLocks;
extern KNOB<std::string> KnobMesgOff;
extern KNOB<std::string> KnobMesgOn;
extern KNOB<bool> KnobProfile;
extern KNOB<bool> KnobStatistic;
extern KNOB<bool> KnobSlowAsserts;
extern KNOB<bool> KnobHelpShort;  // -h
extern KNOB<bool> KnobHelp;       // -help
extern KNOB<std::string> KnobLogFile;
extern KNOB<bool> KnobUniqueLogFile;
extern KNOB<bool> KnobShortName;
extern KNOB<bool> KnobUseDynsym;

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_KNOB_H
