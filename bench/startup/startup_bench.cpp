// Start-up and exit of the checker: a program that does nothing (spine.exe
// return) run under zov.exe -t hnx.dll with default knobs, beside the same
// program under zov.exe with the platform's small test tool. The runs
// alternate, checker then small tool, so that both see the same machine;
// the ratio is the median of the pairs' ratios. The program alone and the
// checker with -no-analysis are printed for scale.
#include <windows.h>

#include "bench_process.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kPairs = 7;
// A run that takes longer than this is ended and counts as failed.
const DWORD kRunTimeoutMs = 120000;

using bench::winPath;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Runs a command line in the folder given, its output thrown away; the whole
// process's wall seconds, or -1 when it could not run, did not end or did
// not exit with the expected code.
double timeRun(const std::string& commandLine, const std::string& folder, DWORD expectedCode) {
  bench::RunOptions options;
  options.folder = folder;
  options.timeoutMs = kRunTimeoutMs;
  bench::RunOutcome run = bench::runProcess(commandLine, options);
  if (!run.started) {
    std::fprintf(stderr, "cannot start: %s\n", commandLine.c_str());
    return -1;
  }
  if (!run.ended) return -1;
  if (run.exitCode != expectedCode) {
    std::fprintf(stderr, "run exited with %lu, not %lu: %s\n", run.exitCode, expectedCode, commandLine.c_str());
    return -1;
  }
  return run.wallSeconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const std::string app = quoted(winPath(HNX_BENCH_APP)) + " return";
  const std::string launcher = quoted(winPath(HNX_BENCH_LAUNCHER));
  const std::string checker = launcher + " -t " + quoted(winPath(HNX_BENCH_TOOL)) + " -- " + app;
  const std::string quiet = launcher + " -t " + quoted(winPath(HNX_BENCH_TOOL)) + " -no-analysis -- " + app;
  const std::string small = launcher + " -t " + quoted(winPath(HNX_BENCH_SMALL_TOOL)) + " -- " + app;
  // The checker writes its report, status file and log into the current
  // folder: a folder of the benchmark's own.
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + "hnx_startup_bench";
  CreateDirectoryA(folder.c_str(), nullptr);

  // The program's own exit code, which every run must give.
  std::string appAlone = app;
  DWORD expected = 0;
  {
    bench::RunOptions options;
    options.folder = folder;
    options.timeoutMs = kRunTimeoutMs;
    bench::RunOutcome run = bench::runProcess(appAlone, options);
    if (!run.started) {
      std::printf("cannot start %s\n", appAlone.c_str());
      return 1;
    }
    expected = run.exitCode;
  }

  // One warm-up of each, not counted.
  timeRun(checker, folder, expected);
  timeRun(small, folder, expected);
  std::vector<double> native, checked, quietRuns, smallRuns, ratios;
  int status = 0;
  for (int i = 0; i < kPairs; ++i) {
    double n = timeRun(app, folder, expected);
    double c = timeRun(checker, folder, expected);
    double s = timeRun(small, folder, expected);
    double q = timeRun(quiet, folder, expected);
    if (n < 0 || c < 0 || s < 0 || q < 0) {
      status = 1;
      continue;
    }
    native.push_back(n);
    checked.push_back(c);
    smallRuns.push_back(s);
    quietRuns.push_back(q);
    ratios.push_back(c / s);
  }
  if (ratios.empty()) {
    std::printf("start-up and exit: no run completed\n");
    return 1;
  }
  std::printf("a program that does nothing, whole-process seconds (median of %zu):\n", ratios.size());
  std::printf("  alone %.3f; under zov.exe with the small test tool %.3f; checker -no-analysis %.3f;"
              " checker %.3f\n",
              median(native), median(smallRuns), median(quietRuns), median(checked));
  std::printf("start-up and exit, checker / small test tool: ratio %.2f (aim: at most 1.5)\n", median(ratios));
  return status;
}
