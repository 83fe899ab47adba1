// The report writers: one abstract writer driven by the report passes, the
// XML report (.vsk) and the text report (.qrd).
#ifndef HNX_SHOW_REPORT_H
#define HNX_SHOW_REPORT_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "callsite_grouping.h"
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
  // Text not yet handed over goes to the stream it was written for.
  void setStream(std::wostream* s) {
    emit();
    stream_ = s;
    escapedModules_.clear();
  }
  std::wostream* stream() const { return stream_; }
  uint64_t nextEntryNumber() const { return nextEntry_; }
  const std::vector<std::string>& systemDirs() const { return systemDirs_; }

  // Narrow text to the wide stream, one byte per character.
  void put(const char* s, size_t n);
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const char* s);
  void put(uint64_t v) { put(std::to_string(v)); }
  // Lower-case hexadecimal without leading zeros.
  void putHex(uint64_t v);
  void newline();

 protected:
  // The innermost min(n, depth) frames, innermost first (indexes).
  void stackRange(const CTWKShadowStack& frames, size_t& first, size_t& last) const;

  // The XML-escaped name of a module, looked up once per report.
  const std::string& escapedModuleName(uint32_t moduleId);

  std::vector<std::string> systemDirs_;
  std::wostream* stream_;
  std::unordered_map<uint32_t, std::string> escapedModules_;
  uint64_t nextEntry_ = 1;

 private:
  // Hands the text of the current line (or of a long run without one) to
  // the stream: one call per line rather than per piece.
  void emit();
  std::string pending_;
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
  void open(const char* tag);
  void close(const char* tag);
  void value(const char* tag, uint64_t v);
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
};

// "0x" and 16 lower-case hexadecimal digits.
std::string hex16(uint64_t v);

// The banner: two lines, each ending in a newline character.
std::string getToolBannerText();
// Writes the banner to the writer's stream unless the output is XML and
// force is clear.
void printBanner(CHNReportContext* context, bool force);

#endif
