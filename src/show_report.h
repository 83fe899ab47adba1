// The report writers: one abstract writer driven by the report passes, the
// XML report (.vsk) and the text report (.qrd).
#ifndef HNX_SHOW_REPORT_H
#define HNX_SHOW_REPORT_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "callsite_grouping.h"
#include "report_file.h"
#include "shadow_stack.h"

struct ThreadRecord;
class CHNReportContext;

// The symbol of one frame as the writers print it.
struct CHNFrameSymbol {
  std::string routine;
  std::string file;
  uint32_t line = 0;
};

// An earlier release of a block (double-deallocation check).
struct CHNFreedBlock {
  uint32_t threadId = 0;
  StackId stack = kNoStackId;
  uint64_t returnAddress = 0;
  uint64_t size = 0;
  uint64_t timeStamp = 0;
};

// What the writers read of the rest of the tool. The checker fills it from
// its singletons at start-up; unit tests and benchmarks fill it with fakes.
struct CHNReportEnv {
  std::function<bool(StackId, CTWKShadowStack&)> getStack;
  std::function<std::string(uint32_t)> moduleName;           // "unknown_module" when none
  std::function<uint32_t()> moduleCount;
  std::function<bool(uint32_t, uint64_t&, uint64_t&)> moduleRange;
  std::function<bool(uint32_t, uint32_t, CHNFrameSymbol&)> lookupSymbol;  // offset, module id
  std::function<bool(const std::string&)> isExcludedModule;
  std::function<bool(uint64_t, CHNFreedBlock&)> findFreedBlock;
  std::function<uint64_t()> elapsed;
  std::function<void(const std::string&)> log;
  std::function<bool()> verbose;
  std::function<bool()> aggregateByStacks;
  std::function<int32_t()> reportFormatVersion;
  std::function<int32_t()> initialStackDepth;
};
CHNReportEnv& reportEnv();

// Diag type codes of the XML report.
enum CHNDiagCode : uint32_t {
  kDiagThreadStart = 201,
  kDiagThreadEnd = 231,
  kDiagInvalidDeallocation = 1010,
  kDiagMemoryLeak = 1012,
};

// The decimal or hexadecimal digits of v stored at p; return the byte after
// them. Two digits at a time, from a table.
extern const char kDecimalPairs[201];
extern const char kHexPairs[513];
inline char* storeDecimal(char* p, uint64_t v) {
  size_t n = 1;
  for (uint64_t x = v; x >= 10; x /= 10) ++n;
  char* end = p + n;
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kDecimalPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDecimalPairs + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return p + n;
}
inline char* storeHex(char* p, uint64_t v) {
  size_t n = (67 - static_cast<size_t>(__builtin_clzll(v | 1))) / 4;
  char* end = p + n;
  while (v >= 0x100) {
    end -= 2;
    std::memcpy(end, kHexPairs + 2 * (v & 0xFF), 2);
    v >>= 8;
  }
  if (v >= 0x10) {
    end -= 2;
    std::memcpy(end, kHexPairs + 2 * v, 2);
  } else {
    *--end = "0123456789abcdef"[v];
  }
  return p + n;
}

class CHNReportWriter {
 public:
  explicit CHNReportWriter(const std::vector<std::string>& systemDirs);
  virtual ~CHNReportWriter() {}

  // Slots 0 to 25.
  virtual void reportThread(const ThreadRecord* record);
  virtual void beginLeakSection() {}
  virtual void beginHandleSection() {}
  virtual void beginLostHandles() {}
  virtual void reportNoLostHandles() {}
  virtual void beginReachableSection() {}
  virtual bool beginReport() = 0;
  virtual void endReport() {}
  virtual std::string fileExtension() const = 0;
  virtual void beginFreedBlock(uint64_t address, uint32_t threadId, uint64_t size,
                               uint64_t timeStamp) = 0;
  virtual void endFreedBlock() {}
  virtual bool beginInvalidDeallocation(uint64_t address, uint32_t threadId, uint64_t callSite,
                                        const CTWKShadowStack& frames) = 0;
  virtual void endInvalidDeallocation() {}
  virtual void beginThreadInfo(uint32_t threadId) {}
  virtual void endThreadInfo() {}
  // size and count are the key's; with aggregation size is the total.
  virtual void beginLeak(uint64_t size, uint32_t count, uint32_t threadId, uint64_t timeStamp) = 0;
  virtual void endLeak() = 0;
  virtual void writeStack(const CTWKShadowStack& frames) = 0;
  virtual void writeThreadStack(const CTWKShadowStack& frames) {}
  virtual bool writeLocation(uint64_t callSite, const CTWKShadowStack& frames) { return true; }
  virtual void beginHandleLeak(uint64_t callSite, uint32_t threadId, uint64_t handle,
                               uint32_t handleType, uint64_t timeStamp) {}
  virtual void endHandleLeak() {}
  virtual void beginDiag(uint32_t code) {}
  virtual void writeThreadInfo(uint32_t threadId, uint64_t timeStamp, const std::string* name) {}
  virtual void endDiag() {}
  virtual void endThread() {}
  // Closing notes of a report: nothing outstanding, or the leak check never
  // ran so nothing can be said about leaks.
  virtual void reportNoLeaks() {}
  virtual void reportCheckNotRun() {}

