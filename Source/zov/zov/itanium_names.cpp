// Reads the name part of an Itanium C++ ABI symbol. Only the name is read:
// the parameter types after it are left alone, template arguments inside it
// are skipped by their nesting.
#include "itanium_names.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace LEVEL_ZOVCLIENT {

namespace {

struct Operator {
    const char* code;
    const char* name;
};

const Operator kOperators[] = {
    {"nw", "operator new"},  {"na", "operator new[]"}, {"dl", "operator delete"}, {"da", "operator delete[]"},
    {"ps", "operator+"},     {"ng", "operator-"},      {"ad", "operator&"},       {"de", "operator*"},
    {"co", "operator~"},     {"pl", "operator+"},      {"mi", "operator-"},       {"ml", "operator*"},
    {"dv", "operator/"},     {"rm", "operator%"},      {"an", "operator&"},       {"or", "operator|"},
    {"eo", "operator^"},     {"aS", "operator="},      {"pL", "operator+="},      {"mI", "operator-="},
    {"mL", "operator*="},    {"dV", "operator/="},     {"rM", "operator%="},      {"aN", "operator&="},
    {"oR", "operator|="},    {"eO", "operator^="},     {"ls", "operator<<"},      {"rs", "operator>>"},
    {"lS", "operator<<="},   {"rS", "operator>>="},    {"eq", "operator=="},      {"ne", "operator!="},
    {"lt", "operator<"},     {"gt", "operator>"},      {"le", "operator<="},      {"ge", "operator>="},
    {"ss", "operator<=>"},   {"nt", "operator!"},      {"aa", "operator&&"},      {"oo", "operator||"},
    {"pp", "operator++"},    {"mm", "operator--"},     {"cm", "operator,"},       {"pm", "operator->*"},
    {"pt", "operator->"},    {"cl", "operator()"},     {"ix", "operator[]"},      {"qu", "operator?"},
};

class Reader {
  public:
    explicit Reader(const std::string& s) : s_(s), p_(0) {}

    bool Name(std::string* out) {
        if (Eat("N")) return Nested(out);
        if (Eat("St")) {
            std::string part;
            if (!Unqualified(&part)) return false;
            *out = "std::" + part;
            return SkipTemplateArgs();
        }
        if (Peek() == 'Z') return false;  // local names are not read
        if (!Unqualified(out)) return false;
        return SkipTemplateArgs();
    }

  private:
    char Peek(size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
    bool Eat(const char* text) {
        size_t n = std::strlen(text);
        if (s_.compare(p_, n, text) != 0) return false;
        p_ += n;
        return true;
    }

    bool Number(size_t* n) {
        if (!std::isdigit(static_cast<unsigned char>(Peek()))) return false;
        size_t v = 0;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) {
            v = v * 10 + static_cast<size_t>(Peek() - '0');
            if (v > s_.size()) return false;
            ++p_;
        }
        *n = v;
        return true;
    }

    bool SourceName(std::string* out) {
        size_t n;
        if (!Number(&n) || n == 0 || p_ + n > s_.size()) return false;
        *out = s_.substr(p_, n);
        p_ += n;
        if (out->compare(0, 10, "_GLOBAL__N") == 0) *out = "(anonymous namespace)";
        return true;
    }

    bool Unqualified(std::string* out) {
        if (std::isdigit(static_cast<unsigned char>(Peek()))) return SourceName(out);
        if (Peek() == 'L' && std::isdigit(static_cast<unsigned char>(Peek(1)))) {  // internal linkage
            ++p_;
            return SourceName(out);
        }
        for (const Operator& op : kOperators) {
            if (Eat(op.code)) {
                *out = op.name;
                return true;
            }
        }
        if (Eat("cv")) {  // conversion operator: its type is not read
            *out = "operator cast";
            return SkipType();
        }
        if (Eat("li")) {
            std::string suffix;
            if (!SourceName(&suffix)) return false;
            *out = "operator\"\" " + suffix;
            return true;
        }
        return false;
    }

