// The time to write an XML report of 10,000 call-site groups (stacks of 8
// frames, each frame with its module name), beside writing the same text to
// the same kind of stream in one piece: into memory, and into a file through
// the checker's report file (every line flushed by the writer) beside one
// write of the same bytes.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace

int main() {
  std::map<StackId, CTWKShadowStack> stacks;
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
    auto it = stacks.find(id);
    if (it == stacks.end()) return false;
    f = it->second;
    return true;
  };
  env.moduleName = [&](uint32_t id) { return id < modules.size() ? modules[id] : std::string("unknown_module"); };
  env.aggregateByStacks = []() { return true; };
  env.reportFormatVersion = []() { return 1; };
  env.initialStackDepth = []() { return 8; };

  double bestWrite = 1e9, bestPlain = 1e9;
  size_t bytes = 0;
  for (int round = 0; round < 5; ++round) {
    std::wostringstream out;
    CHNXmlReportWriter w{std::vector<std::string>()};
    w.setStream(&out);
    auto t0 = std::chrono::steady_clock::now();
    writeGroups(w);
    double t = seconds(t0);
    if (t < bestWrite) bestWrite = t;
    std::wstring text = out.str();
    bytes = text.size();
    if (w.nextEntryNumber() != kGroups + 1) {
      std::printf("wrote %llu entries\n", static_cast<unsigned long long>(w.nextEntryNumber() - 1));
      return 1;
    }
    std::wostringstream plain;
    t0 = std::chrono::steady_clock::now();
    plain << text;
    plain.flush();
    double p = seconds(t0);
    if (p < bestPlain) bestPlain = p;
  }
  std::printf("XML report of %d call-site groups (%zu characters) into memory: %.1f ms\n",
              kGroups, bytes, bestWrite * 1e3);
  std::printf("the same text written at once: %.2f ms; ratio %.1f\n", bestPlain * 1e3,
              bestWrite / bestPlain);

  // Into a file as the checker writes its report (its report file, every
  // line flushed by the writer), beside the same bytes given to the system
  // in one write.
  std::string path = "hnx_write_bench.vsk";
  double bestFile = 1e9, bestFilePlain = 1e9, bestRaw = 1e9;
  std::string bytes8;
  std::wstring text;
  for (int round = 0; round < 3; ++round) {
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
    double t = seconds(t0);
    if (!closed) {
      std::printf("writing %s failed\n", path.c_str());
      return 1;
    }
    if (t < bestFile) bestFile = t;
    if (bytes8.empty()) {
      std::wostringstream again;
      CHNXmlReportWriter m{std::vector<std::string>()};
      m.setStream(&again);
      writeGroups(m);
      text = again.str();
      for (wchar_t c : text) {
#ifdef _WIN32
        if (c == L'\n') bytes8 += '\r';
#endif
        bytes8 += static_cast<char>(c);
      }
    }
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
    // The same text written at once through the standard wide file stream.
    {
      std::wofstream plain(path, std::ios::out | std::ios::trunc);
      t0 = std::chrono::steady_clock::now();
      plain << text;
      plain.close();
      double p = seconds(t0);
      if (p < bestFilePlain) bestFilePlain = p;
    }
    // And its bytes in one system write, for scale.
    std::FILE* raw = std::fopen(path.c_str(), "wb");
    if (raw == nullptr) return 1;
    std::setvbuf(raw, nullptr, _IONBF, 0);
    t0 = std::chrono::steady_clock::now();
    std::fwrite(bytes8.data(), 1, bytes8.size(), raw);
    std::fclose(raw);
    double r = seconds(t0);
    if (r < bestRaw) bestRaw = r;
  }
  std::remove(path.c_str());
  std::printf("its bytes in one system write: %.1f ms\n", bestRaw * 1e3);
  std::printf("the same report into a file: %.1f ms; the text written at once: %.1f ms; ratio %.2f (aim: at most 2)\n",
              bestFile * 1e3, bestFilePlain * 1e3, bestFile / bestFilePlain);
  return 0;
}
