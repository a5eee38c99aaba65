/*
 * Tests the parsers of the kernel's process figures on fixed texts, then the complete reading on
 * the running test process. The fixed texts pin field positions and the refusal of malformed
 * input; the live reading can only be held to plausible ranges and to a change the test causes
 * itself.
 */
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "metrics/process_stats.h"

namespace ostrel::metrics {
namespace {

TEST(ProcessStats, SelfStatFieldsAfterAnAwkwardCommandName) {
  // The command name may contain spaces and parentheses.
  const std::string text =
      "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 300 0 0 0 150 25 0 0 20 0 1 0 98765 12345678 321 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  // The name here is "a) (b c", so fields can be counted only from the last closing parenthesis.
  // From there the state is field 3, utime 14, stime 15, starttime 22 and rss 24.
  const auto f = parse_self_stat(text);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->utime, 150u);
  EXPECT_EQ(f->stime, 25u);
  EXPECT_EQ(f->starttime, 98765u);
  EXPECT_EQ(f->rss_pages, 321u);
}

TEST(ProcessStats, MalformedTextsGiveNothing) {
  // In turn: no text, a name never closed, too few fields, and a letter inside utime.
  for (const char* text : {"", "4242 (x S 1", "4242 (x) S 1 2 3", "4242 (x) S 1 4242 4242 0 -1 4194560 300 0 0 0 1x0 25"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_self_stat(text));
  }
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\ncpu0 1 2 3\nintr 5\nbtime 1765870000\nprocesses 9\n"), 1765870000u);
  EXPECT_FALSE(parse_boot_time("cpu  1 2 3\n"));
  EXPECT_FALSE(parse_boot_time("btime soon\n"));
}

TEST(ProcessStats, OwnFiguresAreSane) {
  const auto stats = read_process_stats();
  ASSERT_TRUE(stats);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(stats->resident_bytes, 1024u * 1024u);
  EXPECT_GE(stats->open_fds, 3u);
  EXPECT_GE(stats->cpu_seconds, 0);
  // Started before now, and not long before (clock ticks round the start).
  EXPECT_LE(stats->start_time_seconds, now + 1);
  // Assumes the test process has been running for less than an hour.
  EXPECT_GT(stats->start_time_seconds, now - 3600);
  // A new descriptor shows in the next reading.
  const int fd = ::dup(0);
  // The descriptor is closed before the result is asserted, so a failure does not leak it. A
  // descriptor the reader opens for itself would count in both readings and cancel out.
  const auto more = read_process_stats();
  ::close(fd);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->open_fds, stats->open_fds + 1);
}

}  // namespace
}  // namespace ostrel::metrics