  bool reportLeakGroup(uint64_t callSite, const CTWKCallsiteStackKey& key,
                       const CTWKCallsiteStack& value);
  bool reportAllocation(uint64_t address, uint32_t threadId, StackId stack, uint64_t callSite,
                        uint64_t size, uint64_t timeStamp);
  // first: the release that was repeated; without it, the released block
  // is looked up (findFreedBlock).
  bool reportInvalidDeallocation(uint64_t address, uint32_t threadId, StackId stack,
                                 uint64_t callSite, const CHNFreedBlock* first = nullptr);
  bool isSystemModule(const std::string& path) const;
  void writeXmlFrame(const std::string& escapedName, uint32_t offset, uint64_t address);

  // A new stream starts a new report: module names are looked up afresh.
  // Text not yet handed over goes to the stream it was written for. The
  // report file (CHNReportFile) gets the text as bytes in its own buffer;
  // any other stream gets it widened one byte per character, line by line.
  void setStream(std::wostream* s);
  std::wostream* stream() const { return stream_; }
  uint64_t nextEntryNumber() const { return nextEntry_; }
  const std::vector<std::string>& systemDirs() const { return systemDirs_; }

  // Narrow (UTF-8) text; a line end in it is stored as the output stores
  // line ends.
  void put(const char* s, size_t n);
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const char* s);
  // Decimal.
  void put(uint64_t v) { out_->at = storeDecimal(room(20), v); }
  // Lower-case hexadecimal without leading zeros.
  void putHex(uint64_t v);
  // "0x" and 16 lower-case hexadecimal digits.
  void putHex16(uint64_t v);
  void newline();

 protected:
  // The innermost min(n, depth) frames, innermost first (indexes).
  void stackRange(const CTWKShadowStack& frames, size_t& first, size_t& last) const;

  // The XML-escaped name of a module, looked up once per report.
  const std::string& escapedModuleName(uint32_t moduleId);
  // The lines of an XML frame up to its offset's digits, "<loc>" to
  // "<rva>0x", with the output's line ends, kept per module for a report.
  struct FramePrefix {
    std::string text;    // followed by kPadding bytes, so that it is copied in blocks
    size_t length = 0;   // 0: not looked up yet
    bool unknown = false;  // the unknown module: its frames name their address
  };
  static const size_t kPadding = 16;
  const FramePrefix& xmlFramePrefix(uint32_t moduleId) {
    if (moduleId < framePrefixes_.size() && framePrefixes_[moduleId].length != 0) return framePrefixes_[moduleId];
    return findFramePrefix(moduleId);
  }
  const FramePrefix& findFramePrefix(uint32_t moduleId);

  // Text without a line end in it (tags, numbers, names already checked).
  void plain(const char* s, size_t n) {
    if (out_->room() < n) {
      plainSlow(s, n);
      return;
    }
    std::memcpy(out_->at, s, n);
    out_->at += n;
  }
  void plain(const std::string& s) { plain(s.data(), s.size()); }
  template <size_t N>
  void lit(const char (&s)[N]) {
    plain(s, N - 1);
  }
  // Room for n bytes (at most CHNByteWindow::kMinRoom) at out_->at.
  char* room(size_t n) {
    if (out_->room() < n) out_->drain();
    return out_->at;
  }
  // The line end of the output, at p; returns the byte after it.
  char* lineEnd(char* p) const {
    if (out_->crlf) *p++ = '\r';
    *p++ = '\n';
    return p;
  }
  // Called after each line end stored by hand.
  void lineDone() {
    if (out_->lineByLine) handOverLine();
  }

  std::vector<std::string> systemDirs_;
  std::wostream* stream_;
  std::unordered_map<uint32_t, std::string> escapedModules_;
  // By module id.
  std::vector<FramePrefix> framePrefixes_;
  std::unordered_map<uint32_t, FramePrefix> farFramePrefixes_;  // ids past the vector's reach
  uint64_t nextEntry_ = 1;
  CTWKShadowStack scratch_;  // the frames of the entry being written
  CHNByteWindow* out_;  // where the text goes: never null

 private:
  void plainSlow(const char* s, size_t n);
  void handOverLine();

  // The output for a stream other than the report file: a line's bytes,
  // widened into the stream at each line end (and when a line overflows).
  struct WideOut : CHNByteWindow {
    void drain() override;
    std::wostream* stream = nullptr;
    char bytes[2 * kMinRoom];
  };
  // The output while there is no stream: text is dropped.
  struct NoOut : CHNByteWindow {
    void drain() override { at = bytes; }
    char bytes[kMinRoom];
  };
  WideOut wide_;
  NoOut none_;
};

