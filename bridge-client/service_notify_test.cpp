/*
 * Tests the status text, the watchdog interval and the delivery of a status over a Unix datagram
 * socket that the test binds itself. What the code under test reads from the environment is set
 * through scoped guards, which undo it at the end of their block.
 */
#include "bridge-client/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ostrel::bridge {
namespace {

TEST(ServiceStatusMessage, KeepsTheProtocolOneLine) {
  // Each control byte turns into a single question mark, so the length stays the same, and the two
  // bytes of the accented letter are left alone. The explicit length 6 keeps the text after the
  // embedded NUL.
  struct Case {
    std::string status;
    std::string message;
  } cases[] = {
      {"connected to relay.example:22", "STATUS=connected to relay.example:22"},
      {"", "STATUS="},
      // A host text from the configuration file must not smuggle in a second assignment.
      {"connected to a\nREADY=1", "STATUS=connected to a?READY=1"},
      {std::string("x\0y\r\t\x7f", 6), "STATUS=x?y???"},
      {"caf\xc3\xa9", "STATUS=caf\xc3\xa9"},
      {std::string(500, 'h'), "STATUS=" + std::string(kServiceStatusMaxLength, 'h')},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceStatusMessage(c.status), c.message) << c.status;
}

// Sets or clears variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Saved as a copy, because changing the variable may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_.empty() ? unsetenv(name_) : setenv(name_, old_.c_str(), 1); }

 private:
  const char* name_;
  std::string old_;
};

TEST(ServiceWatchdog, PingsAtHalfThePeriodAskedOfThisProcess) {
  const std::string self = std::to_string(getpid());
  // A period of 3000000 microseconds gives a ping every 1500000, so one late ping does not yet
  // miss the deadline. Zero, negative and non-numeric periods give no interval, nor does a period
  // addressed to another process id.
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> interval;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"3000000", nullptr, std::chrono::microseconds(1500000)},
      {"3000000", self.c_str(), std::chrono::microseconds(1500000)},
      {"3000000", "1", std::nullopt},  // meant for another process
      {"0", nullptr, std::nullopt},
      {"soon", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(serviceWatchdogPingInterval(), c.interval) << (c.usec ? c.usec : "unset");
  }
}

TEST(ServiceStatus, ReachesTheNotifySocketOnlyWhenOneIsNamed) {
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/tmp/notify-test-" + std::to_string(getpid());
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Removes a socket file left by an aborted run, since bind refuses an existing path.
  unlink(path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Without this limit a status that is never sent would block the first recv for good.
  timeval tv{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  {
    // Sent while the socket is already listening, so only the missing variable can keep it from
    // arriving.
    ScopedEnv unset("NOTIFY_SOCKET", nullptr);
    notifyServiceStatus("unheard");
  }
  {
    ScopedEnv named("NOTIFY_SOCKET", path.c_str());
    notifyServiceStatusf("retrying in %0.2fs", 4.0);
  }
  char buf[512];
  const ssize_t n = recv(sock, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "STATUS=retrying in 4.00s");
  // The queue must be empty after one message; MSG_DONTWAIT makes recv fail at once in that case.
  EXPECT_LT(recv(sock, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing else, the unheard status included";
  close(sock);
  unlink(path.c_str());
}

}  // namespace
}  // namespace ostrel::bridge
