// ostrel-bridge: the relay agent's entry. Reads its settings, then hands them
// to the connection supervisor, which runs for the rest of the process's life.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "bridge-client/client.h"
#include "bridge-client/config_file.h"
#include "bridge-client/hostkey.h"
#include "bridge-client/metrics_endpoint.h"
#include "bridge-client/service_notify.h"
#include "bridge-client/settings.h"
#include "bridge-client/version.h"
#include "bridge-client/watchdog.h"
#include "net/dial.h"
#include "net/tcp_stream.h"
#include "flag/flag.h"
#include "log/journal.h"
#include "log/log.h"
#include "ssh/dial.h"

namespace {

using namespace ostrel;
using namespace ostrel::bridge;

// Room for about a thousand records: a reader that pauses through a burst of
// connections loses none of them, at a bounded cost in memory.
constexpr std::size_t kLogQueueBytes = 256 * 1024;
// What is still queued when the process ends gets this long to reach a reader
// that may never read again: a supervisor waiting for the exit is kept
// waiting no longer than that.
constexpr std::chrono::seconds kLogFlushAtExit{2};

// Every end of the agent goes through exit(): the watchdogs, the fatal
// configuration errors, the flag parser's and the end of main.
void flushLogAtExit() { log::standard().flush(kLogFlushAtExit); }

[[noreturn]] void exitBadConfig() {
  log::with_field("code", ExitBadConfigFile).error("Exiting Now...");
  std::exit(ExitBadConfigFile);
}

// Only all three variables together replace the configuration file.
void applyEnvironment(BridgeConfig& config) {
  const char* token = std::getenv("OSTREL_ACCESS_TOKEN");
  const char* secret = std::getenv("OSTREL_TOKEN_SECRET");
  const char* server = std::getenv("OSTREL_SERVER");
  if (!token || !*token || !secret || !*secret || !server || !*server) return;
  config.Username = token;
  config.Password = secret;
  config.Servers = {server};
  config.ConfigFile.clear();
}

void waitForConfigFile(const std::string& path) {
  struct stat st;
  while (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::with_field("file", path).warn("Bridge is not yet configured. Checking back in 5 seconds.");
    notifyServiceStatus("waiting for configuration");
    ::sleep(5);
  }
}

void readConfigFile(BridgeConfig& config) {
  waitForConfigFile(config.ConfigFile);
  auto [file, err] = ReadConfigFile(config.ConfigFile);
  if (err) {
    log::with_fields({{"file", config.ConfigFile}, {"error", err}}).error("I'm unable to parse the config file.");
    exitBadConfig();
  }
  config.Username = file.Username;
  config.Password = file.Password;
  config.Servers = file.Servers;
}

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

asio::awaitable<std::pair<std::shared_ptr<task::Stream>, Error>> dialDataSource(asio::any_io_executor executor,
                                                                                  std::string address,
                                                                                  net::DialOptions options) {
  auto [socket, err] = co_await net::dial_tcp(executor, std::move(address), std::move(options));
  if (err) co_return std::pair<std::shared_ptr<task::Stream>, Error>{nullptr, err};
  co_return std::pair<std::shared_ptr<task::Stream>, Error>{std::make_shared<net::TcpStream>(std::move(socket)),
                                                              Error()};
}

// A container runs the agent as process 1 of its own PID namespace, where the
// kernel drops every signal whose action is the default one: "podman stop" or
// a pod's deletion would wait out the grace period and then kill it. There a
// termination or an interruption ends the agent at once, with the status a
// shell gives a death by that signal (128 + its number), so a restart policy
// tells a stop from a failure. Anywhere else the default action stays, and
// systemd still sees the death by SIGTERM it counts as a clean stop.
void endOnSignalsAsProcessOne() {
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = [](int signal) { ::_exit(128 + signal); };
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

BridgeDependencies processDependencies() {
  auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
  return BridgeDependencies{
      .dialRelay = ssh::dial,
      .dialDataSource = dialDataSource,
      .environment = processEnvironment,
      .sleep = steadySleep,
      .random = [random] { return (*random)(); },
      .exit = [](int status) { std::exit(status); },
  };
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that went away (a collector restarted, a closed pipe) must not
  // end the agent: its records are dropped and the forwarding goes on. Sockets
  // already send without the signal; this covers standard error.
  std::signal(SIGPIPE, SIG_IGN);
  // The event loop never waits for the log's reader: a stalled journal costs
  // records, not keepalives.
  log::standard().set_syslog_prefix(log::is_journal_stream(2, std::getenv("JOURNAL_STREAM")));
  log::standard().start_queue(kLogQueueBytes);
  std::atexit(flushLogAtExit);
  endOnSignalsAsProcessOne();
  log::entry().infof("Ostrel Bridge version %s", GetVersionString().c_str());

  static BridgeConfig config;
  flag::FlagSet flags(argc > 0 ? argv[0] : "ostrel-bridge");
  flags.Bool(&config.InTestMode, "test", false, "test configuration");
  flags.String(&config.ConfigFile, "config", kDefaultConfigFile, "path to bridge.json");
  flags.Bool(&config.InDebugMode, "debug", false, "more logging");
  // The flag parser writes its texts straight to standard error: the version
  // record goes out first, as it always did.
  log::standard().flush(kLogFlushAtExit);
  flags.parse_or_exit(argc, argv);

  log::standard().set_full_timestamp(true);
  log::standard().set_level(config.InDebugMode ? log::Level::Debug : log::Level::Info);
  log::with_field("os", Platform).info("Detecting OS");
  // Anyone with the source holds the private halves of the development keys
  // and could pose as the relay: such a build must not pass for a real one.
  if (pins_development_key()) {
    log::entry().warn("pinned relay host keys include a development key: this build is for testing only");
  }

  applyEnvironment(config);
  if (!config.ConfigFile.empty()) readConfigFile(config);

  asio::io_context io;
  auto client =
      NewBridgeClient(io.get_executor(), config, processDependencies(), startMetricsEndpoint(io.get_executor()));
  asio::co_spawn(io, client->Run(), asio::detached);
  notifyServiceReady(io.get_executor());
  io.run();
  return 0;
}
