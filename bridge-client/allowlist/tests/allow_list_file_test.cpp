/*
 * Runs AllowListFile against real files in a temporary directory and judges it by its answers and
 * by the log records it writes to stderr. The fixture supplies an empty directory; a test puts
 * content at the path, then calls refresh, admits or addressCheck, and the latter two look at the
 * file again before answering. So an edit needs no wait, except where the watch itself is under
 * test. The last tests follow the rules past the command check to the addresses being dialled.
 */
#include "bridge-client/allowlist/allow_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bridge-client/platform/testing/stderr_capture.h"
#include "log/log.h"
#include "task/testing/run_to_end.h"

namespace ostrel::bridge {
namespace {

using testing::StderrCapture;

class AllowListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::standard().set_terminal(false);
    // TMPDIR chooses the file system, for one with coarse timestamps.
    std::string pattern = (std::filesystem::temp_directory_path() / "allow_list_test.XXXXXX").string();
    // mkdtemp fills in the X's inside `pattern` and returns a pointer into it, so the string must
    // be writable and the result is copied before it goes out of scope.
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ + "/allow.list";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaced as an editor saving through a new file would, so each version
  // is a new file even within one clock tick.
  void write(const std::string& text) {
    const std::string next = path_ + ".new";
    // The unnamed stream is closed at the end of this statement, so the whole text is in the new
    // file before the rename makes it visible.
    std::ofstream(next) << text;
    std::filesystem::rename(next, path_);
  }

  std::string dir_, path_;
};

// One list object lives through every step, so the order of the steps matters: each expectation
// builds on the state and rules the step before left. Deleting the file after "other:1" still
// admits other:1 and refuses db:5432, while the same missing file in the first step admits both.
TEST_F(AllowListFileTest, FollowsTheFileThroughItsLife) {
  auto list = std::make_shared<AllowListFile>(path_);
  struct Step {
    const char* content;  // nullptr: no file
    const char* logged;   // what the first check after the change writes; "" for nothing
    bool db_admitted;
    bool other_admitted;
  };
  const Step steps[] = {
      {nullptr, "", true, true},  // no list: as if the feature did not exist
      {"db:5432\n", "level=info msg=\"data source allowlist loaded\" entries=1 file=", true, false},
      {"db:5432\nother:1\n", "msg=\"data source allowlist loaded\" entries=2", true, true},
      {"db:5432\nother:1\nbad entry\n",
       "level=error msg=\"data source allowlist not usable, no data source allowed\" error=\"bad entry: one entry a "
       "line\" file=",
       false, false},
      {"other:1\n", "msg=\"data source allowlist loaded\" entries=1", false, true},
      // Deleted (an editor about to write it anew): the rules stay.
      {nullptr, "level=warning msg=\"data source allowlist file missing, the rules last read stay in force\" file=",
       false, true},
      {"db:5432\n", "msg=\"data source allowlist loaded\" entries=1", true, false},
      // Deleted while broken: still nothing allowed.
      {"bad entry\n", "msg=\"data source allowlist not usable, no data source allowed\"", false, false},
      {nullptr, "msg=\"data source allowlist file missing, the rules last read stay in force\"", false, false},
  };
  for (const auto& step : steps) {
    if (step.content) {
      write(step.content);
    } else {
      // In the first step there is nothing to delete; remove then returns false and does not
      // throw.
      std::filesystem::remove(path_);
    }
    std::string first, second;
    {
      StderrCapture capture;
      EXPECT_EQ(list->admits("db:5432"), step.db_admitted) << step.logged;
      first = capture.text();
    }
    {
      // The second check finds the same size and hash, or a file already marked missing, and so
      // must log nothing.
      StderrCapture capture;
      EXPECT_EQ(list->admits("other:1"), step.other_admitted) << step.logged;
      second = capture.text();
    }
    if (*step.logged) {
      EXPECT_NE(first.find(step.logged), std::string::npos) << first;
      // The first newline is also the last character only when exactly one record was written.
      EXPECT_EQ(first.find('\n'), first.size() - 1) << "one record: " << first;
    } else {
      EXPECT_EQ(first, "");
    }
    EXPECT_EQ(second, "") << "an unchanged (or still missing) file is not reported again";
  }
}

TEST_F(AllowListFileTest, AnEditThatLeavesSizeAndTimesAloneIsNoticed) {
  // Rewritten in place, same size, same inode: within one tick of the file
  // system's clock even the times stay, and only the content tells.
  const std::string a = "10.0.0.1:5432\n", b = "10.0.0.2:5432\n";
  write(a);
  auto list = std::make_shared<AllowListFile>(path_);
  StderrCapture capture;
  const auto rewrite = [&](const std::string& text) {
    // Without O_TRUNC the inode and the size of 14 bytes stay as they are. Without O_CREAT the
    // file must exist already, hence the write(a) above.
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  const auto times = [&] {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return std::tuple{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec};
  };
  int unchangedStat = 0;
  // Ends after three edits that left the stat data unchanged, or after 200 attempts where the
  // clock is too fine for that. The answers are checked in each attempt either way.
  for (int attempt = 0; attempt < 200 && unchangedStat < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    rewrite(a);
    // Makes `a` the version last seen, so that `b` is a change from it.
    ASSERT_TRUE(list->admits("10.0.0.1:5432"));
    const auto before = times();
    rewrite(b);
    if (times() == before) ++unchangedStat;
    EXPECT_TRUE(list->admits("10.0.0.2:5432"));
    EXPECT_FALSE(list->admits("10.0.0.1:5432"));
  }
  // Recorded and not asserted, since the count depends on the file system's clock.
  RecordProperty("edits_with_unchanged_stat", unchangedStat);
}

TEST_F(AllowListFileTest, WatchReportsABadLineWithinItsIntervalAndStopsWhenAsked) {
  write("db:5432\n");
  auto list = std::make_shared<AllowListFile>(path_);
  asio::io_context io;
  StderrCapture capture;
  list->refresh();
  // The loop does not run until run_for below, so the bad list is in place before the first look
  // of the watch.
  list->watch(io.get_executor(), std::chrono::milliseconds(20));
  write("db:5432\nbad entry\n");
  const std::string bad =
      "level=error msg=\"data source allowlist not usable, no data source allowed\" error=\"bad entry: one entry a "
      "line\" file=" + path_ + " line=2";
  // The deadline only bounds a failing run; the loop ends as soon as the record appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture.text().find(bad) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(capture.text().find(bad), std::string::npos) << capture.text();
  // Once stopped, the watch holds the loop no longer.
  list->stopWatching();
  io.restart();
  // Cancelling the timer ends the watch coroutine, which leaves the loop without work, so this
  // returns long before ten seconds. Had the time run out instead, stopped() would be false.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
}

TEST_F(AllowListFileTest, ParseErrorNamesTheLine) {
  write("db:5432\n\n# next\n[fd00::/200]:*\n");
  StderrCapture capture;
  AllowListFile list(path_);
  list.refresh();
  EXPECT_NE(capture.text().find(" line=4"), std::string::npos) << capture.text();
}

TEST_F(AllowListFileTest, SomethingThatIsNotAReadableFileAllowsNothing) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);  // would block a plain open
  StderrCapture capture;
  auto list = std::make_shared<AllowListFile>(path_);
  EXPECT_FALSE(list->admits("db:5432"));
  EXPECT_NE(capture.text().find("error=\"not a regular file\""), std::string::npos) << capture.text();
}

