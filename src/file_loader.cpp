// Exclude, include and suppression rules.
#include "file_loader.h"

#include <cstdio>
#include <istream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

// Lines longer than this are still read whole by nextLine and then skipped with a warning by
// nextRuleLine.
const size_t kMaxLine = 1023;

// Lowers only A to Z; bytes from 0x80 up are left alone, so UTF-8 sequences in rule text pass
// through unchanged.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool startsWith(const std::string& s, const char* p) {
  // False when s is shorter than p, since compare then sees fewer characters.
  return s.compare(0, std::char_traits<char>::length(p), p) == 0;
}

// Leading spaces and tabs removed.
std::string skipLeadingBlanks(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Reads the next line; drops a carriage return before the newline. Over-long
// lines are read whole (nothing after them is lost) and flagged.
bool nextLine(std::istream& in, std::string& line, bool& tooLong) {
  // std::getline has no length limit, so a long line never splits into two rule lines.
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  tooLong = line.size() > kMaxLine;
  return true;
}

std::string where(const std::string& file, unsigned lineNo) {
  return file + ":" + std::to_string(lineNo) + ": ";
}

// Matching state: piece index, position in the name, pending star flags.
struct Matcher {
  const std::string& t;
  const CHNPattern& p;
  // One slot for each piece index 0..size, each name position 0..length and each of the four flag
  // pairs, so each state is solved once.
  std::vector<signed char> memo;  // per (piece, pos, flags): -1 unknown

  Matcher(const std::string& name, const CHNPattern& pieces)
      : t(name), p(pieces), memo((pieces.size() + 1) * (name.size() + 1) * 4, -1) {}

  // The part of the name left after the last piece is accepted when it is empty, by a pending star
  // when it holds no backslash, by a pending folder star when it starts with a backslash, and by
  // both together otherwise.
  bool tail(size_t pos, bool star, bool pathStar) const {
    if (pos == t.size()) return true;
    size_t bs = t.find('\\', pos);
    if (bs == std::string::npos) return star;
    if (bs == pos) return pathStar;
    return star && pathStar;
  }

  bool run(size_t i, size_t pos, bool star, bool pathStar) {
    // The (piece, position) row index is shifted left two bits, with a pending star in bit 1 and a
    // pending folder star in bit 0; the largest key is one below the memo size.
    size_t key = ((i * (t.size() + 1) + pos) << 2) | (star ? 2 : 0) | (pathStar ? 1 : 0);
    if (memo[key] >= 0) return memo[key] != 0;
    bool r = false;
    if (i == p.size()) {
      r = tail(pos, star, pathStar);
    } else if (p[i] == "*") {
      r = run(i + 1, pos, true, pathStar);
    } else if (p[i] == "\\*" || p[i] == "/*") {
      r = run(i + 1, pos, star, true);
    } else {
      const std::string& lit = p[i];
      // Without a pending star a literal must sit exactly at pos; with one, each later place it is
      // found is tried in turn until one succeeds.
      if (!star && !pathStar) {
        r = t.compare(pos, lit.size(), lit) == 0 && run(i + 1, pos + lit.size(), false, false);
      } else {
        for (size_t at = t.find(lit, pos); at != std::string::npos && !r;
             at = t.find(lit, at + 1)) {
          r = run(i + 1, at + lit.size(), false, false);
          // An empty literal is tried only at pos.
          if (lit.empty()) break;
        }
      }
    }
    memo[key] = r ? 1 : 0;
    return r;
  }
};

// Reads a whole file as bytes. The name is UTF-8 text: opened through its
// wide form when that fits in 261 wide characters, else as given.
bool readFileBytes(const std::string& path, std::string& out) {
  FILE* f = nullptr;
#ifdef _WIN32
  // 261 wide characters include the terminator; when the name is not valid UTF-8 or does not fit,
  // MultiByteToWideChar returns 0 and the narrow name is used.
  wchar_t wide[261];
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide, 261);
  if (n > 0) f = _wfopen(wide, L"rb");
  else f = std::fopen(path.c_str(), "rb");
#else
  f = std::fopen(path.c_str(), "rb");
#endif
  if (!f) return false;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// What is at a path: 0 nothing, 1 a file (or anything but a folder), 2 a folder.
int pathKind(const std::string& path) {
#ifdef _WIN32
  wchar_t wide[261];
  DWORD a;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide, 261);
  if (n > 0) a = GetFileAttributesW(wide);
  else a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return 0;
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
#else
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 2 : 1;
#endif
}

