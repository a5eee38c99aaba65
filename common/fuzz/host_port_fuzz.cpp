// Arbitrary address texts through the host:port splitter. A split that
// succeeds must put the text back together exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  auto [hp, err] = ostrel::common::split_host_port(address);
  if (err) {
    if (err.message().rfind("address ", 0) != 0) __builtin_trap();
    return 0;
  }
  const bool bracketed = !address.empty() && address.front() == '[';
  const std::string joined = (bracketed ? "[" + hp.host + "]" : hp.host) + ":" + hp.port;
  if (joined != address) __builtin_trap();
  if (!bracketed && hp.host.find(':') != std::string::npos) __builtin_trap();
  return 0;
}
