#include "bridge-client/client.h"

#include <cstdlib>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge-client/force_restart.h"
#include "bridge-client/hostkey.h"
#include "bridge-client/service_notify.h"
#include "bridge-client/relay_proxy.h"
#include "bridge-client/version.h"
#include "bridge-client/watchdog.h"

namespace ostrel::bridge {

BridgeClient::BridgeClient(asio::any_io_executor executor, const BridgeConfig& config,
                           std::shared_ptr<AgentMetrics> metrics)
    : Config(config),
      executor_(executor),
      allowList_(std::make_shared<AllowListFile>(allowListPath())),
      bcmgr(std::make_shared<bridgeConnManager>(executor, allowList_, metrics)),
      wg(executor),
      random_(std::random_device{}()),
      metrics_(std::move(metrics)) {}

std::unique_ptr<BridgeClient> NewBridgeClient(asio::any_io_executor executor, const BridgeConfig& config,
                                              std::shared_ptr<AgentMetrics> metrics) {
  return std::make_unique<BridgeClient>(executor, config, std::move(metrics));
}

asio::awaitable<void> BridgeClient::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor_, duration);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> BridgeClient::automaticRestart() {
  auto timeout = getForceRestartTimeout();
  log::with_field("timeout_seconds", static_cast<double>(timeout.count()))
      .info("TEST_AUTO_RESTART enabled: will exit with code 1 after timeout");
  co_await sleep(timeout);
  log::entry().warn("TEST_AUTO_RESTART: timeout elapsed, force exiting(1) to restart");
  exitProcess(ExitForceRestart);
}

asio::awaitable<std::shared_ptr<ssh::Client>> BridgeClient::connectWithBackoff(log::Entry& withFields) {
  RetryBackoff backoff;
  std::uniform_int_distribution<std::size_t> pick(0, Config.Servers.size() - 1);
  for (;;) {
    const std::string& server = Config.Servers[pick(random_)];
    withFields = log::with_fields({{"host", server}, {"context", "connect-loop"}});
    withFields.info("attempting to connect to server.");
    notifyServiceStatus("connecting to " + server);
    auto [connection, err] = co_await ssh::dial(executor_, server, sshConfig_);
    if (!err) {
      withFields.info("connected");
      notifyServiceStatus("connected to " + server);
      co_return connection;
    }
    withFields.with_error(err).error("connection to server failed");
    if (metrics_) metrics_->connectFailed(err);
    if (Config.InTestMode) {
      log::entry().info("test mode complete: failed, exiting");
      exitProcess(1);
    }
    double retryBackoff = backoff.next();
    withFields.infof("retrying in %0.2fs", retryBackoff);
    notifyServiceStatusf("retrying in %0.2fs", retryBackoff);
    co_await sleep(std::chrono::milliseconds(static_cast<long long>(retryBackoff * 1000)));
  }
}

asio::awaitable<void> BridgeClient::Run() {
  sshConfig_.user = Config.Username;
  sshConfig_.password = Config.Password;
  sshConfig_.identification = "SSH-2.0-" + GetVersionString();
  sshConfig_.host_key_callback = sshCertChecker(ostrelPublicHostKeys());
  if (metrics_) sshConfig_.host_key_callback = metrics_->watchHostKeyCheck(std::move(sshConfig_.host_key_callback));
  sshConfig_.tcp_user_timeout = relayUserTimeout;
  sshConfig_.tcp_dial = relayDialerFromEnvironment();
  allowList_->refresh();

  if (const char* autoRestart = std::getenv("TEST_AUTO_RESTART"); autoRestart && std::string_view(autoRestart) == "true") {
    asio::co_spawn(executor_, automaticRestart(), asio::detached);
  }

  for (;;) {
    log::Entry withFields = log::entry();
    auto connection = co_await connectWithBackoff(withFields);
    if (Config.InTestMode) {
      log::entry().info("test mode complete: success, exiting");
      exitProcess(0);
    }
    client = connection;
    co_await monitorLoop();

    auto timeout = getForceRestartTimeout();
    bool closed = co_await completesWithin(executor_, bcmgr->CloseAll(), timeout);
    if (!closed) {
      withFields.with_field("timeout_seconds", static_cast<double>(timeout.count()))
          .warn("CloseAll timed out, force exiting(1) to restart");
      exitProcess(ExitForceRestart);
    }
    withFields.info("disconnected from server");
    // The listeners are closed: nothing of this session needs the link any more.
    client->close();
  }
}

}  // namespace ostrel::bridge
