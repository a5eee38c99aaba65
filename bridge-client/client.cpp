/*
 * Keeps the agent linked to a relay: Run fills in the SSH settings once, then repeats dial,
 * session and cleanup until an exit is asked for. connectWithBackoff hands Run a live connection,
 * or null when the exit has already been requested. The ways out go through exitWith, which raises
 * exiting_, the flag that the loops and the optional restart timer share. Sleeping, randomness,
 * environment, dialling and exit come in through deps_, so the whole course can run without a real
 * process or network.
 */
#include "bridge-client/client.h"

#include <cstdint>
#include <limits>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "bridge-client/force_restart.h"
#include "bridge-client/hostkey.h"
#include "bridge-client/service_notify.h"
#include "bridge-client/relay_proxy.h"
#include "bridge-client/version.h"
#include "bridge-client/watchdog.h"

namespace ostrel::bridge {
namespace {

// The injected random source as a standard uniform random bit generator.
struct randomBits {
  using result_type = std::uint64_t;
  // uniform_int_distribution scales by min and max, so the source must draw from the whole 64-bit
  // range for the picks to be even.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return source(); }
  const RandomSource& source;
};

}  // namespace

// Config stays a reference to the caller's object, which must outlive this client. Members are
// initialised in the order the class declares them, so deps_ is filled before allowList_ and bcmgr
// read from it.
BridgeClient::BridgeClient(asio::any_io_executor executor, const BridgeConfig& config, BridgeDependencies dependencies,
                           std::shared_ptr<AgentMetrics> metrics)
    : Config(config),
      executor_(executor),
      deps_(std::move(dependencies)),
      allowList_(std::make_shared<AllowListFile>(allowListPath(deps_.environment))),
      bcmgr(std::make_shared<bridgeConnManager>(executor, allowList_, deps_.dialDataSource, metrics)),
      metrics_(std::move(metrics)) {}

std::unique_ptr<BridgeClient> NewBridgeClient(asio::any_io_executor executor, const BridgeConfig& config,
                                              BridgeDependencies dependencies, std::shared_ptr<AgentMetrics> metrics) {
  return std::make_unique<BridgeClient>(executor, config, std::move(dependencies), std::move(metrics));
}

asio::awaitable<void> BridgeClient::sleep(std::chrono::milliseconds duration) {
  auto sleeping = deps_.sleep(executor_, duration);
  co_await std::move(sleeping);
}

// The flag goes up before the call because exit may return, as it does under test; callers then
// have to leave by themselves.
void BridgeClient::exitWith(int status) {
  exiting_ = true;
  deps_.exit(status);
}

asio::awaitable<void> BridgeClient::automaticRestart() {
  auto timeout = getForceRestartTimeout(deps_.environment);
  log::with_field("timeout_seconds", static_cast<double>(timeout.count()))
      .info("TEST_AUTO_RESTART enabled: will exit with code 1 after timeout");
  co_await sleep(timeout);
  // Another path may have asked for an exit during the sleep; its status must stand.
  if (exiting_) co_return;
  log::entry().warn("TEST_AUTO_RESTART: timeout elapsed, force exiting(1) to restart");
  exitWith(ExitForceRestart);
}

// Null once an exit has been asked for instead.
asio::awaitable<std::shared_ptr<ssh::Client>> BridgeClient::connectWithBackoff(log::Entry& withFields) {
  RetryBackoff backoff;
  // Both bounds are inclusive: three servers give 0 to 2. An empty list would wrap size() - 1 to
  // the largest value, so Run turns it away first.
  std::uniform_int_distribution<std::size_t> pick(0, Config.Servers.size() - 1);
  randomBits random{deps_.random};
  while (!exiting_) {
    const std::string& server = Config.Servers[pick(random)];
    // Run goes on logging through this entry, so its later records name the host that was reached.
    withFields = log::with_fields({{"host", server}, {"context", "connect-loop"}});
    withFields.info("attempting to connect to server.");
    notifyServiceStatus("connecting to " + server);
    auto dialing = deps_.dialRelay(executor_, server, sshConfig_);
    auto [connection, err] = co_await std::move(dialing);
    if (!err) {
      withFields.info("connected");
      notifyServiceStatus("connected to " + server);
      co_return connection;
    }
    withFields.with_error(err).error("connection to server failed");
    if (metrics_) metrics_->connectFailed(err);
    if (Config.InTestMode) {
      log::entry().info("test mode complete: failed, exiting");
      exitWith(1);
      break;
    }
    // Counts failures within this call only, as backoff is a local: the first failure gives 2.0,
    // slept as 2000 ms.
    double retryBackoff = backoff.next();
    withFields.infof("retrying in %0.2fs", retryBackoff);
    notifyServiceStatusf("retrying in %0.2fs", retryBackoff);
    co_await sleep(std::chrono::milliseconds(static_cast<long long>(retryBackoff * 1000)));
  }
  co_return nullptr;
}

asio::awaitable<void> BridgeClient::Run() {
  if (Config.Servers.empty()) {
    // A random choice from nothing has no answer: stop instead of spinning.
    log::entry().error("no relay server is configured");
    log::with_field("code", ExitBadConfigFile).error("Exiting Now...");
    exitWith(ExitBadConfigFile);
    co_return;
  }
  sshConfig_.user = Config.Username;
  sshConfig_.password = Config.Password;
  sshConfig_.identification = "SSH-2.0-" + GetVersionString();
  sshConfig_.host_key_callback = sshCertChecker(ostrelPublicHostKeys());
  if (metrics_) sshConfig_.host_key_callback = metrics_->watchHostKeyCheck(std::move(sshConfig_.host_key_callback));
  sshConfig_.tcp_user_timeout = relayUserTimeout;
  sshConfig_.tcp_dial = relayDialerFromEnvironment(deps_.environment);
  allowList_->refresh();
  // Edits are noticed while no command consults the list; the watch ends
  // with Run, however Run ends, even when its frame outlives this object.
  allowList_->watch(executor_);
  struct StopWatching {
    std::shared_ptr<AllowListFile> list;
    ~StopWatching() { list->stopWatching(); }
  } stopWatching{allowList_};

  // Only the exact text "true" arms the timer, which runs beside the loop below.
  if (deps_.environment("TEST_AUTO_RESTART") == "true") {
    asio::co_spawn(executor_, automaticRestart(), asio::detached);
  }

  while (!exiting_) {
    log::Entry withFields = log::entry();
    auto connection = co_await connectWithBackoff(withFields);
    if (!connection) co_return;
    if (Config.InTestMode) {
      log::entry().info("test mode complete: success, exiting");
      exitWith(0);
      connection->close();
      co_return;
    }
    client = connection;
    co_await monitorLoop();
    if (exiting_) co_return;

    auto timeout = getForceRestartTimeout(deps_.environment);
    // Closing the listeners waits for the relay's answers, which may never come, so the wait is
    // bounded and an overrun ends in a restart instead of a stuck agent.
    bool closed = co_await completesWithin(executor_, bcmgr->CloseAll(), timeout, deps_.sleep);
    if (!closed) {
      withFields.with_field("timeout_seconds", static_cast<double>(timeout.count()))
          .warn("CloseAll timed out, force exiting(1) to restart");
      exitWith(ExitForceRestart);
      co_return;
    }
    withFields.info("disconnected from server");
    // The listeners are closed: nothing of this session needs the link any more.
    client->close();
  }
}

}  // namespace ostrel::bridge
