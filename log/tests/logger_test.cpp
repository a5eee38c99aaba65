/*
 * Sends records through a real logger into a temporary file or a pseudo-terminal and compares the
 * text that arrives. LoggerRig ties the logger to its file and to a clock that tests move by
 * setting `now`; ScopedTimeZone fixes the zone, because stamps are in local time. No test here
 * starts the queue, so a record is in the file as soon as the logging call returns. Two tests
 * leave the terminal choice to the logger; the others that write set it themselves.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "log/tests/fixed_time.h"

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;

// 2026-07-20T06:36:11Z
using testing::kFixedTime;

// The zone belongs to the whole process. Create this before starting threads and let it go after
// joining them, since changing the environment is not thread-safe.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so tzset makes the change take effect.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) unsetenv("TZ");
    else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

// A logger writing into an anonymous file, with the clock under the test's control.
class LoggerRig {
 public:
  // The clock captures this, so a rig must stay where it was built. set_clock takes a reading
  // immediately, which makes kFixedTime the start of the elapsed seconds.
  LoggerRig() : file_(std::tmpfile()), logger(fileno(file_)) {
    logger.set_clock([this] { return now; });
  }
  // The file closes before the logger member is destroyed. That works because a logger without a
  // queue writes nothing in its destructor.
  ~LoggerRig() { std::fclose(file_); }

  std::string output() const {
    std::string out;
    char buf[4096];
    off_t offset = 0;
    // pread leaves the file position alone. The logger writes at that position through the same
    // descriptor, so a plain read would disturb later records.
    for (ssize_t n; (n = pread(fileno(file_), buf, sizeof buf, offset)) > 0; offset += n) out.append(buf, n);
    return out;
  }

  std::chrono::system_clock::time_point now = kFixedTime;

 private:
  // Must stay declared before logger: members are built in declaration order, and the logger needs
  // the open file's descriptor.
  FILE* file_;

 public:
  Logger logger;
};

TEST(LoggerPlain, WholeLines) {
  ScopedTimeZone utc("UTC");
  LoggerRig rig;
  rig.logger.set_terminal(false);
  // Fields are added in another order than they are printed; the expected text has them sorted by
  // name, with "error" from with_error among them.
  auto base = rig.logger.entry().with_field("context", "connect-loop");
  base.with_fields({{"timeout_seconds", 60}, {"backoff", 1.5}, {"server", "10.0.0.1:22"}})
      .with_error(Error("dial tcp: connection refused"))
      .warn("Connection failed");
  // An empty message leaves out msg= altogether instead of printing an empty value.
  rig.logger.entry().info("");
  rig.logger.entry().with_field("code", 11).errorf("Exiting %s...", "Now");
  EXPECT_EQ(rig.output(),
            "time=\"2026-07-20T06:36:11Z\" level=warning msg=\"Connection failed\" backoff=1.5 context=connect-loop "
            "error=\"dial tcp: connection refused\" server=\"10.0.0.1:22\" timeout_seconds=60\n"
            "time=\"2026-07-20T06:36:11Z\" level=info\n"
            "time=\"2026-07-20T06:36:11Z\" level=error msg=\"Exiting Now...\" code=11\n");
}

TEST(LoggerPlain, EachRecordCarriesItsOwnSecondAndOnlyItsOwnText) {
  // Timestamps are made once a second and records share one buffer: neither
  // may leak from one record into the next.
  ScopedTimeZone utc("UTC");
  LoggerRig rig;
  rig.logger.set_terminal(false);
  // Longer than the 4096 bytes of buffer the logger keeps, so the record after it starts from a
  // fresh buffer.
  const std::string long_text(5000, 'x');
  // At 999ms the second is still 11 and the stamp is reused; 1000ms moves it to 12. Then the clock
  // goes back to 10, which must renew the stamp too, and the last record reuses it.
  const std::pair<std::chrono::milliseconds, std::string> steps[] = {
      {0ms, "msg=a"}, {999ms, "msg=" + long_text}, {1000ms, "msg=b"}, {-1000ms, "msg=c"}, {-1000ms, "msg=d"},
  };
  std::string expected;
  for (const auto& [offset, msg] : steps) {
    rig.now = kFixedTime + offset;
    // substr(4) takes off "msg=", which the table carries only for the expected line.
    rig.logger.entry().info(msg.substr(4));
    const char* stamp = offset >= 1000ms ? "06:36:12" : offset < 0ms ? "06:36:10" : "06:36:11";
    expected += std::string("time=\"2026-07-20T") + stamp + "Z\" level=info " + msg + "\n";
  }
  EXPECT_EQ(rig.output(), expected);
}

TEST(LoggerPlain, LocalTimeCarriesNumericOffset) {
  // POSIX zone strings count westward, so XXX-02 lies two hours east of UTC. XXX+05:30 lies west:
  // 06:36 less 5:30 is 01:06.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "2026-07-20T06:36:11Z"},
      {"XXX-02", "2026-07-20T08:36:11+02:00"},
      {"XXX+05:30", "2026-07-20T01:06:11-05:30"},
  };
  for (const auto& [tz, stamp] : zones) {
    ScopedTimeZone zone(tz);
    LoggerRig rig;
    rig.logger.set_terminal(false);
    rig.logger.entry().info("x");
    EXPECT_EQ(rig.output(), std::string("time=\"") + stamp + "\" level=info msg=x\n") << tz;
  }
}

TEST(LoggerPlain, LevelFilterAndNames) {
  ScopedTimeZone utc("UTC");
  LoggerRig rig;
  rig.logger.set_terminal(false);
  rig.logger.set_level(Level::Warning);
  const auto e = rig.logger.entry();
  e.debug("d");
  e.info("i");
  e.infof("%d", 1);
  e.warn("w");
  // Panic and fatal are plain levels here: log writes the record and returns, and both pass a
  // filter set to warning.
  e.log(Level::Panic, "p");
  e.log(Level::Fatal, "f");
  EXPECT_EQ(rig.output(),
            "time=\"2026-07-20T06:36:11Z\" level=warning msg=w\n"
            "time=\"2026-07-20T06:36:11Z\" level=panic msg=p\n"
            "time=\"2026-07-20T06:36:11Z\" level=fatal msg=f\n");

  LoggerRig all;
  all.logger.set_terminal(false);
  all.logger.set_level(Level::Trace);
  all.logger.entry().log(Level::Trace, "t");
  all.logger.entry().debugf("n=%s", "v");
  EXPECT_EQ(all.output(),
            "time=\"2026-07-20T06:36:11Z\" level=trace msg=t\n"
            "time=\"2026-07-20T06:36:11Z\" level=debug msg=\"n=v\"\n");
}

TEST(LogValue, RendersNumbersInShortestForm) {
  // Rendered at once: an array of Value makes g++ 12's sanitizer build warn falsely.
  const std::pair<std::string, std::string> cases[] = {
      {Value(60.0).text(), "60"},          {Value(1.5).text(), "1.5"},
      {Value(0.1).text(), "0.1"},          {Value(-2.25).text(), "-2.25"},
      {Value(1e21).text(), "1e+21"},       {Value(0.00001).text(), "1e-05"},
      {Value(123456789.0).text(), "123456789"},
      {Value(-5).text(), "-5"},            {Value(18446744073709551615ull).text(), "18446744073709551615"},
      {Value(true).text(), "true"},        {Value(false).text(), "false"},
      {Value(Error("boom")).text(), "boom"},
  };
  for (const auto& [rendered, expected] : cases) EXPECT_EQ(rendered, expected);
}

TEST(LogEntry, DerivingLeavesParentUnchangedAndReplacesEqualNames) {
  // No record is written in this test, so the logger needs no real descriptor.
  Logger logger(-1);
  const auto parent = logger.entry().with_fields({{"b", 1}, {"a", "x"}});
  const auto child = parent.with_field("a", "y").with_field("c", true);
  ASSERT_EQ(parent.fields().size(), 2u);
  EXPECT_EQ(parent.fields()[0].first, "a");
  EXPECT_EQ(parent.fields()[0].second.text(), "x");
  EXPECT_EQ(parent.fields()[1].first, "b");

  // Setting "a" again replaces its value instead of adding a second entry, so the child holds a, b
  // and c.
  ASSERT_EQ(child.fields().size(), 3u);
  EXPECT_EQ(child.fields()[0].second.text(), "y");
  EXPECT_EQ(child.fields()[2].first, "c");
}

TEST(LogEntry, FieldsSortedByByteOrder) {
  ScopedTimeZone utc("UTC");
  LoggerRig rig;
  rig.logger.set_terminal(false);
  // By byte value Z (0x5A) comes before _ (0x5F) and _ before a (0x61); "a" precedes "a_b" because
  // it is its prefix.
  rig.logger.entry().with_fields({{"z", 1}, {"Z", 2}, {"a_b", 3}, {"a", 4}, {"_", 5}}).info("m");
  EXPECT_EQ(rig.output(), "time=\"2026-07-20T06:36:11Z\" level=info msg=m Z=2 _=5 a=4 a_b=3 z=1\n");
}

TEST(LoggerTerminal, ColouredFormWithElapsedSeconds) {
  LoggerRig rig;
  rig.logger.set_terminal(true);
  rig.logger.set_level(Level::Debug);
  // 7.9 seconds are cut to 7, not rounded. The later 12345 shows that four digits are a minimum
  // width, not a limit.
  rig.now = kFixedTime + 7s + 900ms;
  rig.logger.entry().with_fields({{"file", "/opt/b c.json"}, {"code", 11}}).error("Exiting Now...\n");
  rig.now = kFixedTime + 12345s;
  rig.logger.entry().warn("caf\xc3\xa9");
  rig.logger.entry().with_field("k", "v").debug("a message longer than forty-four characters, kept whole");
  // "Exiting Now..." has 14 characters, so 44 - 14 = 30 spaces follow; the accented word has 4
  // characters in 5 bytes and gets 40. The long message gets no padding, only the two spaces that
  // separate it from its field.
  EXPECT_EQ(rig.output(),
            "\x1b[31mERRO\x1b[0m[0007] Exiting Now..." + std::string(30, ' ') +
                "  \x1b[31mcode\x1b[0m=11 \x1b[31mfile\x1b[0m=\"/opt/b c.json\"\n"
                "\x1b[33mWARN\x1b[0m[12345] caf\xc3\xa9" + std::string(40, ' ') + " \n"
                "\x1b[37mDEBU\x1b[0m[12345] a message longer than forty-four characters, kept whole "
                " \x1b[37mk\x1b[0m=v\n");
}

TEST(LoggerTerminal, FullTimestampsAndColours) {
  ScopedTimeZone utc("UTC");
  LoggerRig rig;
  rig.logger.set_terminal(true);
  rig.logger.set_full_timestamp(true);
  rig.logger.entry().info("i");
  rig.logger.entry().log(Level::Panic, "p");
  // One character of message leaves 44 - 1 = 43 spaces.
  const std::string pad(43, ' ');
  EXPECT_EQ(rig.output(), "\x1b[36mINFO\x1b[0m[2026-07-20T06:36:11Z] i" + pad + " \n" +
                              "\x1b[31mPANI\x1b[0m[2026-07-20T06:36:11Z] p" + pad + " \n");
}

TEST(Logger, DecidesTerminalOnFirstRecordFromTheDescriptor) {
  ScopedTimeZone utc("UTC");
  LoggerRig rig;  // a regular file is no terminal
  // set_terminal is not called, so this first record makes the logger ask isatty about the file.
  rig.logger.entry().info("x");
  EXPECT_EQ(rig.output(), "time=\"2026-07-20T06:36:11Z\" level=info msg=x\n");
}

TEST(Logger, ATerminalGetsTheColouredForm) {
  // O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  {
    // The inner scope ends the logger before its descriptor is closed below.
    Logger logger(terminal);
    logger.entry().info("hello");
  }
  char buf[256];
  const ssize_t n = read(master, buf, sizeof buf);
  close(terminal);
  close(master);
  ASSERT_GT(n, 0);
  // Only the start is compared, since a terminal may turn the final newline into a carriage return
  // and a newline. [0000] holds because the record follows the logger's creation within a second.
  EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(n)).starts_with("\x1b[36mINFO\x1b[0m[0000] hello   "))
      << std::string(buf, static_cast<std::size_t>(n));
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  ScopedTimeZone utc("UTC");
  LoggerRig rig;
  rig.logger.set_terminal(false);
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads use the same values of i, so the thread field is what makes each record unique.
      const auto e = rig.logger.entry().with_fields({{"thread", t}, {"payload", payload}});
      for (int i = 0; i < kRecords; ++i) e.with_field("i", i).info("record");
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(rig.output());
  std::set<std::string> seen;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(line.starts_with("time=\"2026-07-20T06:36:11Z\" level=info msg=record i=")) << line;
    // Fields are sorted, so i comes first, then payload, then thread. Finding the unbroken payload
    // between its neighbours shows that no other record was written into the middle.
    const auto at = line.find(" payload=" + payload + " thread=");
    ASSERT_NE(at, std::string::npos) << line;
    seen.insert(line);
  }
  EXPECT_EQ(count, kThreads * kRecords);
  // The count alone would miss one record written twice in place of another; 8 * 500 = 4000
  // different lines rule that out.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace ostrel::log
