/*
 * Checks how status text becomes a STATUS= message, how the watchdog variables become a ping
 * interval, and what arrives on a real notify socket. The socket tests bind a Unix datagram
 * socket, name it in NOTIFY_SOCKET and read back what the code under test sent, so a full round
 * trip is covered without a service manager. Environment changes go through scoped guards, because
 * the variables belong to the whole process and would leak into later tests.
 */
#include "bridge-client/platform/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bridge-client/platform/service_status.h"

namespace ostrel::bridge {
namespace {

TEST(ServiceStatusMessage, KeepsTheProtocolOneLine) {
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
  // A null value clears the variable. Only the pointer to the name is kept, so the name must
  // outlive the guard, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_.empty() ? unsetenv(name_) : setenv(name_, old_.c_str(), 1); }

 private:
  const char* name_;
  std::string old_;
};

TEST(ServiceWatchdog, PingsAtHalfThePeriodAskedOfThisProcess) {
  // The table stores a bare pointer into this string, so it has to live as long as the rows do.
  const std::string self = std::to_string(getpid());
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
    // Both variables are set or cleared for every row, so a watchdog setting inherited from the
    // test's own environment cannot decide the result.
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(serviceWatchdogPingInterval(), c.interval) << (c.usec ? c.usec : "unset");
  }
}

// A notify socket of the test's own, bound for as long as it lives.
class NotifySocket {
 public:
  // The process id keeps test programs running side by side apart. Two of these objects alive in
  // one process would share the path.
  NotifySocket() : path_("/tmp/notify-test-" + std::to_string(getpid())) {
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // A socket file left behind by an aborted run would make bind fail with "address in use".
    unlink(path_.c_str());
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check through
    // bound() before it relies on the socket.
    bound_ = sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Bounds next() to five seconds, so a message that never comes fails the test instead of
    // hanging it.
    timeval tv{5, 0};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    close(sock_);
    unlink(path_.c_str());
  }

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next message; empty after five seconds without one.
  std::string next() {
    char buf[512];
    // A datagram socket hands over one whole message per call, so two statuses never run together.
    const ssize_t n = recv(sock_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Does not wait, and takes a pending message off the queue when there is one.
  bool empty() {
    char buf[512];
    return recv(sock_, buf, sizeof buf, MSG_DONTWAIT) < 0;
  }

 private:
  std::string path_;
  int sock_ = -1;
  bool bound_ = false;
};

TEST(ServiceStatus, ReachesTheNotifySocketOnlyWhenOneIsNamed) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  {
    // The socket is already bound here, so the silence can only come from the missing variable.
    ScopedEnv unset("NOTIFY_SOCKET", nullptr);
    notifyServiceStatus("unheard");
  }
  {
    ScopedEnv named("NOTIFY_SOCKET", manager.path().c_str());
    notifyServiceStatusf("retrying in %0.2fs", 4.0);
  }
  // Messages queue in order: had the first status been sent, it would be read here in place of
  // this one.
  EXPECT_EQ(manager.next(), "STATUS=retrying in 4.00s");
  EXPECT_TRUE(manager.empty()) << "nothing else, the unheard status included";
}

// The agent's events as the service manager shows them; the events it does
// not show leave the status as it was.
TEST(ServiceStatus, TellsTheManagerWhatTheLinkIsDoing) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  ScopedEnv named("NOTIFY_SOCKET", manager.path().c_str());
  ServiceStatus status;
  struct Case {
    std::function<void()> event;
    std::string message;  // empty: nothing is sent
  };
  const std::vector<Case> cases = {
      {[&] { status.connecting("relay.test:22"); }, "STATUS=connecting to relay.test:22"},
      {[&] { status.connectFailed("relay.test:22", Error("refused")); }, ""},
      {[&] { status.retrying(2); }, "STATUS=retrying in 2.00s"},
      {[&] { status.connected("relay.test:22"); }, "STATUS=connected to relay.test:22"},
      {[&] { status.sessionRefused(4); }, "STATUS=unable to open session, retrying in 4.00s"},
      {[&] { status.sessionStarted(); }, ""},
      {[&] { status.forwardAdded("0.0.0.0:9000")->connectionAccepted(); }, ""},
      {[&] { status.sessionEnded(); }, "STATUS=session ended, reconnecting"},
      {[&] { status.disconnected(); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const auto& c = cases[i];
    c.event();
    if (c.message.empty()) {
      // Checked without blocking, since next() would spend its five seconds on each silent event.
      EXPECT_TRUE(manager.empty());
    } else {
      EXPECT_EQ(manager.next(), c.message);
    }
  }
}

}  // namespace
}  // namespace ostrel::bridge
