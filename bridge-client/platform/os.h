// The operating system this build of the agent targets.
#pragma once

namespace ostrel::bridge {

extern const char* const Platform;  // fixed per target operating system

}  // namespace ostrel::bridge
