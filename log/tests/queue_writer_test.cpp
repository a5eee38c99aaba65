#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/tests/fixed_time.h"

namespace ostrel::log {
namespace {

using namespace std::chrono_literals;

using testing::kFixedTime;

// A pipe the logger writes into, shrunk to one page so that it fills after a
// few records, and a reader the test starts and stops.
class PipeRig {
 public:
  PipeRig() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
  }
  ~PipeRig() {
    stop_reading();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }

  void start_reading() {
    reading_ = true;
    reader_ = std::thread([this] {
      char buf[8192];
      // Once stopped, it still takes what the pipe holds.
      for (;;) {
        const bool stopping = !reading_;
        pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, stopping ? 0 : 50) <= 0) {
          if (stopping) return;
          continue;
        }
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  void stop_reading() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> reading_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

void fix_clock(Logger& logger) {
  logger.set_terminal(false);
  logger.set_clock([] { return kFixedTime; });
}

// The lines `log` makes when each record is written by its caller, as before
// there was a queue.
std::vector<std::string> written_directly(const std::function<void(Logger&)>& log) {
  std::FILE* file = std::tmpfile();
  {
    Logger logger(fileno(file));
    fix_clock(logger);
    log(logger);
  }
  std::rewind(file);
  std::vector<std::string> out;
  char line[4096];
  while (std::fgets(line, sizeof line, file)) out.emplace_back(line, std::strlen(line) - 1);
  std::fclose(file);
  return out;
}

void log_numbered(Logger& logger, int from, int to) {
  const std::string payload(100, 'p');
  for (int i = from; i < to; ++i) logger.entry().with_fields({{"i", i}, {"payload", payload}}).info("record");
}

TEST(QueuedLogger, AStalledReaderCostsRecordsNeverTheCaller) {
  // Far more than the queue and the pipe hold together.
  constexpr int kRecords = 1000;
  const std::vector<std::string> numbered = written_directly([](Logger& l) { log_numbered(l, 0, kRecords); });
  const std::vector<std::string> after = written_directly([](Logger& l) { l.entry().info("after"); });
  const auto report_of = [](std::uint64_t dropped) {
    return written_directly([dropped](Logger& l) {
      l.entry().with_field("dropped", dropped).warn("log records dropped while the log output was blocked");
    }).at(0);
  };

  // Also with an output that another holder of the pipe made non-blocking:
  // the queue's writer then waits for room instead of losing records.
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking output" : "blocking output");
    PipeRig pipe;
    if (nonblocking) {
      ASSERT_EQ(::fcntl(pipe.write_end(), F_SETFL, O_NONBLOCK), 0);
    }
    {
      Logger logger(pipe.write_end());
      fix_clock(logger);
      logger.start_queue(8192);
      auto logging = std::async(std::launch::async, [&] { log_numbered(logger, 0, kRecords); });
      const bool finished = logging.wait_for(60s) == std::future_status::ready;
      const auto flushing = std::chrono::steady_clock::now();
      const bool flushed = logger.flush(200ms);
      const auto flush_took = std::chrono::steady_clock::now() - flushing;

      pipe.start_reading();
      EXPECT_TRUE(finished) << "a caller waited for the stalled reader";
      EXPECT_FALSE(flushed) << "nothing was dropped or written while no one read";
      EXPECT_LT(flush_took, 10s) << "the flush waited past its deadline";
      EXPECT_TRUE(logger.flush(30s));
      logger.entry().info("after");
      EXPECT_TRUE(logger.flush(30s));
    }
    pipe.stop_reading();

    // What was written: the records in order, each gap in them filled by a
    // report of exactly its size (one, unless the writer freed room while
    // the records came), then the record that came once the reader was back.
    const std::vector<std::string> lines = pipe.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), after.back());
    std::size_t next = 0;
    int reports = 0;
    for (std::size_t at = 0; at + 1 < lines.size(); ++at) {
      if (next < numbered.size() && lines[at] == numbered[next]) {
        ++next;
        continue;
      }
      const auto field = lines[at].rfind(" dropped=");
      ASSERT_NE(field, std::string::npos) << "neither the next record nor a report: " << lines[at];
      const std::uint64_t dropped = std::stoull(lines[at].substr(field + 9));
      EXPECT_EQ(lines[at], report_of(dropped));
      EXPECT_GT(next, 0u) << "the first record always has room";
      next += dropped;
      ++reports;
    }
    EXPECT_EQ(next, numbered.size());
    EXPECT_GE(reports, 1);
  }
}

TEST(QueuedLogger, RecordsStayWholeBesideAnotherWriterOfThePipe) {
  // Another process may write into the same pipe (a shared output of a
  // supervisor): the queue's writes must not cut a record for it, nor carry
  // more than the pipe takes in one piece.
  PipeRig pipe;
  pipe.start_reading();
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  constexpr int kForeign = 2000;
  {
    Logger logger(pipe.write_end());
    fix_clock(logger);
    logger.start_queue(1 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto e = logger.entry().with_fields({{"thread", t}, {"payload", std::string(300, 'p')}});
        for (int i = 0; i < kRecords; ++i) e.with_field("i", i).info("record");
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kForeign; ++i) {
        const std::string line = "foreign " + std::to_string(i) + "\n";
        ASSERT_EQ(::write(pipe.write_end(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
    });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(logger.flush(30s));
  }
  pipe.stop_reading();

  std::set<std::string> records;
  int foreign = 0;
  for (const auto& line : pipe.lines()) {
    if (line.starts_with("foreign ")) {
      EXPECT_EQ(line, "foreign " + std::to_string(foreign)) << "a record cut into a foreign line";
      ++foreign;
      continue;
    }
    EXPECT_TRUE(line.starts_with("time=")) << line;
    EXPECT_NE(line.find(" msg=record i="), std::string::npos) << line;
    EXPECT_TRUE(line.find(" payload=" + std::string(300, 'p') + " thread=") != std::string::npos) << line;
    records.insert(line);
  }
  EXPECT_EQ(foreign, kForeign);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace ostrel::log
