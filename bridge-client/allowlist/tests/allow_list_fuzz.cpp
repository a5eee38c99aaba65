// Feeds arbitrary bytes to the allowlist parser. The first line that is not
// part of a valid list is also tried as a data source text against the rules
// the rest gives, so that both checks see hostile text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge-client/allowlist/allow_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view downstream = text.substr(0, newline);
  const std::string_view list = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
  auto parsed = ostrel::bridge::parseAllowList(list);
  if (parsed.error && parsed.line == 0 && size <= ostrel::bridge::maxAllowListBytes) __builtin_trap();
  (void)parsed.rules.admits(downstream);
  if (auto address = ostrel::bridge::parseIpLiteral(downstream.substr(0, downstream.rfind(':')))) {
    (void)parsed.rules.permits(downstream, *address, 5432);
  }
  return 0;
}
