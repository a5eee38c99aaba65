// Arbitrary bytes as a request head. The parser must reach the same verdict
// however the bytes are split across reads, and a complete request must name
// a method and a path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/http_request.h"

using ostrel::metrics::RequestParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  RequestParser whole;
  whole.feed(bytes);

  RequestParser split;
  // The first byte picks the read size, as a slow client would dribble them.
  const std::size_t step = size > 0 ? 1 + data[0] % 16 : 1;
  for (std::size_t at = 0; at < size; at += step) split.feed(bytes.substr(at, step));

  if (whole.state() != split.state()) __builtin_trap();
  switch (whole.state()) {
    case RequestParser::State::Complete:
      if (whole.method().empty() || whole.path() != split.path() || whole.method() != split.method()) __builtin_trap();
      if (whole.path().find('?') != std::string_view::npos) __builtin_trap();
      break;
    case RequestParser::State::Failed:
      if (whole.failure_status() != split.failure_status()) __builtin_trap();
      if (whole.failure_status() != 400 && whole.failure_status() != 431 && whole.failure_status() != 505) __builtin_trap();
      break;
    case RequestParser::State::Incomplete:
      if (size > ostrel::metrics::kMaxRequestHead) __builtin_trap();
      break;
  }
  return 0;
}
