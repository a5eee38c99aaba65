// ostrel-bridge-check: tells whether a data source answers from this machine.
// Connects to -host and -port, reads the first bytes the data source sends and
// shows them. Messages go to standard output; failures end with status 1.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "flag/flag.h"
#include "probe.h"

namespace {

constexpr std::chrono::seconds dialTimeout{10};
constexpr std::chrono::seconds readTimeout{10};
constexpr std::size_t kReadBufferSize = 100;

// Writes to standard output; a failed write changes nothing.
void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Ends the process at once: a name lookup still running on asio's helper
// thread must not hold up the exit.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void checkHost(const ostrel::flag::FlagSet& flags, const std::string& host) {
  if (host.empty()) {
    std::fputs(flags.defaults().c_str(), stderr);
    out("\u2717 `" + host + "` doesn't look like a valid hostname\n");
    finish(1);
  }
}

void checkPort(const ostrel::flag::FlagSet& flags, std::int64_t port) {
  if (port < 1 || port > 65535) {
    std::fputs(flags.defaults().c_str(), stderr);
    out("\u2717 `" + std::to_string(port) + "` does not look like a valid port number\n");
    finish(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string flagHost;
  std::int64_t flagPort = 0;
  ostrel::flag::FlagSet flags(argc > 0 ? argv[0] : "ostrel-bridge-check");
  flags.String(&flagHost, "host", "", "data source host name or ip address");
  flags.Int(&flagPort, "port", 0, "data source port number");
  flags.parse_or_exit(argc, argv);

  checkHost(flags, flagHost);
  checkPort(flags, flagPort);

  const std::string address = flagHost + ":" + std::to_string(flagPort);
  out("> attempting to connect to " + address + " ...\n");
  asio::io_context io;
  auto [socket, dial_error, peer] = ostrel::check::dial(io, address, dialTimeout);
  if (!dial_error.empty()) {
    out("\u2717 " + dial_error + "\n");
    finish(1);
  }
  out("\u2713 Connected!\n\n");

  out("> attempting to read ...\n");
  std::array<char, kReadBufferSize> buf{};
  auto [n, read_error] = ostrel::check::read_once(io, socket, peer, buf, readTimeout);
  if (!read_error.empty()) {
    out("\u2717 " + read_error + "\n");
    finish(1);
  }
  out("\u2713 Read size=" + std::to_string(n) + ", bytes:\n--\n");
  out(std::string_view(buf.data(), n));
  out("--\n\n");
  out("\u2713 Connectivity between Bridge and your Data Source looks good.");
  finish(0);
}
