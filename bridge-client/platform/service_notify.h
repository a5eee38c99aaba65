// Talking to the service manager that started the agent (systemd's notify
// protocol): readiness, a one-line status, and watchdog pings from the event
// loop, so that a hung loop is noticed and the agent restarted.
//
// Without NOTIFY_SOCKET in the environment every call here does nothing and
// writes nothing, so the agent behaves the same under any other supervisor.
// (The service manager's library reads the variables itself.)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "bridge-client/platform/environment.h"

namespace ostrel::bridge {

// Longest status text sent; longer ones are cut.
inline constexpr std::size_t kServiceStatusMaxLength = 200;

// "STATUS=..." for `status`, made safe for the line-based protocol: control
// characters become '?', and the text is cut to kServiceStatusMaxLength bytes.
std::string serviceStatusMessage(std::string_view status);

// Shown by the service manager as what the agent is doing right now.
void notifyServiceStatus(std::string_view status);
void notifyServiceStatusf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How often the event loop pings: half the watchdog period the manager asks
// for (WATCHDOG_USEC, for this process), or nothing when it asks for none.
std::optional<std::chrono::microseconds> serviceWatchdogPingInterval();

// Whether a service manager listens: NOTIFY_SOCKET is set in `environment`.
bool serviceManagerListens(const Environment& environment);

// Tells the manager that start-up is over, from inside the event loop, and
// from then on pings its watchdog from that loop for the life of the process.
// Nothing at all when no manager listens.
void notifyServiceReady(asio::any_io_executor executor, const Environment& environment);

}  // namespace ostrel::bridge
