/*
 * Looks up one variable and copies its value, keeping set but empty (an empty string) apart from
 * unset (nullopt).
 */
#include "bridge-client/platform/environment.h"

#include <cstdlib>

namespace ostrel::bridge {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace ostrel::bridge
