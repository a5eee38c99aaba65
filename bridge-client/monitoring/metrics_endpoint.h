// The monitoring endpoint: opt in with OSTREL_METRICS_ADDRESS (host:port).
// GET /metrics gives the Prometheus exposition, /livez answers while the event
// loop runs, /readyz answers 200 while a session is up and 503 with the reason
// otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "bridge-client/monitoring/agent_metrics.h"
#include "metrics/http_server.h"

namespace ostrel::bridge {

inline constexpr const char* kMetricsAddressVariable = "OSTREL_METRICS_ADDRESS";

// `address` is the variable's value. Without one (or with it empty) nothing
// is counted or served and nothing is logged: returns null. Otherwise starts
// serving on the loop and returns the figures, an observer for the agent. An
// address that cannot be served gives one error record; the agent goes on
// all the same.
std::shared_ptr<AgentMetrics> startMetricsEndpoint(asio::any_io_executor executor,
                                                   const std::optional<std::string>& address, BuildInfo build);

// The answer for one path.
metrics::HttpResponse metricsRoute(const AgentMetrics& figures, std::string_view path);

}  // namespace ostrel::bridge
