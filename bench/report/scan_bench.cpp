// The leak scan over 1 GiB of roots and live blocks, in GB/s, beside a plain
// memchr read of the same memory (aim: at least 1 GB/s).
//
// Memory: 512 MiB of root ranges and 131,072 live blocks of 4 KiB, every
// block referred to once from the roots. Words are a realistic mix: zeros,
// small numbers, pointers into the middle of blocks (which pass the address
// mask and cost a bucket lookup) and block starts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "leak_reporter.h"

namespace {

const uint64_t kRootBytes = 512ull << 20;
const uint64_t kBlockSize = 4096;
const uint64_t kBlocks = (512ull << 20) / kBlockSize;

#ifdef _WIN32
// The scanner as the checker runs it: memory checked with VirtualQuery.
class BenchScanner : public CHNLeakScanner {};
#else
// The host has no VirtualQuery; the bench's memory is all readable.
class BenchScanner : public CHNLeakScanner {
 protected:
  bool queryRegion(uint64_t addr, Region& r) override {
    r.base = 0;
    r.end = ~0ull;
    r.readable = true;
    return true;
  }
};
#endif

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  const uint64_t rootWords = kRootBytes / 8;
  uint64_t* roots = static_cast<uint64_t*>(std::malloc(kRootBytes));
  uint64_t* blockMem = static_cast<uint64_t*>(std::malloc(kBlocks * kBlockSize + 4096));
  if (!roots || !blockMem) {
    std::printf("cannot allocate 1 GiB\n");
    return 1;
  }
  uint64_t base = (reinterpret_cast<uint64_t>(blockMem) + 4095) & ~4095ull;
  std::vector<LeakBlockRecord> recs(kBlocks);
  LeakBlockTable table;
  for (uint64_t i = 0; i < kBlocks; ++i) {
    LeakBlockRecord& r = recs[i];
    r.address = base + i * kBlockSize;
    r.size = r.totalSize = kBlockSize;
    r.callSite = 0x140001000 + (i % 1000) * 16;
    table.emplace_hint(table.end(), r.address, &r);
  }
  auto word = [&]() -> uint64_t {
    uint64_t k = rng() % 16;
    if (k < 6) return 0;
    if (k < 11) return rng() % 100000;                                    // small numbers
    if (k < 15) return base + (rng() % kBlocks) * kBlockSize + 8 + (rng() % 500) * 8;  // interior
    return rng();                                                           // noise
  };
  for (uint64_t i = 0; i < rootWords; ++i) roots[i] = word();
  for (uint64_t i = 0; i < kBlocks * kBlockSize / 8; ++i)
    reinterpret_cast<uint64_t*>(base)[i] = word();
  // Each block once from the roots.
  for (uint64_t i = 0; i < kBlocks; ++i) roots[(i * 4099) % rootWords] = base + i * kBlockSize;

  const uint64_t total = kRootBytes + kBlocks * kBlockSize;
  double bestScan = 1e9, bestRead = 1e9;
  size_t found = 0;
  for (int round = 0; round < 3; ++round) {
    // Baseline: memchr over the same ranges, for a byte that is not there.
    auto t0 = std::chrono::steady_clock::now();
    size_t hits = 0;
    hits += std::memchr(roots, 0xA5, kRootBytes) != nullptr;
    for (uint64_t i = 0; i < kBlocks; ++i)
      hits += std::memchr(reinterpret_cast<void*>(base + i * kBlockSize), 0xA5, kBlockSize) != nullptr;
    double read = seconds(t0);
    if (read < bestRead) bestRead = read;
    if (hits > kBlocks + 1) std::printf("(%zu)\n", hits);

    BenchScanner s;
    s.addRootRange(reinterpret_cast<uint64_t>(roots), kRootBytes);
    t0 = std::chrono::steady_clock::now();
    s.scan(table);
    double scan = seconds(t0);
    if (scan < bestScan) bestScan = scan;
    found = s.reachableSet().size();
    if (s.bytesScanned() != total) {
      std::printf("scanned %llu bytes instead of %llu\n",
                  static_cast<unsigned long long>(s.bytesScanned()),
                  static_cast<unsigned long long>(total));
      return 1;
    }
  }
  if (found != kBlocks) {
    std::printf("the scan reached %zu of %llu blocks\n", found,
                static_cast<unsigned long long>(kBlocks));
    return 1;
  }
  double gbScan = total / bestScan / 1e9, gbRead = total / bestRead / 1e9;
  std::printf("leak scan of %llu MiB (roots and %llu blocks): %.3f s, %.2f GB/s\n",
              static_cast<unsigned long long>(total >> 20),
              static_cast<unsigned long long>(kBlocks), bestScan, gbScan);
  std::printf("memchr read of the same memory: %.3f s, %.2f GB/s; scan/read ratio %.2f\n",
              bestRead, gbRead, gbScan / gbRead);
  std::printf("scan speed in GB/s: ratio %.2f (aim: at least 1.0)\n", gbScan);
  std::free(roots);
  std::free(blockMem);
  return 0;
}
