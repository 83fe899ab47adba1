// File and PE reading shared by the decoder's and the encoder's benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives an empty vector, just
// as an empty file does.
static inline std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path, "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

// Little-endian: bytes 01 02 03 04 give 0x04030201. Four bytes running past the end give 0 instead
// of a read out of bounds.
static inline uint32_t u32(const std::vector<uint8_t>& d, size_t o) {
  return o + 4 <= d.size() ? (uint32_t)d[o] | (uint32_t)d[o + 1] << 8 | (uint32_t)d[o + 2] << 16 | (uint32_t)d[o + 3] << 24 : 0;
}
// Same rule for two bytes: past the end it gives 0.
static inline uint16_t u16(const std::vector<uint8_t>& d, size_t o) {
  return o + 2 <= d.size() ? (uint16_t)(d[o] | d[o + 1] << 8) : 0;
}