TEST_F(AllowListFileTest, DialCheckRefusesAddressesOutsideTheList) {
  auto list = std::make_shared<AllowListFile>(path_);
  EXPECT_FALSE(list->addressCheck("db:5432")) << "no list, no check";
  write("10.1.0.0/16:5432\n");
  StderrCapture capture;
  auto check = list->addressCheck("db.corp:5432");
  ASSERT_TRUE(check);
  // An Error without a message converts to false, so false here means the address may be dialled.
  EXPECT_FALSE(check({asio::ip::make_address("10.1.9.9"), 5432}));
  EXPECT_EQ(check({asio::ip::make_address("127.0.0.1"), 5432}).message(),
            "dial tcp 127.0.0.1:5432: data source not allowed");
  // The address lies inside the block, but the entry names port 5432 only.
  EXPECT_TRUE(check({asio::ip::make_address("10.1.9.9"), 5433}));
}

TEST_F(AllowListFileTest, ANameThatRebindsOutsideTheListIsNotDialled) {
  // The name's first answer is inside the block, its next one outside: each
  // dial checks the address it is about to connect to, not an earlier answer.
  asio::io_context io;
  // Port 0 lets the system pick a free one. The listening socket completes connections by itself,
  // so no accept is needed.
  asio::ip::tcp::acceptor inside(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = inside.local_endpoint().port();
  write("127.0.0.0/30:*\n");
  auto list = std::make_shared<AllowListFile>(path_);
  StderrCapture capture;  // the load record
  ASSERT_TRUE(list->admits("rebinding.example:" + std::to_string(port)));
  int lookups = 0;
  net::Resolve rebinding = [&](std::string, std::string) -> asio::awaitable<std::pair<net::Endpoints, Error>> {
    const char* answer = lookups++ == 0 ? "127.0.0.1" : "127.0.0.9";
    co_return std::pair{net::Endpoints{{asio::ip::make_address(answer), port}}, Error{}};
  };
  std::vector<std::string> outcomes;
  for (int dial = 0; dial < 2; ++dial) {
    const std::string target = "rebinding.example:" + std::to_string(port);
    auto [socket, err] = ostrel::testing::run_to_end(
        io, net::dial_tcp(io.get_executor(), target,
                             net::DialOptions{std::chrono::seconds(2), true, list->addressCheck(target), rebinding}));
    outcomes.push_back(err.message());
  }
  // The second message is the address check's own text, which shows the refusal came from the list
  // and not from a failed connection.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "dial tcp 127.0.0.9:" + std::to_string(port) +
                                                        ": data source not allowed"}));
}

}  // namespace
}  // namespace ostrel::bridge