    // A nested name: prefixes up to 'E'. Constructors and destructors take
    // the name of the class before them.
    bool Nested(std::string* out) {
        while (Peek() == 'r' || Peek() == 'V' || Peek() == 'K') ++p_;
        if (Peek() == 'R' || Peek() == 'O') ++p_;
        std::vector<std::string> parts;
        if (Eat("St")) parts.push_back("std");
        while (!Eat("E")) {
            if (p_ >= s_.size()) return false;
            std::string part;
            if (Peek() == 'S') {
                if (!Substitution(&part)) return false;
            } else if (Peek() == 'C' && std::strchr("12345I", Peek(1)) != nullptr) {
                p_ += 2;
                if (parts.empty()) return false;
                part = Last(parts.back());
            } else if (Peek() == 'D' && std::strchr("0125", Peek(1)) != nullptr) {
                p_ += 2;
                if (parts.empty()) return false;
                part = "~" + Last(parts.back());
            } else if (Peek() == 'I') {
                if (!SkipTemplateArgs()) return false;
                continue;
            } else if (Peek() == 'B') {  // ABI tag
                ++p_;
                std::string tag;
                if (!SourceName(&tag)) return false;
                continue;
            } else if (!Unqualified(&part)) {
                return false;
            }
            parts.push_back(part);
        }
        if (parts.empty()) return false;
        out->clear();
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i != 0) *out += "::";
            *out += parts[i];
        }
        return true;
    }

    static std::string Last(const std::string& qualified) {
        size_t at = qualified.rfind("::");
        return at == std::string::npos ? qualified : qualified.substr(at + 2);
    }

    // Only the standard abbreviations are read; a back reference to an
    // earlier component is not.
    bool Substitution(std::string* out) {
        static const struct {
            const char* code;
            const char* name;
        } kStd[] = {{"Sa", "std::allocator"},     {"Sb", "std::basic_string"}, {"Ss", "std::string"},
                    {"Si", "std::istream"},       {"So", "std::ostream"},      {"Sd", "std::iostream"}};
        for (const auto& s : kStd) {
            if (Eat(s.code)) {
                *out = s.name;
                return true;
            }
        }
        return false;
    }

    // Skips one type of a conversion operator: up to the template arguments
    // or the end of the enclosing name.
    bool SkipType() {
        int depth = 0;
        while (p_ < s_.size()) {
            char c = Peek();
            if (depth == 0 && (c == 'E' || c == 'I')) return true;
            if (!SkipToken(&depth)) return false;
            if (depth == 0) return true;
        }
        return false;
    }

    // One token of a type or a template argument list, keeping the nesting
    // of I/N/L/X ... E.
    bool SkipToken(int* depth) {
        char c = Peek();
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::string ignored;
            return SourceName(&ignored);
        }
        if (c == 'I' || c == 'N' || c == 'L' || c == 'X' || c == 'J') {
            ++*depth;
            ++p_;
            if (c == 'L' && Eat("_Z")) ++*depth;  // an encoding inside: closed by its own E
            return true;
        }
        if (c == 'E') {
            --*depth;
            ++p_;
            return *depth >= 0;
        }
        if (c == 'S' || c == 'T') {  // S_, S<seq>_, T_, T<n>_ or an abbreviation
            ++p_;
            if (c == 'S' && std::strchr("tabsiod", Peek()) != nullptr && Peek() != '\0') {
                ++p_;
                return true;
            }
            while (p_ < s_.size() && Peek() != '_') {
                if (!std::isalnum(static_cast<unsigned char>(Peek()))) return false;
                ++p_;
            }
            return Eat("_");
        }
        if (c == 'D') {  // two-letter builtins and pack expansions
            p_ += 2;
            return p_ <= s_.size();
        }
        if (c == 'u') {  // vendor type: a source name follows
            ++p_;
            std::string ignored;
            return SourceName(&ignored);
        }
        ++p_;
        return true;
    }

    bool SkipTemplateArgs() {
        if (Peek() != 'I') return true;
        int depth = 0;
        do {
            if (p_ >= s_.size() || !SkipToken(&depth)) return false;
        } while (depth > 0);
        return true;
    }

    const std::string& s_;
    size_t p_;
};

}  // namespace

bool UndecorateItaniumName(const std::string& symbol, std::string* out) {
    if (symbol.compare(0, 2, "_Z") != 0) return false;
    // Clones ("_Z3foov.constprop.0") name the routine they were made from.
    std::string encoded = symbol.substr(0, symbol.find('.'));
    if (encoded.size() > 2 && (encoded[2] == 'T' || encoded[2] == 'G')) return false;  // data, thunks, guards
    std::string name;
    std::string body = encoded.substr(2);
    Reader bodyReader(body);
    if (!bodyReader.Name(&name) || name.empty()) return false;
    *out = name;
    return true;
}

}  // namespace LEVEL_ZOVCLIENT