// UTF-8 in one to four bytes; example: U+00E9 gives C3 A9.
void putUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// UTF-16 text after its byte-order mark, as UTF-8. False when it is not
// well-formed (an odd number of bytes, a surrogate without its pair); the
// faulty units then become U+FFFD.
bool utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian, std::string& out) {
  // An odd byte count marks the text faulty; end leaves out the last lone byte, which becomes one
  // U+FFFD after the loop.
  bool ok = (bytes.size() - start) % 2 == 0;
  size_t end = bytes.size() - (bytes.size() - start) % 2;
  auto unit = [&](size_t i) -> uint32_t {
    uint32_t a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = start; i < end; i += 2) {
    uint32_t u = unit(i);
    // A high surrogate is joined only when a whole following unit exists (i + 3 < end) and is a
    // low surrogate. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < end) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Any surrogate still here is unpaired and becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) {
      ok = false;
      u = 0xFFFD;
    }
    putUtf8(out, u);
  }
  if (!ok && end != bytes.size()) putUtf8(out, 0xFFFD);
  return ok;
}

}  // namespace

// ---- free helpers ----

std::string getConfigFallbackPath(const std::string& name) {
  // Keeps only the file name part. Example: cfg/win.sup gives ..\config\win.sup.
  std::string n = name;
  for (char& c : n)
    if (c == '/') c = '\\';
  size_t bs = n.rfind('\\');
  if (bs != std::string::npos) n = n.substr(bs + 1);
  return std::string("..") + "\\" + "config" + "\\" + n;
}

std::string joinFilterPath(const std::string& fileName, const std::string& folder, bool withTag) {
  // Example: win.sup in C:\cfg with the tag gives C:\cfg\quilmr\win.sup; an empty folder returns
  // the file name alone, without the tag.
  if (folder.empty()) return fileName;
  std::string r = folder;
  size_t bs = folder.rfind('\\');
  if (bs == std::string::npos || bs + 1 != folder.size()) r += "\\";
  if (withTag) r += "quilmr\\";
  return r + fileName;
}

void normalizePath(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    else if (c == '/') c = '\\';
  }
  // Only one trailing backslash is dropped: C:/Lib/ gives c:\lib.
  if (!s.empty() && s.back() == '\\') s.pop_back();
}

CHNPattern starCut(const std::string& pattern) {
  CHNPattern out;
  std::string s = pattern;
  size_t p;
  // Example: a*b* gives {a, *, b, *}; text between stars is never an empty piece, so ** gives {*,
  // *}.
  while ((p = s.find('*')) != std::string::npos) {
    if (p > 0) out.push_back(s.substr(0, p));
    out.push_back("*");
    s = s.substr(p + 1);
  }
  if (!s.empty()) out.push_back(s);
  return out;
}

