// Arbitrary text through the strict decoder; whatever it accepts must encode
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [decoded, err] = ostrel::json::base64_decode(text);
  if (!err && ostrel::json::base64_encode(decoded) != text) __builtin_trap();
  return 0;
}
