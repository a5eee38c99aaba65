// Arbitrary address texts through the host:port splitter. A split that
// succeeds must put the text back together exactly; the unquoted form must
// agree with the quoted one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  auto [hp, err] = ostrel::net::split_host_port(address);
  // The unquoted form fails alike, with the reason alone.
  auto [unquoted_hp, unquoted_err] = ostrel::net::split_host_port_unquoted(address);
  if (static_cast<bool>(err) != static_cast<bool>(unquoted_err)) __builtin_trap();
  if (err) {
    if (err.message().rfind("address ", 0) != 0) __builtin_trap();
    if (err.message() != "address " + std::string(address) + ": " + unquoted_err.message()) __builtin_trap();
    return 0;
  }
  if (unquoted_hp.host != hp.host || unquoted_hp.port != hp.port) __builtin_trap();
  const bool bracketed = !address.empty() && address.front() == '[';
  const std::string joined = (bracketed ? "[" + hp.host + "]" : hp.host) + ":" + hp.port;
  if (joined != address) __builtin_trap();
  if (!bracketed && hp.host.find(':') != std::string::npos) __builtin_trap();
  return 0;
}