CHNPattern folderCut(const std::string& pattern) {
  CHNPattern out;
  std::string s = pattern;
  size_t a;
  // Folder stars are cut out before single stars, so c:\w\*\x* gives {c:\w, \*, \x, *}.
  while ((a = s.find("\\*")) != std::string::npos) {
    if (a > 0) {
      std::string r = s.substr(0, a);
      if (r.find('*') != std::string::npos) {
        CHNPattern c = starCut(r);
        out.insert(out.end(), c.begin(), c.end());
      } else {
        out.push_back(r);
      }
    }
    out.push_back("\\*");
    s = s.substr(a + 2);
  }
  if (!s.empty()) {
    CHNPattern c = starCut(s);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

bool wildcardMatch(const std::string& name, const CHNPattern& pieces) {
  // Example: folderCut of c:\windows\* is {c:\windows, \*}; it matches c:\windows and
  // c:\windows\system32 but not c:\windowsx, whose leftover x has no backslash and no plain star
  // pending.
  Matcher m(name, pieces);
  return m.run(0, 0, false, false);
}

// ---- the loader ----

CHNFileLoader* CHNFileLoader::instance() {
  // Made at the first call and never deleted.
  static CHNFileLoader* loader = new CHNFileLoader();
  return loader;
}

CHNFileLoader::~CHNFileLoader() = default;

void CHNFileLoader::clear() {
  // The rule lists hold pointers that intern hands out into patternPool_, so the pool is emptied
  // together with them.
  moduleRules_.clear();
  functionRules_.clear();
  dirPatterns_.clear();
  dirExceptions_.clear();
  patternPool_.clear();
}

void CHNFileLoader::warn(const std::string& line) const {
  // warn needs only log_; verbose below also needs verbose_.
  if (log_) log_(line);
}

void CHNFileLoader::verbose(const std::string& line) const {
  if (log_ && verbose_) log_(line);
}

const CHNPattern* CHNFileLoader::intern(const CHNPattern& p) {
  // Equal patterns share one pooled copy.
  return &*patternPool_.insert(p).first;
}

void CHNFileLoader::addModuleRule(const std::string& lowered, bool listFlag) {
  const CHNPattern* mod = intern(starCut(lowered));
  const CHNPattern* rtn = intern(CHNPattern{"*"});
  uint8_t flag = listFlag ? 1 : 0;
  // A rule with the same pattern and flag is not added twice; the same pattern with the other flag
  // is kept, and since isExcludedModule stops at the first match, the earlier rule wins.
  for (const CHNFilterEntry& e : moduleRules_)
    if (*e.first == *mod && e.listFlag == flag) return;
  CHNFilterEntry e;
  e.first = mod;
  e.second.insert(rtn);
  e.listFlag = flag;
  moduleRules_.push_back(e);
}

bool CHNFileLoader::addSymbol(const std::wstring& text, int kind, bool listFlag, bool exception) {
  // Rules are 8-bit text; a character beyond it cannot be stored.
  if (text.size() > 1024) {
    verbose("CHNFileLoader::addSymbol: failed to convert string - (too long)");
    return false;
  }
  std::string narrow;
  narrow.reserve(text.size());
  for (wchar_t c : text) {
    if (static_cast<unsigned long>(c) > 0xFF) {
      verbose("CHNFileLoader::addSymbol: failed to convert string - (character beyond 8 bits)");
      return false;
    }
    // Each unit of value 0 to 255 becomes the byte of the same value.
    narrow.push_back(static_cast<char>(c));
  }
  return addSymbol(narrow, kind, listFlag, exception);
}

bool CHNFileLoader::addSymbol(const std::string& text, int kind, bool listFlag, bool exception) {
  // An exception ignores kind and listFlag: it is only lowered and cut on stars.
  if (exception) {
    dirExceptions_.push_back(starCut(lowerAscii(text)));
    return true;
  }
  switch (kind) {
    case kModule:
      addModuleRule(lowerAscii(text), listFlag);
      break;
    case kFunction: {
      // Format function!module, split at the first '!'; a missing module part means any module.
      // Only the module part is normalized, so the function pattern keeps its case.
      size_t bang = text.find('!');
      std::string f = text.substr(0, bang);
      std::string m = bang == std::string::npos ? std::string() : text.substr(bang + 1);
      if (m.empty()) m = "*";
      normalizePath(m);
      const CHNPattern* fp = intern(starCut(f));
      const CHNPattern* mp = intern(starCut(m));
      uint8_t flag = listFlag ? 1 : 0;
      // Only the function pattern and flag are compared, so a later rule with the same function
      // and flag but another module adds nothing.
      for (const CHNFilterEntry& e : functionRules_)
        if (*e.first == *fp && e.listFlag == flag) return true;
      CHNFilterEntry e;
      e.first = fp;
      e.second.insert(mp);
      e.listFlag = flag;
      functionRules_.push_back(e);
      break;
    }
    case kDirectory: {
      std::string d = text;
      normalizePath(d);
      // Directories are lowered, get backslashes and lose one trailing backslash before folderCut.
      dirPatterns_.push_back(folderCut(d));
      break;
    }
    // Unknown kinds are ignored but still count as added.
    default:
      break;
  }
  return true;
}

void CHNFileLoader::buildDefaultLists(const CHNFilterDefaults& d) {
  if (d.ignoreSystemLibraries) {
    // The system folder pattern has no folder star, so it matches that folder only; the two
    // subfolder patterns below end in one and match those folders and every folder beneath them.
    if (!d.systemDir.empty()) {
      std::string s = d.systemDir;
      normalizePath(s);
      dirPatterns_.push_back(folderCut(s));
    }
    if (!d.windowsDir.empty()) {
      for (const char* sub : {"\\WinSxS\\*", "\\SysWOW64\\*"}) {
        std::string s = d.windowsDir + sub;
        normalizePath(s);
        dirPatterns_.push_back(folderCut(s));
      }
    }
  }
  // Modules from the configuration are normalized like paths and added as exclusions (flag 1).
  for (std::string m : d.excludedModules) {
    normalizePath(m);
    verbose("INFO: Add excluded module: " + m);
    addModuleRule(m, true);
  }
  for (std::string m : d.excludedDirs) {
    normalizePath(m);
    verbose("INFO: Add excluded path: " + m);
    dirPatterns_.push_back(folderCut(m));
  }
}

bool CHNFileLoader::openRuleFile(const std::string& path, std::istringstream& in) {
  std::string bytes;
  int kind = pathKind(path);
  // Only a path that exists and is not a folder is read; lastOpenFailure_ then names the reason,
  // and it is cleared on success.
  if (kind != 1 || !readFileBytes(path, bytes)) {
    lastOpenFailure_ = kind == 0 ? "not found" : kind == 2 ? "is a folder, not a file" : "cannot be read";
    verbose("Failed to open file " + path);
    return false;
  }
  lastOpenFailure_.clear();
  in.str(decodeRuleText(bytes, path));
  return true;
}

std::string CHNFileLoader::decodeRuleText(const std::string& bytes, const std::string& name) const {
  auto has = [&](const char* mark, size_t n) { return bytes.size() >= n && bytes.compare(0, n, mark, n) == 0; };
  // A byte-order mark says how the text is encoded; rules are kept as UTF-8.
  if (has("\xEF\xBB\xBF", 3)) return bytes.substr(3);
  bool little = has("\xFF\xFE", 2), big = has("\xFE\xFF", 2);
  // Without a byte-order mark the bytes are used as they are.
  if (!little && !big) return bytes;
  std::string out;
  // Decoding starts after the two mark bytes; faulty units come out as U+FFFD, so the rest of the
  // file is still read.
  if (!utf16ToUtf8(bytes, 2, big, out))
    warn("Warning: " + name + ": malformed UTF-16 text (an odd number of bytes or a broken surrogate pair); " +
         "the faulty characters are read as U+FFFD");
  return out;
}

bool CHNFileLoader::nextRuleLine(std::istream& in, const std::string& name, unsigned& lineNo,
                                 std::string& line) const {
  std::string raw;
  bool tooLong = false;
  while (nextLine(in, raw, tooLong)) {
    // Every physical line is counted, skipped ones included, so warnings give the real line
    // number.
    ++lineNo;
    if (tooLong) {
      warn("Warning: " + where(name, lineNo) + "line longer than 1023 characters, ignored");
      continue;
    }
    if (raw.find('\0') != std::string::npos) {
      warn("Warning: " + where(name, lineNo) + "line holds a NUL byte, ignored");
      continue;
    }
    line = skipLeadingBlanks(raw);
    // Blank lines and lines whose first non-blank character is # are skipped; trailing blanks stay
    // in the rule text.
    if (line.empty() || line[0] == '#') continue;
    return true;
  }
  return false;
}

bool CHNFileLoader::initFilterFile(const std::string& path, bool listFlag) {
  std::istringstream in;
  // False only when the file cannot be opened; bad lines inside only produce warnings.
  if (!openRuleFile(path, in)) return false;
  readFilterStream(in, path, listFlag);
  return true;
}

void CHNFileLoader::readFilterStream(std::istream& in, const std::string& name, bool listFlag) {
  enum Section { kNone, kSecModule, kSecFunction, kSecDirectory, kSecDirException } sec = kNone;
  std::string line;
  unsigned lineNo = 0;
  while (nextRuleLine(in, name, lineNo, line)) {
    // Any line starting with [ is a header, so no rule can start with it; text after ] is ignored
    // and titles are case-sensitive.
    if (line[0] == '[') {
      size_t close = line.find(']', 1);
      if (close == std::string::npos) {
        warn("Warning: " + where(name, lineNo) + "section header without ']', ignored");
        continue;
      }
      std::string title = line.substr(1, close - 1);
      if (title == "Module") sec = kSecModule;
      else if (title == "Function") sec = kSecFunction;
      else if (title == "Directory") sec = kSecDirectory;
      else if (title == "DirException") sec = kSecDirException;
      else {
        sec = kNone;
        warn("Warning: " + where(name, lineNo) + "unknown section [" + title +
             "], its lines are ignored");
      }
      continue;
    }
    bool ok = true;
    const char* what = "module";
    switch (sec) {
      // Lines before the first header, or under an unknown one, are skipped without a warning of
      // their own.
      case kNone:
        continue;
      case kSecModule:
        ok = addSymbol(line, kModule, listFlag, false);
        break;
      case kSecDirException:
        // These go to the exceptions checked by isExcludedDir.
        ok = addSymbol(line, kModule, listFlag, true);
        break;
      case kSecFunction:
        ok = addSymbol(line, kFunction, listFlag, false);
        what = "function";
        break;
      case kSecDirectory:
        ok = addSymbol(line, kDirectory, listFlag, false);
        what = "directory";
        break;
    }
    if (!ok) verbose("Reading file " + name + ": failed to add " + what + " - " + line);
  }
}

bool CHNFileLoader::initSuppressionFile(const std::string& path) {
  std::istringstream in;
  if (!openRuleFile(path, in)) return false;
  readSuppressionStream(in, path);
  return true;
}

void CHNFileLoader::readSuppressionStream(std::istream& in, const std::string& name) {
  // Example record: {, a name line, the tag line, fun:malloc, obj:x.dll, } adds malloc as a
  // function rule for any module; only the first frame line of a record is used.
  enum State { kOut, kName, kTool, kFrames, kSkip } st = kOut;
  bool firstFrame = true;
  std::string line;
  unsigned lineNo = 0;
  while (nextRuleLine(in, name, lineNo, line)) {
    switch (st) {
      case kOut:
        // A record starts with "{"; any other line stands for the record's
        // name, and the line after it is the tool line.
        st = line[0] == '{' ? kName : kTool;
        break;
      case kName:
        st = kTool;
        break;
      case kTool:
        if (line[0] == '}') {
          // A } where the tag belongs ends the record with nothing added.
          warn("Warning: " + where(name, lineNo) + "suppression record without its tag, ignored");
          st = kOut;
        } else if (startsWith(line, "Quilmr:Leak")) {
          st = kFrames;
          firstFrame = true;
        } else {
          // Other records with the tag prefix are skipped quietly; anything else is warned about,
          // and its lines are skipped until }.
          if (!startsWith(line, "Quilmr:"))
            warn("Warning: " + where(name, lineNo) +
                 "suppression record without its tag, ignored");
          st = kSkip;
        }
        break;
      case kFrames:
        if (line[0] == '}') {
          st = kOut;
          break;
        }
        if (firstFrame) {
          firstFrame = false;
          size_t colon = line.find(':');
          std::string kind = colon == std::string::npos ? line : line.substr(0, colon);
          std::string text = colon == std::string::npos ? std::string() : line.substr(colon + 1);
          // A first frame with empty text or a lone star adds nothing; suppressions that are added
          // are always exclusions (flag 1).
          if (text.empty() || text == "*") break;
          if (kind == "obj") {
            if (!addSymbol(text, kModule, true, false))
              verbose("Failed to add suppressed module " + text);
          } else if (kind == "fun") {
            if (!addSymbol(text, kFunction, true, false))
              verbose("Failed to add suppressed function " + text);
          } else {
            warn("Warning: " + where(name, lineNo) + "frame line neither obj: nor fun:, ignored");
          }
        }
        break;
      case kSkip:
        if (line[0] == '}') st = kOut;
        break;
    }
  }
}

bool CHNFileLoader::isExcludedModule(const std::string& modulePath) const {
  // Matches the lower-cased file name part against the module rules in order, and the first match
  // decides. With no match the module counts as excluded when any include rule (flag 0) exists:
  // with only an include rule app*.dll, app1.dll is kept and other.dll is excluded.
  size_t bs = modulePath.rfind('\\');
  std::string f = bs == std::string::npos ? modulePath : modulePath.substr(bs + 1);
  normalizePath(f);
  bool anyInclude = false;
  for (const CHNFilterEntry& e : moduleRules_) {
    if (wildcardMatch(f, *e.first)) return e.listFlag != 0;
    if (e.listFlag == 0) anyInclude = true;
  }
  return anyInclude;
}

bool CHNFileLoader::isExcludedDir(const std::string& modulePath) const {
  size_t bs = modulePath.rfind('\\');
  // A path without a backslash has no folder and is never excluded.
  if (bs == std::string::npos) return false;
  std::string folder = modulePath.substr(0, bs);
  normalizePath(folder);
  std::string file = modulePath.substr(bs + 1);
  // The first folder pattern that matches decides: excluded unless the file name part matches a
  // DirException pattern.
  for (const CHNPattern& p : dirPatterns_) {
    if (!wildcardMatch(folder, p)) continue;
    for (const CHNPattern& ex : dirExceptions_)
      if (wildcardMatch(file, ex)) return false;
    return true;
  }
  return false;
}

bool CHNFileLoader::isExcludedFunction(const std::string& modulePath,
                                       const std::string& routine) const {
  size_t bs = modulePath.rfind('\\');
  std::string f = bs == std::string::npos ? modulePath : modulePath.substr(bs + 1);
  normalizePath(f);
  // With no deciding match the result is true when either list holds any include rule (flag 0).
  bool result = false;
  auto routineMatches = [&](const CHNFilterEntry& e) {
    for (const CHNPattern* r : e.second)
      if (wildcardMatch(routine, *r)) return true;
    return false;
  };
  // Module rules are tried on the file name part and on the full path as given, each together with
  // their routine patterns, which addModuleRule sets to a lone star; function rules below test the
  // routine first and then their module patterns on the file name part.
  for (const CHNFilterEntry& e : moduleRules_) {
    if (e.listFlag == 0) result = true;
    if (wildcardMatch(f, *e.first) && routineMatches(e)) return e.listFlag != 0;
    if (wildcardMatch(modulePath, *e.first) && routineMatches(e)) return e.listFlag != 0;
  }
  for (const CHNFilterEntry& e : functionRules_) {
    if (e.listFlag == 0) result = true;
    if (!wildcardMatch(routine, *e.first)) continue;
    for (const CHNPattern* m : e.second)
      if (wildcardMatch(f, *m)) return e.listFlag != 0;
  }
  return result;
}
