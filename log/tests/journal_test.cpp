/*
 * Checks how a descriptor is matched against a "device:inode" text, and how a record gets its
 * priority prefix. A local socket pair plays the journal: the logger writes into one end and the
 * test reads the other. The matching test derives near misses from the descriptor's real numbers,
 * so it does not depend on the machine it runs on.
 */
#include "log/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log/log.h"

namespace ostrel::log {
namespace {

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int ours() const { return fds_[0]; }
  int theirs() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// The deltas shift one number at a time, so a case can be wrong in the device alone or in the
// inode alone.
std::string device_inode(int fd, long long device_delta = 0, long long inode_delta = 0) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(static_cast<unsigned long long>(st.st_dev) + device_delta) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino) + inode_delta);
}

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfTheDescriptor) {
  SocketPair journal;
  // If this were "9:4711", the cuts below would give "9", "9:" and ":4711", each lacking a part of
  // the pair.
  const std::string exact = device_inode(journal.ours());
  const std::pair<std::string, bool> cases[] = {
      {exact, true},
      {device_inode(journal.ours(), 0, 1), false},
      {device_inode(journal.ours(), 1, 0), false},
      {device_inode(journal.theirs()), false},  // the other end: another inode
      {"", false},
      {exact.substr(0, exact.find(':')), false},
      {exact.substr(0, exact.find(':') + 1), false},
      {exact.substr(exact.find(':')), false},
      {exact + ":", false},
      {exact + " ", false},
      {" " + exact, false},
      {"+" + exact, false},
      {"-1:" + exact.substr(exact.find(':') + 1), false},
      {exact.substr(0, exact.find(':') + 1) + "99999999999999999999999", false},
  };
  for (const auto& [value, matches] : cases) {
    EXPECT_EQ(is_journal_stream(journal.ours(), value.c_str()), matches) << '"' << value << '"';
  }
  EXPECT_FALSE(is_journal_stream(journal.ours(), nullptr));
  // The text is a valid one here, so the refusal must come from the descriptor.
  EXPECT_FALSE(is_journal_stream(-1, exact.c_str()));
}

TEST(JournalStream, EachRecordStartsWithItsLevelsPriorityOnlyWhenAsked) {
  SocketPair journal;
  // Declared after the socket pair, so the logger is destroyed before its descriptor is closed.
  Logger logger(journal.ours());
  logger.set_terminal(false);
  logger.set_level(Level::Trace);
  logger.set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1784529371)); });
  const std::pair<Level, const char*> levels[] = {
      {Level::Panic, "<2>"}, {Level::Fatal, "<2>"}, {Level::Error, "<3>"}, {Level::Warning, "<4>"},
      {Level::Info, "<6>"},  {Level::Debug, "<7>"}, {Level::Trace, "<7>"},
  };
  // No queue is started, so the record is already in the socket when log returns and the read
  // finds it. Each call drains its own record, which keeps one line per read. A failed read gives
  // an empty string, and the checks below then fail.
  const auto line = [&](bool prefixed, Level level) {
    logger.set_syslog_prefix(prefixed);
    logger.entry().with_field("k", "v w").log(level, "m");
    char buf[512];
    const ssize_t n = ::read(journal.theirs(), buf, sizeof buf);
    return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
  };
  for (const auto& [level, prefix] : levels) {
    const std::string plain = line(false, level);
    EXPECT_TRUE(plain.starts_with("time=\"")) << plain;
    EXPECT_TRUE(plain.ends_with(" level=" + std::string(level_name(level)) + " msg=m k=\"v w\"\n")) << plain;
    // The clock stands still, so both calls make the same text and the prefix must be the whole
    // difference.
    EXPECT_EQ(line(true, level), prefix + plain);
  }
}

}  // namespace
}  // namespace ostrel::log
