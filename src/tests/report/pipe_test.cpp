// The pipe's command recognition and the memory ratio test.
#include <gtest/gtest.h>

#include <cstring>

#include "hnx_leak_reporter.h"

namespace {

CHNPipeCommand parse(const char* bytes, size_t n) {
  return parsePipeCommand(reinterpret_cast<const unsigned char*>(bytes), n);
}

TEST(Pipe, Commands) {
  EXPECT_EQ(parse("resume", 7), kPipeResume);
  EXPECT_EQ(parse("pause", 6), kPipePause);
  EXPECT_EQ(parse("stop", 5), kPipeStop);
  EXPECT_EQ(parse("stop", 4), kPipeStop);  // bare text, nothing after it
  EXPECT_EQ(parse("stopx", 6), kPipeNone);
  EXPECT_EQ(parse("sto", 3), kPipeNone);
  EXPECT_EQ(parse("pause", 3), kPipeNone);  // only the bytes read count
  EXPECT_EQ(parse("", 0), kPipeNone);
  EXPECT_EQ(parse("Stop", 5), kPipeNone);
  EXPECT_EQ(controllerPipeName(1234), "\\\\.\\pipe\\hnx_controller_1234");
}

TEST(Pipe, FullBufferWithoutZeroByte) {
  unsigned char buf[128];
  std::memset(buf, 'a', sizeof buf);
  std::memcpy(buf, "stop", 4);
  EXPECT_EQ(parsePipeCommand(buf, sizeof buf), kPipeNone);
  // Stale bytes after the read are never looked at.
  std::memcpy(buf, "pause", 5);
  buf[5] = 0;
  EXPECT_EQ(parsePipeCommand(buf, 4), kPipeNone);
}

TEST(Memory, Ratio) {
  uint64_t r = 0;
  EXPECT_TRUE(memoryRatioLow(7300000000ull, 8000000000ull, &r));
  EXPECT_EQ(r, 9u);
  EXPECT_FALSE(memoryRatioLow(7199999999ull, 8000000000ull, &r));
  EXPECT_EQ(r, 8u);
  EXPECT_FALSE(memoryRatioLow(100, 0, &r));
}

}  // namespace
