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

std::string baseName(const std::string& p) {
  size_t bs = p.rfind('\\');
  return bs == std::string::npos ? p : p.substr(bs + 1);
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
    : systemDirs_(systemDirs), stream_(&std::wcout) {
  for (std::string& d : systemDirs_) d = lowerC(d);
}

void CHNReportWriter::put(const char* s, size_t length) {
  if (!stream_) return;
  pending_.append(s, length);
  if (pending_.size() >= 4096) emit();
}

void CHNReportWriter::emit() {
  if (pending_.empty()) return;
  std::wstreambuf* buffer = stream_ != nullptr && stream_->good() ? stream_->rdbuf() : nullptr;
  // Each byte widened on its own (the text is UTF-8), handed to the stream's
  // buffer in runs.
  wchar_t run[512];
  size_t n = 0;
  for (size_t i = 0; buffer != nullptr && i < pending_.size(); ++i) {
    run[n++] = static_cast<wchar_t>(static_cast<unsigned char>(pending_[i]));
    if (n == sizeof run / sizeof run[0] || i + 1 == pending_.size()) {
      if (buffer->sputn(run, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) {
        stream_->setstate(std::ios_base::badbit);
        break;
      }
      n = 0;
    }
  }
  pending_.clear();
}

void CHNReportWriter::put(const char* s) { put(s, std::strlen(s)); }

void CHNReportWriter::putHex(uint64_t v) {
  char text[16];
  size_t at = sizeof text;
  do {
    text[--at] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  put(text + at, sizeof text - at);
}

void CHNReportWriter::newline() {
  if (!stream_) return;
  pending_ += '\n';
  emit();
  stream_->flush();
}

const std::string& CHNReportWriter::escapedModuleName(uint32_t moduleId) {
  auto it = escapedModules_.find(moduleId);
  if (it == escapedModules_.end()) it = escapedModules_.emplace(moduleId, xmlEscape(moduleNameOf(moduleId))).first;
  return it->second;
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
  put("<loc>");
  newline();
  put("<mod>");
  if (escapedName == "unknown_module") {
    put("Unknown code at 0x");
    putHex(address);
  } else {
    put(escapedName);
  }
  put("</mod>");
  newline();
  put("<rva>0x");
  putHex(offset);
  put("</rva>");
  newline();
  put("</loc>");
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
  CTWKShadowStack frames;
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

void CHNXmlReportWriter::open(const char* tag) {
  put("<");
  put(tag);
  put(">");
  newline();
}

void CHNXmlReportWriter::close(const char* tag) {
  put("</");
  put(tag);
  put(">");
  newline();
}

void CHNXmlReportWriter::value(const char* tag, uint64_t v) {
  put("<");
  put(tag);
  put(">");
  put(v);
  put("</");
  put(tag);
  put(">");
  newline();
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
  put("<diag id=\"" + std::to_string(nextEntry_++) + "\">");
  newline();
  value("type", code);
  open("message");
}

void CHNXmlReportWriter::objectLines(uint64_t size, uint32_t count, uint32_t threadId,
                                     uint64_t timeStamp) {
  if (formatVersion() >= 2) value("timestamp", timeStamp);
  open("object");
  value("size", size);
  value("blocks", count);
  open("defined");
  value("threadid", threadId);
  if (formatVersion() >= 2) value("stackstamp", timeStamp);
}

void CHNXmlReportWriter::beginLeak(uint64_t size, uint32_t count, uint32_t threadId,
                                   uint64_t timeStamp) {
  diagHeader(kDiagMemoryLeak);
  // Sizes are 64-bit: the product of size and count does not wrap at 4 GiB.
  objectLines(aggregated() ? size : size * count, count, threadId, timeStamp);
}

void CHNXmlReportWriter::endLeak() {
  close("defined");
  close("object");
  close("message");
  close("diag");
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
  put("<stacktrace depth=\"" + std::to_string(last - first) + "\">");
  newline();
  for (size_t i = last; i-- > first;)
    writeXmlFrame(escapedModuleName(frames[i].moduleId), frames[i].offset, frames[i].address);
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
std::string entryNumber(uint64_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%04llu", static_cast<unsigned long long>(n));
  return b;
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

void CHNTextReportWriter::beginLeak(uint64_t size, uint32_t count, uint32_t threadId,
                                    uint64_t timeStamp) {
  put("  " + entryNumber(nextEntry_++) + " tid=" + std::to_string(threadId) + "  ");
  if (formatVersion() >= 2) put("timestamp=" + std::to_string(timeStamp) + "  ");
  if (aggregated())
    put(std::to_string(size) + " bytes allocated (" + std::to_string(count) + " blocks)");
  else
    put(std::to_string(size * count) + " bytes allocated (" + std::to_string(count) +
        " blocks, each block of " + std::to_string(size) + " bytes)");
  newline();
  put("    in ");
}

void CHNTextReportWriter::endLeak() { newline(); }

void CHNTextReportWriter::beginHandleLeak(uint64_t callSite, uint32_t threadId, uint64_t handle,
                                          uint32_t handleType, uint64_t timeStamp) {
  put("  " + entryNumber(nextEntry_++) + " tid=" + std::to_string(threadId) + "  ");
  if (formatVersion() >= 2) put("timestamp=" + std::to_string(timeStamp) + "  ");
  put(handleTypeName(handleType) + ": " + hex16(handle));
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
  put(hex16(callSite) + " ");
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
  CHNFrameSymbol s;
  if (lookup(f, s)) {
    put(name + ":" + s.routine);
    if (!s.file.empty() && s.line != 0) put(" (" + s.file + ":" + std::to_string(s.line) + ")");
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
    put("   [" + std::to_string(i + 1) + "] ");
    CHNFrameSymbol s;
    if (lookup(frames[i], s)) {
      put(hex16(frames[i].address) + " " + baseName(moduleNameOf(frames[i].moduleId)) + ":" +
          s.routine);
      if (!s.file.empty() && s.line != 0)
        put(" (" + baseName(s.file) + ":" + std::to_string(s.line) + ")");
    } else {
      put(hex16(frames[i].address));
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
