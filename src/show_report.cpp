// The report writers: XML (.vsk) and text (.qrd).
#include "show_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "handle_types.h"
#include "tool_utils.h"
#include "ts_mngr.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

bool verboseOn() { return reportEnv().verbose && reportEnv().verbose(); }

void logLine(const std::string& s) {
  if (reportEnv().log) reportEnv().log(s);
}

int32_t formatVersion() {
  return reportEnv().reportFormatVersion ? reportEnv().reportFormatVersion() : 1;
}

bool aggregated() {
  return reportEnv().aggregateByStacks ? reportEnv().aggregateByStacks() : true;
}

std::string moduleNameOf(uint32_t id) {
  return reportEnv().moduleName ? reportEnv().moduleName(id) : std::string("unknown_module");
}

bool lookup(const TWKSSEntry& f, CHNFrameSymbol& s) {
  return reportEnv().lookupSymbol && reportEnv().lookupSymbol(f.offset, f.moduleId, s);
}

bool fetchStack(StackId id, CTWKShadowStack& frames) {
  frames.clear();
  return reportEnv().getStack && reportEnv().getStack(id, frames);
}

// The last component of a path, without copying it.
void putBaseName(CHNReportWriter& w, const std::string& p) {
  size_t bs = p.rfind('\\');
  size_t from = bs == std::string::npos ? 0 : bs + 1;
  w.put(p.data() + from, p.size() - from);
}

