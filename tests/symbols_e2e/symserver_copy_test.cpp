// The copy of a module from which the symbol server's dbghelp reads the
// module's functions: the same functions, at the same addresses, as dbghelp
// reads from the module itself; no line tables and no inlined calls.
#include <windows.h>
#include <dbghelp.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "dwarf_lines.h"

namespace {

typedef std::set<std::pair<DWORD64, std::string>> FUNCTIONS;

struct Collect {
  DWORD64 base;
  FUNCTIONS* into;
};

BOOL CALLBACK CollectFunction(PSYMBOL_INFO s, ULONG, PVOID context) {
  Collect* c = static_cast<Collect*>(context);
  if (s->Tag == 5 /* SymTagFunction */) c->into->insert({s->Address - c->base, std::string(s->Name, s->NameLen)});
  return TRUE;
}

class Session {
 public:
  Session() {
    SymSetOptions(SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    ready_ = SymInitialize(kProcess, nullptr, FALSE) != FALSE;
  }
  ~Session() {
    if (ready_) SymCleanup(kProcess);
  }
  bool ready() const { return ready_; }
  // The module's functions as dbghelp reads them from `file` (the module's
  // own file when null), loaded at `base` under the module's name.
  FUNCTIONS Functions(HANDLE file, const std::string& path, DWORD64 base) {
    FUNCTIONS result;
    std::wstring wide = symserver::WidePath(path);
    DWORD64 at = SymLoadModuleExW(kProcess, file, wide.c_str(), nullptr, base, 0, nullptr, 0);
    if (at == 0) return result;
    Collect c{at, &result};
    SymEnumSymbols(kProcess, at, "*", &CollectFunction, &c);
    return result;
  }
  bool HasLine(DWORD64 address) {
    IMAGEHLP_LINE64 line;
    memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD displacement = 0;
    return SymGetLineFromAddr64(kProcess, address, &displacement, &line) && line.LineNumber != 0;
  }

 private:
  HANDLE const kProcess = reinterpret_cast<HANDLE>(0x5c09);
  bool ready_ = false;
};

// Each program's function list from its copy, against the list from the
// module itself: an optimised C++ program full of inlined calls (templates,
// lambdas, containers, a local class), a program of files built with DWARF 4
// and 5, unoptimised and optimised, and a library.
TEST(FunctionListCopy, SameFunctionsWithoutLines) {
  struct Case {
    const char* path;
    std::set<std::string> names;  // some it must hold
  };
  const Case cases[] = {
      {SYM_COPY_FIXTURE,
       {"main", "tally", "makeItems", "heaviest<std::vector<(anonymous namespace)::Item> >", "guarded",
        "Guard::~Guard", "operator()"}},
      {SYM_COPY_APP, {"main", "SymStaticAlpha", "SymStaticBeta", "SymInlineEntry", "SymRelPathRoutine"}},
      {SYM_COPY_LIB, {"SymLibHidden"}},
  };
  for (const Case& c : cases) {
    const std::string module = symserver::WindowsPath(c.path);
    SCOPED_TRACE(module);
    // The line section renamed, and every unit rewritten in its place.
    std::vector<symserver::FILE_PATCH> patches = symserver::FunctionListPatches(module);
    size_t renames = 0, units = 0;
    for (const symserver::FILE_PATCH& p : patches) {
      if (p.bytes.size() == 1 && p.bytes[0] == '_' && p.zeros == 0) ++renames;
      if (p.zeros != 0) ++units;
    }
    EXPECT_EQ(renames, 1u);
    EXPECT_GT(units, 0u);

    HANDLE copy = symserver::CopyForFunctionList(module);
    ASSERT_NE(copy, nullptr);
    Session session;
    ASSERT_TRUE(session.ready());
    FUNCTIONS own = session.Functions(nullptr, module, 0x10000000);
    FUNCTIONS copied = session.Functions(copy, module, 0x20000000);
    CloseHandle(copy);
    EXPECT_EQ(own, copied);
    std::set<std::string> expected = c.names;
    for (const auto& f : own) expected.erase(f.second);
    EXPECT_TRUE(expected.empty()) << "missing " << *expected.begin();
    EXPECT_GE(own.size(), c.names.size());
    // The copy has no line tables: dbghelp finds a line for main in the
    // module only.
    for (const auto& f : own) {
      if (f.second != "main" && f.second != "SymLibHidden") continue;
      EXPECT_TRUE(session.HasLine(0x10000000 + f.first));
      EXPECT_FALSE(session.HasLine(0x20000000 + f.first));
    }
  }
}

// A module whose debug information lies in a file of its own: nothing to
// change, no copy.
TEST(FunctionListCopy, NoneWithoutDebugInformation) {
  const std::string plain = symserver::WindowsPath(SYM_COPY_PLAIN);
  EXPECT_TRUE(symserver::FunctionListPatches(plain).empty());
  EXPECT_EQ(symserver::CopyForFunctionList(plain), nullptr);
  EXPECT_TRUE(symserver::FunctionListPatches(plain + ".missing").empty());
}

// Debug information the rewrite does not know is left as it is (the copy
// then keeps it whole): one compile unit with a function, changed one way
// at a time.
TEST(FunctionListCopy, RewriteRefusesWhatItCannotRead) {
  // Abbreviations: 1 compile unit {name: string}, with children; 2 function
  // {name: string, low_pc: addr, completes: `declForm`}, without.
  auto abbrevs = [](uint8_t declForm, uint8_t nameForm) {
    return std::vector<uint8_t>{1, 0x11, 1, 0x03, 0x08, 0, 0,
                                2, 0x2e, 0, 0x03, nameForm, 0x11, 0x01, 0x47, declForm, 0, 0, 0};
  };
  // A unit of `version` (a unit of type `unitType` from version 5 on) whose
  // function's completed declaration is the unit's own entry.
  auto unit = [](uint16_t version, uint8_t unitType, uint32_t extra) {
    std::vector<uint8_t> u = {0, 0, 0, 0, static_cast<uint8_t>(version), 0};
    if (version >= 5) u.insert(u.end(), {unitType, 8, 0, 0, 0, 0});
    else u.insert(u.end(), {0, 0, 0, 0, 8});
    const uint8_t root = static_cast<uint8_t>(u.size());
    u.insert(u.end(), {1, 'u', 0, 2, 'f', 0, 0, 0x10, 0, 0, 0, 0, 0, 0, root, 0, 0, 0, 0});
    u.resize(u.size() + extra, 0);
    uint32_t length = static_cast<uint32_t>(u.size() - 4);
    memcpy(u.data(), &length, 4);
    return u;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> info, abbrev;
    size_t cut;      // bytes taken off the section's end
    bool rewritten;  // and then with this many zeros after the entries
    size_t padding;
  };
  const Case cases[] = {
      {"a version 4 unit", unit(4, 0, 8), abbrevs(0x13, 0x08), 0, true, 8},
      {"a version 5 compile unit", unit(5, 1, 0), abbrevs(0x13, 0x08), 0, true, 0},
      {"a version 5 type unit", unit(5, 2, 0), abbrevs(0x13, 0x08), 0, false, 0},
      {"a version 6 unit", unit(6, 1, 0), abbrevs(0x13, 0x08), 0, false, 0},
      {"a completed declaration in another unit", unit(4, 0, 0), abbrevs(0x10, 0x08), 0, false, 0},
      {"a form not known here", unit(4, 0, 0), abbrevs(0x13, 0x7f), 0, false, 0},
      {"a unit cut short", unit(4, 0, 0), abbrevs(0x13, 0x08), 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<symserver::FILE_PATCH> units;
    std::vector<uint8_t> abbrev;
    bool rewritten = symserver::FunctionListDebugInfo(c.info.data(), c.info.size() - c.cut, c.abbrev.data(),
                                                      c.abbrev.size(), &units, &abbrev);
    EXPECT_EQ(rewritten, c.rewritten);
    if (!rewritten) {
      EXPECT_TRUE(units.empty());
      continue;
    }
    // Everything here names the function: the unit comes back as it was,
    // with the same abbreviations, and keeps its size.
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].at, 0u);
    EXPECT_EQ(units[0].bytes, std::vector<uint8_t>(c.info.begin(), c.info.end() - c.padding));
    EXPECT_EQ(units[0].zeros, c.padding);
    EXPECT_EQ(abbrev, c.abbrev);
  }
}

}  // namespace
