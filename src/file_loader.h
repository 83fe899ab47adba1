// Exclude, include and suppression rules: what the leak report leaves out.
//
// The user narrows the report with modules, routines and folders. Every rule
// is a wildcard pattern stored as its pieces (the text cut at its stars), and
// every piece list is interned once in the loader's pool.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

// One pattern cut into pieces: "*" (any run), "\\*" (this folder and all
// below it) or a literal text without stars.
typedef std::vector<std::string> CHNPattern;

// A module rule (first: module pattern, second: {"*"}) or a function rule
// (first: routine pattern, second: {module pattern}).
struct CHNFilterEntry {
  const CHNPattern* first = nullptr;
  std::set<const CHNPattern*> second;
  uint8_t listFlag = 1;  // 1 excludes, 0 includes
};

// The rules that come from knobs rather than files.
struct CHNFilterDefaults {
  std::string systemDir;   // empty: not known
  std::string windowsDir;  // empty: not known
  bool ignoreSystemLibraries = false;
  std::vector<std::string> excludedModules;
  std::vector<std::string> excludedDirs;
};

class CHNFileLoader {
 public:
  enum Kind { kModule = 0, kFunction = 1, kDirectory = 2 };

  static CHNFileLoader* instance();
  virtual ~CHNFileLoader();

  // Forgets every rule (each report loads the files afresh).
  void clear();

  // Rules from the tool's knobs (system folders, excluded modules and dirs).
  void buildDefaultLists();
  void buildDefaultLists(const CHNFilterDefaults& d);

  // Exclude (listFlag 1) or include (listFlag 0) file; false when it cannot
  // be opened.
  bool initFilterFile(const std::string& path, bool listFlag);
  bool initSuppressionFile(const std::string& path);
  // Why the last file that could not be opened failed: "not found", "is a
  // folder, not a file" or "cannot be read"; empty after a successful open.
  const std::string& lastOpenFailure() const { return lastOpenFailure_; }
  // The text of a rule file as UTF-8: a UTF-8 byte-order mark is dropped,
  // UTF-16 with its mark (either byte order) is decoded.
  std::string decodeRuleText(const std::string& bytes, const std::string& name) const;
  // The same readers over an open stream; name is used in warnings.
  void readFilterStream(std::istream& in, const std::string& name, bool listFlag);
  void readSuppressionStream(std::istream& in, const std::string& name);

  // Adds one rule; false only when the text cannot be converted to 8-bit text.
  bool addSymbol(const std::wstring& text, int kind, bool listFlag, bool exception);
  bool addSymbol(const std::string& text, int kind, bool listFlag, bool exception);

  bool isExcludedModule(const std::string& modulePath) const;
  bool isExcludedDir(const std::string& modulePath) const;
  bool isExcludedFunction(const std::string& modulePath, const std::string& routine) const;

  // Where diagnostic lines go (the tool's log in the checker); verbose lines
  // are written only when verbose is set. Warnings about bad lines always are.
  typedef void (*LogSink)(const std::string& line);
  void setLog(LogSink sink, bool verbose) { log_ = sink; verbose_ = verbose; }

  const std::vector<CHNFilterEntry>& moduleRules() const { return moduleRules_; }
  const std::vector<CHNFilterEntry>& functionRules() const { return functionRules_; }
  const std::vector<CHNPattern>& dirPatterns() const { return dirPatterns_; }
  const std::vector<CHNPattern>& dirExceptions() const { return dirExceptions_; }

  CHNFileLoader() = default;

 private:
  const CHNPattern* intern(const CHNPattern& p);
  void addModuleRule(const std::string& lowered, bool listFlag);
  void warn(const std::string& line) const;
  // Reads a whole rule file into in; false (logged) when it cannot be opened.
  bool openRuleFile(const std::string& path, std::istringstream& in);
  // The next line that holds a rule: over-long lines are warned about and
  // skipped, as are blank and comment lines. lineNo counts every line read.
  bool nextRuleLine(std::istream& in, const std::string& name, unsigned& lineNo,
                    std::string& line) const;
  void verbose(const std::string& line) const;

  std::vector<CHNFilterEntry> moduleRules_;
  std::vector<CHNFilterEntry> functionRules_;
  std::vector<CHNPattern> dirPatterns_;
  std::vector<CHNPattern> dirExceptions_;
  std::set<CHNPattern> patternPool_;
  std::string lastOpenFailure_;
  LogSink log_ = nullptr;
  bool verbose_ = false;
};

// Clears the rules, then reads the knob rules and the three files with their
// fallbacks (Windows build: from the tool's configuration object).
void loadFilterFiles();

// "..\\config\\" + the file-name part of name.
std::string getConfigFallbackPath(const std::string& name);
// folder [+ "\\"] [+ "quilmr\\"] + file name; the file name alone for an
// empty folder.
std::string joinFilterPath(const std::string& fileName, const std::string& folder, bool withTag);
// Lower-cases A-Z, turns '/' into '\\', drops one trailing backslash.
void normalizePath(std::string& s);
// Pattern cutters.
CHNPattern starCut(const std::string& pattern);
CHNPattern folderCut(const std::string& pattern);
// Wildcard match of a name against a piece list, with backtracking: "*"
// matches any run (but not across a folder at the end of the name), "\\*"
// matches the folder itself and everything below it.
bool wildcardMatch(const std::string& name, const CHNPattern& pieces);
