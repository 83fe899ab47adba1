// The time to write an XML report of 10,000 call-site groups (stacks of 8
// frames, each frame with its module name) into a file through the checker's
// report file, beside the same bytes given to the system in one write.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "report_file.h"
#include "show_report.h"

namespace {

const int kGroups = 10000;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole report: kGroups call-site groups, each with its own stack.
void writeGroups(CHNXmlReportWriter& w) {
  w.beginReport();
  for (int g = 0; g < kGroups; ++g)
    w.reportLeakGroup(0x140001000ull + g * 16, CTWKCallsiteStackKey{1, uint32_t(16 + g), StackId(g + 1), 7},
                      CTWKCallsiteStack{uint32_t(1 + g % 5), 0, {}});
  w.endReport();
}

// Creates the file and gives it the bytes in one system write, then closes
// it; elapsed is the time of the write and the close.
bool writeAtOnce(const std::string& path, const std::string& bytes, double& elapsed) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  auto t0 = std::chrono::steady_clock::now();
  DWORD written = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  ok = CloseHandle(h) && ok;
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::close(fd) == 0 && ok;
#endif
  elapsed = seconds(t0);
  return ok;
}

}  // namespace

int main() {
  // The stacks by id, as the tool's call-stack trie numbers them.
  std::vector<CTWKShadowStack> stacks(kGroups + 1);
  for (int g = 0; g < kGroups; ++g) {
    CTWKShadowStack f;
    for (int i = 0; i < 8; ++i)
      f.push_back(TWKSSEntry{0x140000000ull + g * 64 + i * 8, uint32_t(g * 64 + i * 8), uint32_t(1 + i % 4)});
    stacks[StackId(g + 1)] = f;
  }
  std::vector<std::string> modules = {"", "C:\\Program Files\\App & Co\\app.exe",
                                      "C:\\windows\\system32\\kernel32.dll",
                                      "C:\\windows\\system32\\msvcrt.dll", "D:\\libs\\<x>.dll"};
  CHNReportEnv& env = reportEnv();
  env.getStack = [&](StackId id, CTWKShadowStack& f) {
    if (id == 0 || id >= stacks.size()) return false;
    f = stacks[id];
    return true;
  };
  env.moduleName = [&](uint32_t id) { return id < modules.size() ? modules[id] : std::string("unknown_module"); };
  env.aggregateByStacks = []() { return true; };
  env.reportFormatVersion = []() { return 1; };
  env.initialStackDepth = []() { return 8; };

  // HNX_BENCH_SLOW=report slows the timed run on purpose: the report is
  // written HNX_BENCH_SLOW_PASSES times (3 when unset), each time into the
  // file anew, to see the ratio miss its aim.
  int passes = 1;
  const char* slow = std::getenv("HNX_BENCH_SLOW");
  if (slow != nullptr && std::strstr(slow, "report") != nullptr) {
    const char* n = std::getenv("HNX_BENCH_SLOW_PASSES");
    passes = n != nullptr && std::atoi(n) > 1 ? std::atoi(n) : 3;
    std::printf("NOTE: report writing slowed on purpose (HNX_BENCH_SLOW: %d passes)\n", passes);
  }

  // The report's exact bytes, from the writer into memory: the file must
  // hold them, and they are what is written at once.
  std::string bytes8;
  {
    std::wostringstream memory;
    CHNXmlReportWriter m{std::vector<std::string>()};
    m.setStream(&memory);
    writeGroups(m);
    if (m.nextEntryNumber() != kGroups + 1) {
      std::printf("wrote %llu entries\n", static_cast<unsigned long long>(m.nextEntryNumber() - 1));
      return 1;
    }
    for (wchar_t c : memory.str()) {
#ifdef _WIN32
      if (c == L'\n') bytes8 += '\r';
#endif
      bytes8 += static_cast<char>(c);
    }
  }

  // Into a file as the checker writes its report (its report file), beside
  // the same bytes given to the system in one write; side by side, the best
  // of several rounds of each.
  std::string path = "hnx_write_bench.vsk";
  double bestFile = 1e9, bestRaw = 1e9;
  for (int round = 0; round < 11; ++round) {
    double t = 0;
    for (int pass = 0; pass < passes; ++pass) {
      CHNReportFile file;
      if (!file.open(path)) {
        std::printf("cannot create %s\n", path.c_str());
        return 1;
      }
      CHNXmlReportWriter w{std::vector<std::string>()};
      w.setStream(&file);
      auto t0 = std::chrono::steady_clock::now();
      writeGroups(w);
      bool closed = file.close();
      t += seconds(t0);
      if (!closed) {
        std::printf("writing %s failed\n", path.c_str());
        return 1;
      }
    }
    if (t < bestFile) bestFile = t;
    // The report file must hold exactly these bytes.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::string back;
    if (in != nullptr) {
      char chunk[65536];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) back.append(chunk, n);
      std::fclose(in);
    }
    if (back != bytes8) {
      std::printf("the report file differs from the text (%zu bytes against %zu)\n", back.size(), bytes8.size());
      return 1;
    }
    // The same bytes in one system write, opened and closed the same way.
    if (!writeAtOnce(path, bytes8, t)) {
      std::printf("cannot write %s at once\n", path.c_str());
      return 1;
    }
    if (t < bestRaw) bestRaw = t;
  }
  std::remove(path.c_str());
  std::printf("XML report of %d call-site groups (%zu bytes) into a file: %.1f ms; its bytes in one system "
              "write: %.1f ms; ratio %.2f (aim: at most 2)\n",
              kGroups, bytes8.size(), bestFile * 1e3, bestRaw * 1e3, bestFile / bestRaw);
  return 0;
}
