// The checker's cost on an allocation-heavy program: hnx_alloc_load run
// natively and under zov.exe -t hnx.dll (default stacks, stack depth 16,
// no stacks), 1 and 4 threads of one million malloc/free operations each.
// Each configuration runs 5 times, the best time counts; the native and the
// checked runs alternate so that both see the same machine. The ratio is
// checked / native time of the work itself (the load times its own loop).
#include <windows.h>

#include "bench_process.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A run that takes longer than this is ended and counts as failed.
const DWORD kRunTimeoutMs = 300000;

using bench::winPath;

// Runs a command line, returns the seconds the load printed, or -1.
double runLoad(const std::string& commandLine) {
  bench::RunOptions options;
  options.captureOutput = true;
  options.timeoutMs = kRunTimeoutMs;
  bench::RunOutcome run = bench::runProcess(commandLine, options);
  if (!run.started) return -1;
  size_t at = run.output.find("seconds ");
  if (run.exitCode != 0 || at == std::string::npos) {
    std::fprintf(stderr, "run failed (exit %lu): %s\n%s\n", run.exitCode, commandLine.c_str(), run.output.c_str());
    return -1;
  }
  return std::atof(run.output.c_str() + at + 8);
}

}  // namespace

int main() {
  const std::string load = winPath(HNX_BENCH_LOAD);
  const std::string checker =
      "\"" + winPath(HNX_BENCH_LAUNCHER) + "\" -t \"" + winPath(HNX_BENCH_TOOL) + "\"";
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string resultDir = std::string(temp) + "hnx_alloc_bench";
  CreateDirectoryA(resultDir.c_str(), nullptr);

  struct Config {
    const char* name;
    const char* knobs;
    double aim;
  };
  const Config configs[] = {
      {"default stacks", "", 4.0},
      {"stack depth 16", " -stack-depth 15", 0.0},
      // Printed without an aim: the client lock that every record takes
      // costs about 1.5x on its own.
      {"no stacks", " -no-stacks", 0.0},
  };
  const long ops = 1000000;
  std::printf("malloc/free, %ld operations per thread: seconds of the work (best of 5), ratio checked / native\n",
              ops);
  std::printf("%-16s %7s %10s %10s %7s\n", "stacks", "threads", "native s", "checked s", "ratio");
  int status = 0;
  for (int threads : {1, 4}) {
    std::string args = " " + std::to_string(threads) + " " + std::to_string(ops);
    for (const Config& c : configs) {
      double native = 1e30, checked = 1e30;
      for (int round = 0; round < 5; ++round) {
        double n = runLoad("\"" + load + "\"" + args);
        double k = runLoad(checker + " -result-dir \"" + resultDir + "\"" + c.knobs + " -- \"" + load + "\"" + args);
        if (n < 0 || k < 0) {
          status = 1;
          continue;
        }
        if (n < native) native = n;
        if (k < checked) checked = k;
      }
      if (native >= 1e30 || checked >= 1e30) {
        std::printf("%-16s %7d   (no result)\n", c.name, threads);
        continue;
      }
      double ratio = checked / native;
      if (c.aim > 0) {
        std::printf("%-16s %7d %10.3f %10.3f   ratio %.2f (aim: at most %.1f)\n", c.name, threads, native, checked,
                    ratio, c.aim);
      } else {
        std::printf("%-16s %7d %10.3f %10.3f   ratio %.2f\n", c.name, threads, native, checked, ratio);
      }
      std::fflush(stdout);
    }
  }
  return status;
}
