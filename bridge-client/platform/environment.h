// The process environment as the agent reads it: a lookup by name, so that
// the program passes the real one and a test passes a table.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ostrel::bridge {

// The value of the variable `name`; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment: the one place the agent's libraries read it.
std::optional<std::string> processEnvironment(const char* name);

}  // namespace ostrel::bridge
