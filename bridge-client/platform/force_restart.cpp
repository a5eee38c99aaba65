/*
 * Turns the text of FORCE_RESTART_TIMEOUT into a duration between 1 and 3600 seconds.
 * getForceRestartTimeout looks the variable up and passes the text on, parseInt64 checks its form,
 * and the range rules then choose the value itself, the default or the cap. Bad input ends in a
 * warning and a usable timeout, not in an error for the caller.
 */
#include "bridge-client/platform/force_restart.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "log/log.h"

namespace ostrel::bridge {
namespace {

// A decimal integer: optional sign, then digits only.
std::optional<std::int64_t> parseInt64(const std::string& text, std::string& error) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // False for an empty text and for a lone sign, where nothing is left to check.
  bool digits = i < text.size();
  // strtoll would skip leading blanks and stop quietly at trailing text, so " 60" and "60s" have
  // to be refused here.
  for (std::size_t j = i; j < text.size(); ++j) digits = digits && text[j] >= '0' && text[j] <= '9';
  if (!digits) {
    error = "parsing \"" + text + "\": invalid syntax";
    return std::nullopt;
  }
  // strtoll leaves errno alone on success, so an old ERANGE would make a good value look out of
  // range.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    error = "parsing \"" + text + "\": value out of range";
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::chrono::seconds forceRestartTimeoutFrom(const std::optional<std::string>& timeoutStr) {
  if (!timeoutStr || timeoutStr->empty()) return kDefaultForceRestartTimeout;
  std::string error;
  auto timeoutSec = parseInt64(*timeoutStr, error);
  if (!timeoutSec) {
    log::with_fields({{"value", *timeoutStr}, {"error", error}})
        .warn("invalid FORCE_RESTART_TIMEOUT value, using default 60 seconds");
    return kDefaultForceRestartTimeout;
  }
  // For example, 0 and -5 give 60, 3600 is kept, and 7200 becomes 3600.
  if (*timeoutSec <= 0) {
    log::with_field("value", *timeoutSec).warn("FORCE_RESTART_TIMEOUT must be positive, using default 60 seconds");
    return kDefaultForceRestartTimeout;
  }
  if (*timeoutSec > kMaxForceRestartTimeout.count()) {
    log::with_field("value", *timeoutSec).warn("FORCE_RESTART_TIMEOUT exceeds maximum of 3600 seconds, capping at 3600");
    return kMaxForceRestartTimeout;
  }
  return std::chrono::seconds(*timeoutSec);
}

std::chrono::seconds getForceRestartTimeout(const Environment& environment) {
  return forceRestartTimeoutFrom(environment("FORCE_RESTART_TIMEOUT"));
}

}  // namespace ostrel::bridge
