/*
 * Runs a script as a child process joined by two pipes and turns its output lines into JSON
 * values. The constructor forks, execs and blocks for the first line, which becomes hello_; later
 * lines are pulled on demand by wait_event through next_event and read_line. Bytes read past a
 * newline stay in buffered_ for the next call, so lines come out once and in order.
 */
#include "ssh/transport/tests/test_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::ssh::testing {

std::string script_path(const std::string& name) {
  return std::string(OSTREL_SOURCE_DIR) + "/ssh/transport/tests/" + name;
}

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    // A write end left open in the child would keep its standard input from reaching end of file
    // when the destructor closes to_child_.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    std::string python = "/usr/bin/python3";
    std::string warnings = "-Wignore";
    std::string path = script;
    argv.push_back(python.data());
    argv.push_back(warnings.data());
    argv.push_back(path.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy closed, read_line sees end of file once the child exits instead of
  // waiting out its timeout.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (auto line = read_line(std::chrono::seconds(30))) {
    hello_ = nlohmann::json::parse(*line, nullptr, false);
    // A discarded value is not null, so without this started() would be true after a malformed
    // first line.
    if (hello_.is_discarded()) hello_ = nullptr;
  }
}

PeerProcess::~PeerProcess() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    // Closing standard input asks the peer to stop; give it a moment.
    for (int i = 0; i < 50; ++i) {
      // Up to 50 polls 20 ms apart give about one second before SIGKILL.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20 * 1000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    // The retry recomputes the time left, so signals do not extend the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> PeerProcess::next_event(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> PeerProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  // One deadline covers all skipped events: with 500 ms, an unrelated event after 200 leaves 300.
  // Skipped events are consumed, so wait for events in the order they arrive.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = next_event(left);
    if (!e) return std::nullopt;
    if (e->value("event", "") == name) return e;
  }
}

}  // namespace ostrel::ssh::testing
