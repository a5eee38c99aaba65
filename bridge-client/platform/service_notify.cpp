#include "bridge-client/platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdarg>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::bridge {
namespace {

// Sends one message; a manager that is gone or a missing socket is not the
// agent's problem, so the outcome is ignored.
void send(const std::string& message) { sd_notify(/*unset_environment=*/0, message.c_str()); }

asio::awaitable<void> readyThenPing(asio::any_io_executor executor) {
  send("READY=1");
  const auto interval = serviceWatchdogPingInterval();
  if (!interval) co_return;
  asio::steady_timer timer(executor);
  for (;;) {
    send("WATCHDOG=1");
    timer.expires_after(*interval);
    auto [err] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (err) co_return;  // the event loop is being torn down
  }
}

}  // namespace

std::string serviceStatusMessage(std::string_view status) {
  std::string message = "STATUS=";
  for (char c : status.substr(0, kServiceStatusMaxLength)) {
    const auto byte = static_cast<unsigned char>(c);
    message += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
  return message;
}

void notifyServiceStatus(std::string_view status) { send(serviceStatusMessage(status)); }

void notifyServiceStatusf(const char* format, ...) {
  char text[kServiceStatusMaxLength + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  notifyServiceStatus(text);
}

std::optional<std::chrono::microseconds> serviceWatchdogPingInterval() {
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so a child that inherited the variables stays quiet.
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2 > 0 ? usec / 2 : 1);
}

bool serviceManagerListens(const Environment& environment) { return environment("NOTIFY_SOCKET").has_value(); }

void notifyServiceReady(asio::any_io_executor executor, const Environment& environment) {
  if (!serviceManagerListens(environment)) return;  // no pings either
  asio::co_spawn(executor, readyThenPing(executor), asio::detached);
}

}  // namespace ostrel::bridge
