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

TEST(FunctionListCopy, SameFunctionsWithoutLinesOrInlinedCalls) {
  const std::string fixture = symserver::WindowsPath(SYM_COPY_FIXTURE);
  std::vector<symserver::BYTE_EDIT> edits = symserver::FunctionListEdits(fixture);
  size_t names = 0, inlined = 0;
  for (const symserver::BYTE_EDIT& e : edits) {
    if (e.from == 'e' && e.to == '_') ++names;
    if ((e.from == 0x11 || e.from == 0x55) && e.to == 0x5a) ++inlined;
  }
  EXPECT_EQ(names, 1u);
  EXPECT_GT(inlined, 0u);
  EXPECT_EQ(names + inlined, edits.size());

  HANDLE copy = symserver::CopyForFunctionList(fixture);
  ASSERT_NE(copy, nullptr);
  Session session;
  ASSERT_TRUE(session.ready());
  FUNCTIONS own = session.Functions(nullptr, fixture, 0x10000000);
  FUNCTIONS copied = session.Functions(copy, fixture, 0x20000000);
  CloseHandle(copy);
  EXPECT_EQ(own, copied);
  // Enough of them to mean something, templates among them.
  std::set<std::string> expected = {"main", "tally", "makeItems", "heaviest<std::vector<(anonymous namespace)::Item> >"};
  bool templated = false;
  for (const auto& f : own) {
    expected.erase(f.second);
    templated = templated || f.second.find('<') != std::string::npos;
  }
  EXPECT_TRUE(expected.empty()) << "missing " << *expected.begin();
  EXPECT_TRUE(templated);
  EXPECT_GE(own.size(), 10u);
  // The copy has no line tables: dbghelp finds a line for main in the
  // module only.
  for (const auto& f : own) {
    if (f.second != "main") continue;
    EXPECT_TRUE(session.HasLine(0x10000000 + f.first));
    EXPECT_FALSE(session.HasLine(0x20000000 + f.first));
  }
}

// A module whose debug information lies in a file of its own: nothing to
// edit, no copy.
TEST(FunctionListCopy, NoneWithoutDebugInformation) {
  const std::string plain = symserver::WindowsPath(SYM_COPY_PLAIN);
  EXPECT_TRUE(symserver::FunctionListEdits(plain).empty());
  EXPECT_EQ(symserver::CopyForFunctionList(plain), nullptr);
  EXPECT_TRUE(symserver::FunctionListEdits(plain + ".missing").empty());
}

}  // namespace
