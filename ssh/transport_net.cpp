/*
 * Turns asio endpoints and system error codes into the text fragments that network error messages
 * are built from.
 */
#include "ssh/transport_net.h"

#include <cctype>

namespace ostrel::ssh {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string error_text(const std::error_code& ec) {
  std::string text = ec.message();
  // A capital second letter marks an acronym, which keeps its case: "Connection refused" becomes
  // "connection refused", "IO error" stays.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace ostrel::ssh