// The system folders of this machine, lower-cased.
std::vector<std::string> defaultSystemDirs();

class CHNXmlReportWriter : public CHNReportWriter {
 public:
  using CHNReportWriter::CHNReportWriter;
  bool beginReport() override;
  void endReport() override;
  std::string fileExtension() const override { return ".vsk"; }
  void beginFreedBlock(uint64_t address, uint32_t threadId, uint64_t size,
                       uint64_t timeStamp) override;
  void endFreedBlock() override;
  bool beginInvalidDeallocation(uint64_t address, uint32_t threadId, uint64_t callSite,
                                const CTWKShadowStack& frames) override;
  void endInvalidDeallocation() override;
  void beginThreadInfo(uint32_t threadId) override;
  void endThreadInfo() override;
  void beginLeak(uint64_t size, uint32_t count, uint32_t threadId, uint64_t timeStamp) override;
  void endLeak() override;
  void writeStack(const CTWKShadowStack& frames) override;
  void writeThreadStack(const CTWKShadowStack& frames) override;
  void beginHandleLeak(uint64_t callSite, uint32_t threadId, uint64_t handle,
                       uint32_t handleType, uint64_t timeStamp) override;
  void endHandleLeak() override;
  void beginDiag(uint32_t code) override;
  void writeThreadInfo(uint32_t threadId, uint64_t timeStamp, const std::string* name) override;
  void endDiag() override;
  void endThread() override;
  void reportNoLeaks() override;
  void reportCheckNotRun() override;

 private:
  // Tags are the writer's own short names, given as literals: each line is
  // stored in one piece.
  template <size_t N>
  void open(const char (&tag)[N]);
  template <size_t N>
  void close(const char (&tag)[N]);
  template <size_t N>
  void value(const char (&tag)[N], uint64_t v);
  void diagHeader(uint32_t code);
  void objectLines(uint64_t size, uint32_t count, uint32_t threadId, uint64_t timeStamp);
};

class CHNTextReportWriter : public CHNReportWriter {
 public:
  using CHNReportWriter::CHNReportWriter;
  bool beginReport() override;
  std::string fileExtension() const override { return ".qrd"; }
  void beginLeakSection() override;
  void beginReachableSection() override;
  void beginHandleSection() override;
  void beginLostHandles() override;
  void reportNoLostHandles() override;
  void beginFreedBlock(uint64_t address, uint32_t threadId, uint64_t size,
                       uint64_t timeStamp) override;
  bool beginInvalidDeallocation(uint64_t address, uint32_t threadId, uint64_t callSite,
                                const CTWKShadowStack& frames) override;
  void beginLeak(uint64_t size, uint32_t count, uint32_t threadId, uint64_t timeStamp) override;
  void endLeak() override;
  void writeStack(const CTWKShadowStack& frames) override;
  bool writeLocation(uint64_t callSite, const CTWKShadowStack& frames) override;
  void beginHandleLeak(uint64_t callSite, uint32_t threadId, uint64_t handle,
                       uint32_t handleType, uint64_t timeStamp) override;
  void endHandleLeak() override;
  void reportNoLeaks() override;
  void reportCheckNotRun() override;

 private:
  // "  NNNN tid=T  " and, from format version 2, "timestamp=S  ".
  void entryHead(uint32_t threadId, uint64_t timeStamp);
  CHNFrameSymbol symbol_;  // kept from frame to frame
};

// "0x" and 16 lower-case hexadecimal digits.
std::string hex16(uint64_t v);

// The banner: two lines, each ending in a newline character.
std::string getToolBannerText();
// Writes the banner to the writer's stream unless the output is XML and
// force is clear.
void printBanner(CHNReportContext* context, bool force);

#endif
