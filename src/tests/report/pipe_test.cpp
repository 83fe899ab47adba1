// The pipe's command recognition and the memory ratio test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hnx_leak_reporter.h"

namespace {

// Wraps parsePipeCommand so tests can pass string literals; n is the byte count read, so 7 for
// "resume" includes its terminating zero.
CHNPipeCommand parse(const char* bytes, size_t n) {
  return parsePipeCommand(reinterpret_cast<const unsigned char*>(bytes), n);
}

TEST(Pipe, Commands) {
  EXPECT_EQ(parse("resume", 7), kPipeResume);
  EXPECT_EQ(parse("pause", 6), kPipePause);
  EXPECT_EQ(parse("stop", 5), kPipeStop);
  EXPECT_EQ(parse("stop", 4), kPipeStop);  // bare text, nothing after it
  // A command must match exactly: the trailing 'x' before the zero byte makes this no command.
  EXPECT_EQ(parse("stopx", 6), kPipeNone);
  EXPECT_EQ(parse("sto", 3), kPipeNone);
  EXPECT_EQ(parse("pause", 3), kPipeNone);  // only the bytes read count
  EXPECT_EQ(parse("", 0), kPipeNone);
  // Matching is case-sensitive.
  EXPECT_EQ(parse("Stop", 5), kPipeNone);
  // The pipe name is built from the process id; the escaped literal reads
  // \\.\pipe\hnx_controller_1234.
  EXPECT_EQ(controllerPipeName(1234), "\\\\.\\pipe\\hnx_controller_1234");
}

TEST(Pipe, FullBufferWithoutZeroByte) {
  unsigned char buf[128];
  std::memset(buf, 'a', sizeof buf);
  std::memcpy(buf, "stop", 4);
  // All 128 bytes are read and none is zero, so "stop" runs straight into 'a' bytes and is no
  // command.
  EXPECT_EQ(parsePipeCommand(buf, sizeof buf), kPipeNone);
  // Stale bytes after the read are never looked at.
  std::memcpy(buf, "pause", 5);
  buf[5] = 0;
  // Only "paus" lies within the 4 bytes read; the zero at index 5 is beyond n and is ignored.
  EXPECT_EQ(parsePipeCommand(buf, 4), kPipeNone);
}

// Reads of one connection, in order, and the commands they must run.
TEST(Pipe, StreamRunsEveryCommandInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<CHNPipeCommand> expected;
  };
  using S = std::string;
  // The explicit lengths keep the embedded zero bytes; S("pause\0") without a length would stop at
  // the first zero.
  const Case cases[] = {
      {"one command", {S("pause\0", 6)}, {kPipePause}},
      {"two in one read", {S("pause\0resume\0", 13)}, {kPipePause, kPipeResume}},
      {"resume then stop", {S("resume\0stop\0", 12)}, {kPipeResume, kPipeStop}},
      {"three", {S("pause\0resume\0pause\0", 19)}, {kPipePause, kPipeResume, kPipePause}},
      {"cut between reads", {S("pau"), S("se\0resu", 7), S("me\0", 3)}, {kPipePause, kPipeResume}},
      {"cut before the zero byte", {S("stop"), S("\0", 1)}, {kPipeStop}},
      {"junk between commands", {S("pause\0junk\0stop\0", 16)}, {kPipePause, kPipeStop}},
      {"command text inside junk", {S("xstop\0paused\0", 13)}, {}},
      {"junk without zero byte, then a command", {S(128, 'p'), S("stop\0", 5)}, {kPipeStop}},
      {"bare command ends the read", {S("pause\0stop", 10)}, {kPipePause, kPipeStop}},
      {"empty texts", {S("\0\0pause\0", 8)}, {kPipePause}},
      {"case matters", {S("Stop\0", 5)}, {}},
  };
  for (const Case& c : cases) {
    CHNPipeCommandStream stream;
    std::vector<CHNPipeCommand> got;
    for (const std::string& r : c.reads) {
      CHNPipeCommand out[128];
      // feed writes up to 128 commands into out and returns how many it wrote, so one read can
      // yield several.
      size_t n = stream.feed(reinterpret_cast<const unsigned char*>(r.data()), r.size(), out, 128);
      got.insert(got.end(), out, out + n);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A new connection forgets the cut command of the last one.
  CHNPipeCommandStream stream;
  CHNPipeCommand out[4];
  // "res" has no zero byte yet, so no command comes out and its 3 bytes stay pending.
  EXPECT_EQ(stream.feed(reinterpret_cast<const unsigned char*>("res"), 3, out, 4), 0u);
  EXPECT_EQ(stream.pendingLength(), 3u);
  stream.reset();
  // After reset, "ume\0" on its own is an unknown text and yields nothing.
  EXPECT_EQ(stream.feed(reinterpret_cast<const unsigned char*>("ume\0"), 4, out, 4), 0u);
}

TEST(Memory, Ratio) {
  uint64_t r = 0;
  // r is the ratio in tenths, rounded down: 7300000000 * 10 / 8000000000 = 9.125 gives 9, which
  // counts as low; 7199999999 gives 8.99…, so 8, which does not.
  EXPECT_TRUE(memoryRatioLow(7300000000ull, 8000000000ull, &r));
  EXPECT_EQ(r, 9u);
  EXPECT_FALSE(memoryRatioLow(7199999999ull, 8000000000ull, &r));
  EXPECT_EQ(r, 8u);
  // A total of zero returns false.
  EXPECT_FALSE(memoryRatioLow(100, 0, &r));
}

}  // namespace
