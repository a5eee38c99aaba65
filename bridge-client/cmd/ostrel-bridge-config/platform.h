// The operating system and processor names of this build, as they appear in
// the default bridge name and the registration User-Agent.
#pragma once

namespace ostrel::setup {

#if defined(__linux__)
inline constexpr const char* kOsName = "linux";
#else
#error "the setup tool is built for Linux only"
#endif

#if defined(__x86_64__)
inline constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArchName = "arm64";
#else
#error "unknown processor architecture"
#endif

}  // namespace ostrel::setup
