// Feeds arbitrary bytes to everything that reads what a proxy (or the
// proxy's settings) says. The first byte picks the reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "net/proxy_protocol.h"

using namespace ostrel::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto [url, err] = parse_proxy_url(text);
      if (!err) (void)http_connect_request("relay:22", url);
      break;
    }
    case 1: {
      const std::string_view head = text.substr(0, maxProxyReplyHead);
      if (http_head_complete(head)) (void)http_interim_reply(head);
      (void)http_connect_outcome(head, data[0] & 0x80);
      (void)check_proxy_target(head);
      break;
    }
    case 2: {
      std::array<std::uint8_t, 8> b{};
      std::memcpy(b.data(), text.data(), std::min(text.size(), b.size()));
      bool use_password = false;
      (void)socks5_method_outcome(std::span<const std::uint8_t, 2>(b.data(), 2), data[0] & 0x80, use_password);
      (void)socks5_password_outcome(std::span<const std::uint8_t, 2>(b.data() + 2, 2));
      (void)socks5_reply_rest(std::span<const std::uint8_t, 4>(b.data() + 4, 4));
      (void)socks5_connect_request(text.substr(std::min<std::size_t>(text.size(), 8)), 22);
      break;
    }
    default: {
      const auto comma = text.find('\n');
      (void)bypasses_proxy(text.substr(0, comma), comma == std::string_view::npos ? "" : text.substr(comma + 1));
    }
  }
  return 0;
}
