/*
 * Wires the agent to the real process: network dials, environment, clock, randomness, exit and
 * event observers. The observers are chosen once, while the dependencies are built, so later
 * changes to the environment do not add or remove any.
 */
#include "bridge-client/process/process_dependencies.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bridge-client/monitoring/metrics_endpoint.h"
#include "bridge-client/platform/service_notify.h"
#include "bridge-client/platform/service_status.h"
#include "bridge-client/platform/watchdog.h"
#include "bridge-client/version.h"
#include "net/tcp_stream.h"

namespace ostrel::bridge {
namespace {

using Dialled = std::pair<std::shared_ptr<task::Stream>, Error>;

asio::awaitable<Dialled> dialDataSource(asio::any_io_executor executor, std::string address,
                                        net::DialOptions options) {
  auto [socket, err] = co_await net::dial_tcp(executor, std::move(address), std::move(options));
  // On failure the stream is null, so callers must look at the error before using it.
  if (err) co_return Dialled{nullptr, err};
  co_return Dialled{std::make_shared<net::TcpStream>(std::move(socket)), Error()};
}

std::shared_ptr<AgentEvents> observersFromEnvironment(asio::any_io_executor executor,
                                                      const Environment& environment) {
  std::vector<std::shared_ptr<AgentEvents>> observers;
  // A null result means there is no endpoint to observe with, and the agent goes on without one.
  if (auto metrics = startMetricsEndpoint(executor, environment(kMetricsAddressVariable), {ClientVersion, CommitHash})) {
    observers.push_back(std::move(metrics));
  }
  // Both observers are optional, so the list handed on may be empty.
  if (serviceManagerListens(environment)) observers.push_back(std::make_shared<ServiceStatus>());
  return combineAgentEvents(std::move(observers));
}

}  // namespace

BridgeDependencies processDependencies(asio::any_io_executor executor) {
  // The generator is shared because std::function copies its target: with a generator held by
  // value, each copy would repeat the same numbers. Calls take no lock, so they must not overlap
  // on different threads.
  auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
  return BridgeDependencies{
      .dialRelay = ssh::dial,
      .dialDataSource = dialDataSource,
      .environment = processEnvironment,
      .sleep = steadySleep,
      .random = [random] { return (*random)(); },
      .exit = [](int status) { std::exit(status); },
      .events = observersFromEnvironment(executor, processEnvironment),
  };
}

}  // namespace ostrel::bridge
