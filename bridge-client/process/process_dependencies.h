// The agent's dependencies in a real process, as the program and the
// benchmarks hand them to it: TCP and SSH dials, the process environment, a
// steady-clock sleep, a seeded random source, the process's exit, and the
// observers the environment asks for (the metrics endpoint when
// OSTREL_METRICS_ADDRESS is set, the service manager's status line when one
// listens).
#pragma once

#include <asio/any_io_executor.hpp>

#include "bridge-client/dependencies.h"

namespace ostrel::bridge {

// Starts the metrics endpoint, when asked for, on `executor`'s loop.
BridgeDependencies processDependencies(asio::any_io_executor executor);

}  // namespace ostrel::bridge