std::string lowerC(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string pointerText(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

#define HNX_DIGITS_10(a) a "0" a "1" a "2" a "3" a "4" a "5" a "6" a "7" a "8" a "9"
#define HNX_DIGITS_16(a) HNX_DIGITS_10(a) a "a" a "b" a "c" a "d" a "e" a "f"
const char kDecimalPairs[201] = HNX_DIGITS_10("0") HNX_DIGITS_10("1") HNX_DIGITS_10("2") HNX_DIGITS_10("3")
    HNX_DIGITS_10("4") HNX_DIGITS_10("5") HNX_DIGITS_10("6") HNX_DIGITS_10("7") HNX_DIGITS_10("8") HNX_DIGITS_10("9");
const char kHexPairs[513] = HNX_DIGITS_16("0") HNX_DIGITS_16("1") HNX_DIGITS_16("2") HNX_DIGITS_16("3")
    HNX_DIGITS_16("4") HNX_DIGITS_16("5") HNX_DIGITS_16("6") HNX_DIGITS_16("7") HNX_DIGITS_16("8") HNX_DIGITS_16("9")
    HNX_DIGITS_16("a") HNX_DIGITS_16("b") HNX_DIGITS_16("c") HNX_DIGITS_16("d") HNX_DIGITS_16("e") HNX_DIGITS_16("f");
#undef HNX_DIGITS_16
#undef HNX_DIGITS_10

CHNReportEnv& reportEnv() {
  static CHNReportEnv env;
  return env;
}

std::string hex16(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
  return b;
}

std::string getToolBannerText() {
  return "Leak checker for 64-bit Windows applications - Hollin Tool version 1.0 build 0000\n"
         "Reports heap blocks and handles a program leaves behind; results are hints, not proof.\n";
}

std::vector<std::string> defaultSystemDirs() {
  std::vector<std::string> dirs;
#ifdef _WIN32
  char buf[260];
  UINT n = GetSystemDirectoryA(buf, sizeof buf);
  if (n > 0 && n < sizeof buf) dirs.push_back(lowerC(buf));
  n = GetSystemWindowsDirectoryA(buf, sizeof buf);
  if (n > 0 && n < sizeof buf) {
    dirs.push_back(lowerC(std::string(buf) + "\\WinSxS"));
    dirs.push_back(lowerC(std::string(buf) + "\\SysWOW64"));
  }
#endif
  return dirs;
}

// ---------------------------------------------------------------- base ----

CHNReportWriter::CHNReportWriter(const std::vector<std::string>& systemDirs)
    : systemDirs_(systemDirs), stream_(nullptr), out_(&none_) {
  for (std::string& d : systemDirs_) d = lowerC(d);
  wide_.at = wide_.bytes;
  wide_.end = wide_.bytes + sizeof wide_.bytes;
  wide_.lineByLine = true;
  none_.at = none_.bytes;
  none_.end = none_.bytes + sizeof none_.bytes;
  setStream(&std::wcout);
}

void CHNReportWriter::setStream(std::wostream* s) {
  // What the old stream's lines still hold goes to it first. The report
  // file keeps its bytes in its own buffer until its close.
  if (out_ == &wide_) wide_.drain();
  stream_ = s;
  // Frame lines hold the output's line ends.
  escapedModules_.clear();
  framePrefixes_.clear();
  farFramePrefixes_.clear();
  CHNReportFile* file = dynamic_cast<CHNReportFile*>(s);
  if (file != nullptr) {
    out_ = file->window();
  } else if (s != nullptr) {
    wide_.stream = s;
    out_ = &wide_;
  } else {
    out_ = &none_;
  }
}

void CHNReportWriter::WideOut::drain() {
  size_t n = static_cast<size_t>(at - bytes);
  at = bytes;
  std::wstreambuf* buffer = stream != nullptr && stream->good() ? stream->rdbuf() : nullptr;
  if (buffer == nullptr || n == 0) return;
  // Each byte widened on its own (the text is UTF-8), handed to the stream's
  // buffer in one run.
  wchar_t run[sizeof bytes];
  for (size_t i = 0; i < n; ++i) run[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
  if (buffer->sputn(run, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n))
    stream->setstate(std::ios_base::badbit);
}

void CHNReportWriter::handOverLine() {
  wide_.drain();
  if (stream_ != nullptr) stream_->flush();
}

void CHNReportWriter::plainSlow(const char* s, size_t n) {
  while (n != 0) {
    if (out_->room() == 0) out_->drain();
    size_t take = n < out_->room() ? n : out_->room();
    std::memcpy(out_->at, s, take);
    out_->at += take;
    s += take;
    n -= take;
  }
}

void CHNReportWriter::put(const char* s, size_t n) {
  // Line ends inside the text become the output's line ends.
  while (n != 0) {
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', n));
    if (nl == nullptr) {
      plain(s, n);
      return;
    }
    plain(s, static_cast<size_t>(nl - s));
    newline();
    n -= static_cast<size_t>(nl - s) + 1;
    s = nl + 1;
  }
}

void CHNReportWriter::put(const char* s) { put(s, std::strlen(s)); }

namespace {

// The decimal digits of v stored backwards before end; returns the first.
char* decimalBefore(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Stores the 18 characters of hex16(v) at p; returns the byte after them.
char* storeHex16(char* p, uint64_t v) {
  p[0] = '0';
  p[1] = 'x';
  for (int i = 17; i >= 2; --i) {
    p[i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  return p + 18;
}

}  // namespace

void CHNReportWriter::putHex(uint64_t v) { out_->at = storeHex(room(16), v); }

void CHNReportWriter::putHex16(uint64_t v) { out_->at = storeHex16(room(18), v); }

void CHNReportWriter::newline() {
  out_->at = lineEnd(room(2));
  lineDone();
}

const std::string& CHNReportWriter::escapedModuleName(uint32_t moduleId) {
  auto it = escapedModules_.find(moduleId);
  if (it == escapedModules_.end()) it = escapedModules_.emplace(moduleId, xmlEscape(moduleNameOf(moduleId))).first;
  return it->second;
}

const CHNReportWriter::FramePrefix& CHNReportWriter::findFramePrefix(uint32_t moduleId) {
  // Module ids are small numbers, given in order of loading.
  FramePrefix* slot;
  if (moduleId < 65536) {
    if (moduleId >= framePrefixes_.size()) framePrefixes_.resize(moduleId + 1);
    slot = &framePrefixes_[moduleId];
  } else {
    slot = &farFramePrefixes_[moduleId];
  }
  if (slot->length == 0) {
    const std::string& name = escapedModuleName(moduleId);
    const char* nl = out_->crlf ? "\r\n" : "\n";
    std::string prefix = std::string("<loc>") + nl + "<mod>";
    slot->unknown = name == "unknown_module";
    if (!slot->unknown) {
      for (char c : name) {
        if (c == '\n' && out_->crlf) prefix += '\r';
        prefix += c;
      }
      prefix += std::string("</mod>") + nl + "<rva>0x";
    }
    slot->length = prefix.size();
    slot->text = prefix + std::string(kPadding, '\0');
  }
  return *slot;
}

void CHNReportWriter::stackRange(const CTWKShadowStack& frames, size_t& first, size_t& last) const {
  // Indexes [first, last) of the innermost min(n, depth) frames.
  int32_t d = reportEnv().initialStackDepth ? reportEnv().initialStackDepth() : 8;
  size_t depth = d > 0 ? static_cast<size_t>(d) : 0;
  size_t n = frames.size();
  last = n;
  first = n > depth ? n - depth : 0;
}

bool CHNReportWriter::isSystemModule(const std::string& path) const {
  std::string p = lowerC(path);
  for (const std::string& d : systemDirs_)
    if (!d.empty() && p.find(d) != std::string::npos) return true;
  return false;
}

void CHNReportWriter::writeXmlFrame(const std::string& escapedName, uint32_t offset,
                                    uint64_t address) {
  lit("<loc>");
  newline();
  lit("<mod>");
  if (escapedName == "unknown_module") {
    lit("Unknown code at 0x");
    putHex(address);
  } else {
    put(escapedName);
  }
  lit("</mod>");
  newline();
  lit("<rva>0x");
  putHex(offset);
  lit("</rva>");
  newline();
  lit("</loc>");
  newline();
}

void CHNReportWriter::reportThread(const ThreadRecord* rec) {
  if (!rec) return;
  struct Event {
    uint32_t code;
    uint64_t time;
    uint32_t stack;
  } events[2] = {{kDiagThreadStart, rec->birth, rec->birthStack},
                 {kDiagThreadEnd, rec->death, rec->deathStack}};
  std::string name = xmlEscape(rec->name);
  for (const Event& e : events) {
    beginDiag(e.code);
    writeThreadInfo(rec->tid, e.time, rec->name.empty() ? nullptr : &name);
    if (e.stack != kNoStackId) {
      CTWKShadowStack frames;
      if (!fetchStack(e.stack, frames) && verboseOn())
        logLine("Can't get stack for address " + pointerText(e.stack));
      writeThreadStack(frames);
    }
    endThread();
    endDiag();
  }
}

bool CHNReportWriter::reportLeakGroup(uint64_t callSite, const CTWKCallsiteStackKey& key,
                                      const CTWKCallsiteStack& value) {
  uint64_t total = aggregated() ? key.size : uint64_t(key.size) * value.count;
  if (total == 0) {
    if (verboseOn()) logLine("Excluded leak of size = 0");
    return true;
  }
  // The frames are kept from entry to entry: no allocation per entry.
  CTWKShadowStack& frames = scratch_;
  if (!fetchStack(key.stackId, frames)) {
    if (verboseOn()) logLine("Error: Can't get stack for address " + pointerText(key.stackId));
    return false;
  }
  beginLeak(key.size, value.count, key.threadId, value.timeStamp);
  bool r = writeLocation(callSite, frames);
  writeStack(frames);
  endLeak();
  return r;
}

bool CHNReportWriter::reportAllocation(uint64_t address, uint32_t threadId, StackId stack,
                                       uint64_t callSite, uint64_t size, uint64_t timeStamp) {
  beginFreedBlock(address, threadId, size, timeStamp);
  CTWKShadowStack frames;
  bool r = true;
  if (fetchStack(stack, frames)) {
    r = writeLocation(callSite, frames);
    writeStack(frames);
  }
  endFreedBlock();
  return r;
}

bool CHNReportWriter::reportInvalidDeallocation(uint64_t address, uint32_t threadId,
                                                StackId stack, uint64_t callSite,
                                                const CHNFreedBlock* first) {
  CTWKShadowStack frames;
  if (!fetchStack(stack, frames)) {
    if (verboseOn()) logLine("Error: Can't get stack for address " + pointerText(callSite));
    return false;
  }
  bool r = beginInvalidDeallocation(address, threadId, callSite, frames);
  beginThreadInfo(threadId);
  writeStack(frames);
  endThreadInfo();
  CHNFreedBlock freed;
  if (first != nullptr) freed = *first;
  if (first != nullptr || (reportEnv().findFreedBlock && reportEnv().findFreedBlock(address, freed)))
    reportAllocation(address, freed.threadId, freed.stack, freed.returnAddress, freed.size,
                     freed.timeStamp);
  endInvalidDeallocation();
  return r;
}

// ----------------------------------------------------------------- XML ----

namespace {

char* storeLineEnd(char* p, bool crlf) {
  if (crlf) *p++ = '\r';
  *p++ = '\n';
  return p;
}

// "<tag>", "</tag>" and "<tag>v</tag>" lines at p; each returns the byte
// after the line end. A tag is a literal of the writer's own.
template <size_t N>
char* storeOpen(char* p, const char (&tag)[N], bool crlf) {
  *p++ = '<';
  std::memcpy(p, tag, N - 1);
  p[N - 1] = '>';
  return storeLineEnd(p + N, crlf);
}

template <size_t N>
char* storeClose(char* p, const char (&tag)[N], bool crlf) {
  *p++ = '<';
  *p++ = '/';
  std::memcpy(p, tag, N - 1);
  p[N - 1] = '>';
  return storeLineEnd(p + N, crlf);
}

template <size_t N>
char* storeValue(char* p, const char (&tag)[N], uint64_t v, bool crlf) {
  *p++ = '<';
  std::memcpy(p, tag, N - 1);
  p[N - 1] = '>';
  p = storeDecimal(p + N, v);
  *p++ = '<';
  *p++ = '/';
  std::memcpy(p, tag, N - 1);
  p[N - 1] = '>';
  return storeLineEnd(p + N, crlf);
}

// Room for the longest value line of a tag of N - 1 characters.
template <size_t N>
constexpr size_t valueRoom(const char (&)[N]) {
  return 2 * N + 26;
}

}  // namespace

template <size_t N>
void CHNXmlReportWriter::open(const char (&tag)[N]) {
  bool crlf = out_->crlf;
  out_->at = storeOpen(room(N + 3), tag, crlf);
  lineDone();
}

template <size_t N>
void CHNXmlReportWriter::close(const char (&tag)[N]) {
  bool crlf = out_->crlf;
  out_->at = storeClose(room(N + 4), tag, crlf);
  lineDone();
}

template <size_t N>
void CHNXmlReportWriter::value(const char (&tag)[N], uint64_t v) {
  bool crlf = out_->crlf;
  out_->at = storeValue(room(valueRoom(tag)), tag, v, crlf);
  lineDone();
}

bool CHNXmlReportWriter::beginReport() {
  put("<?xml version=\"1.0\" encoding=\"utf-8\" ?>");
  newline();
  put("<!-- DO NOT EDIT THIS FILE -->");
  newline();
  put("<diags major=\"" + std::to_string(formatVersion()) + "\" minor=\"0\">");
  newline();
  return true;
}

void CHNXmlReportWriter::endReport() { close("diags"); }

void CHNXmlReportWriter::diagHeader(uint32_t code) {
  bool crlf = out_->crlf;
  char* p = room(128);
  std::memcpy(p, "<diag id=\"", 10);
  p = storeDecimal(p + 10, nextEntry_++);
  *p++ = '"';
  *p++ = '>';
  p = storeLineEnd(p, crlf);
  p = storeValue(p, "type", code, crlf);
  out_->at = storeOpen(p, "message", crlf);
  lineDone();
}

void CHNXmlReportWriter::objectLines(uint64_t size, uint32_t count, uint32_t threadId,
                                     uint64_t timeStamp) {
  bool stamps = formatVersion() >= 2;
  bool crlf = out_->crlf;
  char* p = room(320);
  if (stamps) p = storeValue(p, "timestamp", timeStamp, crlf);
  p = storeOpen(p, "object", crlf);
  p = storeValue(p, "size", size, crlf);
  p = storeValue(p, "blocks", count, crlf);
  p = storeOpen(p, "defined", crlf);
  p = storeValue(p, "threadid", threadId, crlf);
  if (stamps) p = storeValue(p, "stackstamp", timeStamp, crlf);
  out_->at = p;
  lineDone();
}

void CHNXmlReportWriter::beginLeak(uint64_t size, uint32_t count, uint32_t threadId,
                                   uint64_t timeStamp) {
  diagHeader(kDiagMemoryLeak);
  // Sizes are 64-bit: the product of size and count does not wrap at 4 GiB.
  objectLines(aggregated() ? size : size * count, count, threadId, timeStamp);
}

void CHNXmlReportWriter::endLeak() {
  bool crlf = out_->crlf;
  char* p = room(64);
  p = storeClose(p, "defined", crlf);
  p = storeClose(p, "object", crlf);
  p = storeClose(p, "message", crlf);
  out_->at = storeClose(p, "diag", crlf);
  lineDone();
}

void CHNXmlReportWriter::beginHandleLeak(uint64_t callSite, uint32_t threadId, uint64_t handle,
                                         uint32_t handleType, uint64_t timeStamp) {
  diagHeader(static_cast<uint32_t>(handleTypeDiagCode(handleType)));
  objectLines(4, 1, threadId, timeStamp);
}

void CHNXmlReportWriter::endHandleLeak() { endLeak(); }

bool CHNXmlReportWriter::beginInvalidDeallocation(uint64_t address, uint32_t threadId,
                                                  uint64_t callSite,
                                                  const CTWKShadowStack& frames) {
  diagHeader(kDiagInvalidDeallocation);
  value("addr_arg", address);
  return true;
}

void CHNXmlReportWriter::endInvalidDeallocation() {
  close("message");
  close("diag");
}

void CHNXmlReportWriter::beginThreadInfo(uint32_t threadId) {
  open("thread");
  value("threadid", threadId);
}

void CHNXmlReportWriter::endThreadInfo() { close("thread"); }

void CHNXmlReportWriter::beginFreedBlock(uint64_t address, uint32_t threadId, uint64_t size,
                                         uint64_t timeStamp) {
  open("object");
  value("addr", address);
  value("size", size);
  value("timestamp", timeStamp);
  open("destroyed");
  value("threadid", threadId);
  if (formatVersion() >= 2) value("stackstamp", timeStamp);
}

void CHNXmlReportWriter::endFreedBlock() {
  close("destroyed");
  close("object");
}

void CHNXmlReportWriter::beginDiag(uint32_t code) { diagHeader(code); }

void CHNXmlReportWriter::writeThreadInfo(uint32_t threadId, uint64_t timeStamp,
                                         const std::string* name) {
  if (timeStamp == 0 && reportEnv().elapsed) timeStamp = reportEnv().elapsed();
  open("thread");
  if (name) {
    put("<thrname>" + *name + "</thrname>");
    newline();
  }
  value("threadid", threadId);
  if (formatVersion() >= 2) value("stackstamp", timeStamp);
}

void CHNXmlReportWriter::endThread() { close("thread"); }

void CHNXmlReportWriter::endDiag() {
  close("message");
  close("diag");
}

void CHNXmlReportWriter::writeStack(const CTWKShadowStack& frames) {
  size_t first, last;
  stackRange(frames, first, last);
  if (first >= last) return;
  lit("<stacktrace depth=\"");
  put(static_cast<uint64_t>(last - first));
  lit("\">");
  newline();
  bool crlf = out_->crlf;
  for (size_t i = last; i-- > first;) {
    const TWKSSEntry& f = frames[i];
    const FramePrefix& prefix = xmlFramePrefix(f.moduleId);
    if (prefix.unknown) {
      writeXmlFrame(escapedModuleName(f.moduleId), f.offset, f.address);
      continue;
    }
    // The module's lines up to the offset, kept per report and copied in
    // blocks, then the offset and the closing lines.
    size_t need = prefix.length + kPadding + 32;
    char* p;
    if (need > CHNByteWindow::kMinRoom) {
      plain(prefix.text.data(), prefix.length);
      p = room(32);
    } else {
      if (out_->room() < need) out_->drain();
      p = out_->at;
      const char* from = prefix.text.data();
      for (size_t done = 0; done < prefix.length; done += kPadding) std::memcpy(p + done, from + done, kPadding);
      p += prefix.length;
    }
    p = storeHex(p, f.offset);
    std::memcpy(p, "</rva>", 6);
    p = storeLineEnd(p + 6, crlf);
    std::memcpy(p, "</loc>", 6);
    out_->at = storeLineEnd(p + 6, crlf);
  }
  lineDone();
  close("stacktrace");
}

void CHNXmlReportWriter::writeThreadStack(const CTWKShadowStack& frames) {
  size_t first, last;
  stackRange(frames, first, last);
  if (first >= last || frames[last - 1].offset == 0) return;
  bool opened = false;
  for (size_t i = last; i-- > first;) {
    if (frames[i].offset == 0) break;
    std::string name = moduleNameOf(frames[i].moduleId);
    if (isSystemModule(name)) {
      if (verboseOn()) logLine("Exclude module " + name + " from thread stack");
      continue;
    }
    if (!opened) {
      put("<stacktrace depth=\"" + std::to_string(last - first) + "\">");
      newline();
      opened = true;
    }
    writeXmlFrame(xmlEscape(name), frames[i].offset, frames[i].address);
  }
  if (opened) close("stacktrace");
}

void CHNXmlReportWriter::reportNoLeaks() {
  put("<!-- No leaks found: every block still allocated was excluded or nothing was outstanding -->");
  newline();
}

void CHNXmlReportWriter::reportCheckNotRun() {
  put("<!-- The leak check did not run: leaks are unknown -->");
  newline();
}

// ---------------------------------------------------------------- text ----

namespace {

// The entry number, at least 4 digits (leading zeros).
void putEntryNumber(CHNReportWriter& w, uint64_t n) {
  char text[20];
  char* first = decimalBefore(text + sizeof text, n);
  while (text + sizeof text - first < 4) *--first = '0';
  w.put(first, static_cast<size_t>(text + sizeof text - first));
}

}  // namespace

bool CHNTextReportWriter::beginReport() {
  uint32_t count = reportEnv().moduleCount ? reportEnv().moduleCount() : 0;
  if (count == 0) {
    if (verboseOn()) logLine("Error: Modules map is empty");
    return false;
  }
  put("Analyzed for potential memory errors in \"" + moduleNameOf(1) + "\"\n");
  newline();
  newline();
  for (uint32_t id = 1; id <= count; ++id) {
    std::string name = moduleNameOf(id);
    if (reportEnv().isExcludedModule && reportEnv().isExcludedModule(name)) {
      if (verboseOn()) logLine("Module excluded from analysis: " + name);
      continue;
    }
    uint64_t low = 0, high = 0;
    if (reportEnv().moduleRange) reportEnv().moduleRange(id, low, high);
    put("Module: " + name + " (" + hex16(low) + "-" + hex16(high) + ") [analyzed]");
    newline();
  }
  newline();
  return true;
}

void CHNTextReportWriter::beginLeakSection() {
  newline();
  put("FINAL REPORT\n\nChecking for possible leaks at exit\n\n"
      "Possible leaks not previously reported:\n");
  newline();
}

void CHNTextReportWriter::beginReachableSection() {
  newline();
  put("Remaining reachable memory allocations:\n");
  newline();
}

void CHNTextReportWriter::beginHandleSection() {
  put("\nChecking for possible handle leaks\n");
  newline();
}

void CHNTextReportWriter::beginLostHandles() {
  put("Found likely lost handles:\n");
  newline();
}

void CHNTextReportWriter::reportNoLostHandles() {
  put("\tFound no lost handles\n\n");
  newline();
}

void CHNTextReportWriter::entryHead(uint32_t threadId, uint64_t timeStamp) {
  lit("  ");
  putEntryNumber(*this, nextEntry_++);
  lit(" tid=");
  put(static_cast<uint64_t>(threadId));
  lit("  ");
  if (formatVersion() >= 2) {
    lit("timestamp=");
    put(timeStamp);
    lit("  ");
  }
}

void CHNTextReportWriter::beginLeak(uint64_t size, uint32_t count, uint32_t threadId,
                                    uint64_t timeStamp) {
  entryHead(threadId, timeStamp);
  if (aggregated()) {
    put(size);
    lit(" bytes allocated (");
    put(static_cast<uint64_t>(count));
    lit(" blocks)");
  } else {
    put(size * count);
    lit(" bytes allocated (");
    put(static_cast<uint64_t>(count));
    lit(" blocks, each block of ");
    put(size);
    lit(" bytes)");
  }
  newline();
  lit("    in ");
}

void CHNTextReportWriter::endLeak() { newline(); }

void CHNTextReportWriter::beginHandleLeak(uint64_t callSite, uint32_t threadId, uint64_t handle,
                                          uint32_t handleType, uint64_t timeStamp) {
  entryHead(threadId, timeStamp);
  put(handleTypeName(handleType));
  lit(": ");
  putHex16(handle);
  newline();
  put("    in ");
}

void CHNTextReportWriter::endHandleLeak() { newline(); }

bool CHNTextReportWriter::beginInvalidDeallocation(uint64_t address, uint32_t threadId,
                                                   uint64_t callSite,
                                                   const CTWKShadowStack& frames) {
  newline();
  put("Invalid deallocation of address (" + hex16(address) + ")  tid=" + std::to_string(threadId));
  newline();
  put("\tin ");
  return writeLocation(callSite, frames);
}

void CHNTextReportWriter::beginFreedBlock(uint64_t address, uint32_t threadId, uint64_t size,
                                          uint64_t timeStamp) {
  if (formatVersion() >= 2) put("   timestamp=" + std::to_string(timeStamp));
  put("  Address " + hex16(address) + " was already de-allocated by tid=" +
      std::to_string(threadId));
  newline();
  put("\tin ");
}

bool CHNTextReportWriter::writeLocation(uint64_t callSite, const CTWKShadowStack& frames) {
  putHex16(callSite);
  lit(" ");
  if (frames.empty()) {
    newline();
    return false;
  }
  const TWKSSEntry& f = frames.back();
  std::string name = moduleNameOf(f.moduleId);
  if (name.empty()) {
    if (verboseOn()) logLine("Error: Empty module name");
    newline();
    return false;
  }
  CHNFrameSymbol& s = symbol_;
  if (lookup(f, s)) {
    put(name);
    lit(":");
    put(s.routine);
    if (!s.file.empty() && s.line != 0) {
      lit(" (");
      put(s.file);
      lit(":");
      put(static_cast<uint64_t>(s.line));
      lit(")");
    }
  }
  newline();
  return true;
}

void CHNTextReportWriter::writeStack(const CTWKShadowStack& frames) {
  size_t n = frames.size();
  if (n < 2) return;
  int32_t d = reportEnv().initialStackDepth ? reportEnv().initialStackDepth() : 8;
  size_t depth = d > 0 ? static_cast<size_t>(d) : 0;
  size_t c = n > depth ? n - depth : 0;
  for (size_t i = n - 1; i-- > c;) {
    lit("   [");
    put(static_cast<uint64_t>(i + 1));
    lit("] ");
    CHNFrameSymbol& s = symbol_;
    putHex16(frames[i].address);
    if (lookup(frames[i], s)) {
      lit(" ");
      putBaseName(*this, moduleNameOf(frames[i].moduleId));
      lit(":");
      put(s.routine);
      if (!s.file.empty() && s.line != 0) {
        lit(" (");
        putBaseName(*this, s.file);
        lit(":");
        put(static_cast<uint64_t>(s.line));
        lit(")");
      }
    }
    newline();
  }
}

void CHNTextReportWriter::reportNoLeaks() {
  put("No leaks found.\n");
  newline();
}

void CHNTextReportWriter::reportCheckNotRun() {
  put("The leak check did not run: leaks are unknown.\n");
  newline();
}
