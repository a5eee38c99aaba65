/*
 * Exercises three pieces of the agent that need no relay: the retry pauses, the recognition and
 * parsing of command lines, and the reader that cuts a byte stream into lines. The first two are
 * called directly. The reader is a coroutine, so `readAllLines` runs it on a loop of its own over
 * a `ChunkStream`, whose chunks decide where each read ends, and hands back the lines together
 * with the error that ended them.
 */
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bridge-client/backoff.h"
#include "bridge-client/commands.h"
#include "bridge-client/line_reader.h"

namespace ostrel::bridge {
namespace {

TEST(RetryBackoff, DoublesFromTwoUpToSixtyFourAndStartsOverAfterReset) {
  RetryBackoff backoff;
  std::vector<double> waits;
  // Six calls climb from 2 to 64 and three more show that the cap holds. Powers of two are exact
  // in a double, so comparing with == is sound.
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.next());
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 64, 64, 64, 64}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 2);
}

TEST(Commands, MatchAndParseByPosition) {
  struct Case {
    std::string line;
    std::string kind;  // "PLUMB", "UNPLUMB", or "" for an unexpected command
    std::string upstream;
    std::string downstream;
  };
  // Fields are cut at single spaces and taken by index: the double space in "PLUMB  db:5432 TO
  // relay:9000" makes field 1 empty and field 3 "TO". Only the line feed is stripped, so a
  // carriage return stays in the last field.
  const std::vector<Case> cases = {
      {"PLUMB 127.0.0.1:5432 TO 127.0.0.1:9000\n", "PLUMB", "127.0.0.1:9000", "127.0.0.1:5432"},
      {"PLUMB db:5432 TO relay:9000\r\n", "PLUMB", "relay:9000\r", "db:5432"},
      {"PLUMB  db:5432 TO relay:9000\n", "PLUMB", "TO", ""},
      {"PLUMBER db TO relay\n", "PLUMB", "relay", "db"},
      {"PLUMB a TO b extra words\n", "PLUMB", "b", "a"},
      {"PLUMB x TOO y\n", "PLUMB", "y", "x"},
      {"UNPLUMB FROM relay:9000\n", "UNPLUMB", "relay:9000", ""},
      {"UNPLUMB FROM relay:9000 and more\n", "UNPLUMB", "relay:9000", ""},
      {"UNPLUMB FROM relay:9000\r\n", "UNPLUMB", "relay:9000\r", ""},
      // Recognised, but without the fields the command needs.
      {"PLUMB TO\n", "", "", ""},
      {"PLUMB a TO\n", "", "", ""},
      {"UNPLUMB FROM\n", "", "", ""},
      {"PLUMB\rTO\n", "", "", ""},
      // Not recognised.
      {"plumb a TO b\n", "", "", ""},
      {"PLUMBTO a b c\n", "", "", ""},
      {"\n", "", "", ""},
      {" PLUMB a TO b\n", "", "", ""},
      {"UNPLUMB from x\n", "", "", ""},
      {"UNPLUMBFROM x y\n", "", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<command> parsed;
    if (regexpPlumb(c.line)) {
      EXPECT_FALSE(regexpUnplumb(c.line)) << c.line;
      parsed = parsePlumb(c.line);
    } else if (regexpUnplumb(c.line)) {
      parsed = parseUnplumb(c.line);
    }
    // An empty kind covers both a line no pattern matches and one that matches but fails to parse;
    // `parsed` is empty either way.
    if (c.kind.empty()) {
      EXPECT_FALSE(parsed) << c.line;
      continue;
    }
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->command, c.kind) << c.line;
    EXPECT_EQ(parsed->upstream, c.upstream) << c.line;
    EXPECT_EQ(parsed->downstream, c.downstream) << c.line;
  }
}

// A stream that hands out prepared chunks, then the end of the stream.
class ChunkStream : public task::Stream {
 public:
  explicit ChunkStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // A read never crosses a chunk boundary, and what does not fit stays at the front: 10001 bytes
  // read through a 4096-byte span come out as 4096, 4096 and 1809.
  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override {
    if (chunks_.empty()) co_return std::pair{std::size_t{0}, Error::EndOfStream()};
    std::string& chunk = chunks_.front();
    std::size_t n = std::min(buf.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    chunk.erase(0, n);
    // A spent chunk left in the queue would make the next read return zero bytes without an error.
    if (chunk.empty()) chunks_.pop_front();
    co_return std::pair{n, Error()};
  }
  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t>) override {
    co_return std::pair{std::size_t{0}, Error("read only")};
  }
  void close() override {}

 private:
  std::deque<std::string> chunks_;
};

// `end` is set by whatever stops the reader, the plain end of the stream included. The coroutine's
// references to locals hold because `io.run()` returns only once it has finished.
std::vector<std::string> readAllLines(std::deque<std::string> chunks, std::size_t bufferSize, Error& end) {
  asio::io_context io;
  std::vector<std::string> lines;
  auto reader = std::make_shared<LineReader>(std::make_shared<ChunkStream>(std::move(chunks)), bufferSize);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [line, err] = co_await reader->readLine();
          if (err) {
            end = err;
            co_return;
          }
          lines.push_back(line);
        }
      },
      asio::detached);
  io.run();
  return lines;
}

TEST(LineReader, ReturnsWholeLinesAcrossReadsAndDropsAnUnfinishedLastLine) {
  const std::string longLine = std::string(10000, 'x') + "\n";
  Error end;
  auto lines = readAllLines({"PLUMB a T", "O b\nUNPL", "UMB FROM b\n\n", longLine, "tail without line feed"}, 4096, end);
  EXPECT_EQ(lines, (std::vector<std::string>{"PLUMB a TO b\n", "UNPLUMB FROM b\n", "\n", longLine}));
  EXPECT_TRUE(end.is_eof());
}

// The short line shows that lines before the failure are still delivered; the error must differ
// from a normal end of stream.
TEST(LineReader, FailsOnALineBeyondTheLimit) {
  Error end;
  auto lines = readAllLines({"ok\n", std::string(LineReader::kMaxLine + 10, 'y') + "\n"}, 4096, end);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ok\n");
  EXPECT_TRUE(end);
  EXPECT_FALSE(end.is_eof());
}

}  // namespace
}  // namespace ostrel::bridge
