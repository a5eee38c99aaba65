// The force-restart timeout: how long session cleanup and closing the
// listeners may take before the agent exits for its process supervisor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bridge-client/platform/environment.h"

namespace ostrel::bridge {

inline constexpr std::chrono::seconds kDefaultForceRestartTimeout{60};
inline constexpr std::chrono::seconds kMaxForceRestartTimeout{3600};

// The timeout for a FORCE_RESTART_TIMEOUT text (nullopt: unset), logging a
// warning for a value that is not used as given.
std::chrono::seconds forceRestartTimeoutFrom(const std::optional<std::string>& text);

// Reads FORCE_RESTART_TIMEOUT afresh on every call.
std::chrono::seconds getForceRestartTimeout(const Environment& environment);

}  // namespace ostrel::bridge
