/*
 * Answers monitoring requests from one shared figures object. When an address is given,
 * startMetricsEndpoint creates that object, spawns a detached coroutine that binds the server, and
 * returns without waiting for it, so the caller has its observer before the outcome of the bind is
 * known. Each request then goes through metricsRoute, which compares the whole path exactly and
 * reads the figures as they stand at that moment.
 */
#include "bridge-client/monitoring/metrics_endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "log/log.h"
#include "metrics/exposition.h"
#include "net/net_error.h"

namespace ostrel::bridge {

metrics::HttpResponse metricsRoute(const AgentMetrics& figures, std::string_view path) {
  if (path == "/metrics") return {200, metrics::kExpositionContentType, figures.exposition()};
  if (path == "/livez") return {200, "text/plain; charset=utf-8", "ok\n"};
  if (path == "/readyz") {
    if (figures.sessionUp()) return {200, "text/plain; charset=utf-8", "ok\n"};
    return {503, "text/plain; charset=utf-8", figures.notReadyReason() + "\n"};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

std::shared_ptr<AgentMetrics> startMetricsEndpoint(asio::any_io_executor executor,
                                                   const std::optional<std::string>& address, BuildInfo build) {
  if (!address || address->empty()) return nullptr;
  auto figures = std::make_shared<AgentMetrics>(std::move(build));
  // Everything comes in as parameters, which the coroutine frame keeps; captures would live in
  // this lambda object, which is gone once the function returns.
  auto serve = [](asio::any_io_executor executor, std::string address,
                  std::shared_ptr<AgentMetrics> figures) -> asio::awaitable<void> {
    auto entry = log::with_fields({{"context", "metrics"}, {"address", address}});
    // The handler holds its own shared pointer, so the figures outlive the caller's copy for as
    // long as the handler exists.
    auto [server, err] = co_await metrics::HttpServer::listen(
        executor, address, [figures](std::string_view path) { return metricsRoute(*figures, path); });
    if (err) {
      entry.with_error(err).error("unable to serve metrics");
      co_return;
    }
    // The server keeps itself alive through its accept loop.
    entry.with_field("listening", net::endpoint_text(server->local_endpoint())).info("serving metrics");
  };
  asio::co_spawn(executor, serve(executor, *address, figures), asio::detached);
  return figures;
}

}  // namespace ostrel::bridge
