/*
 * Turns socket errors and endpoints into the wording used in the agent's messages.
 */
#include "net/net_error.h"

#include <cctype>

namespace ostrel::net {

std::string describe(const asio::error_code& ec) {
  // Both the final and the try-again lookup failure read the same to the user.
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (!text.empty()) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) {
    // Brackets keep the address's own colons apart from the one before the port.
    return "[" + endpoint.address().to_string() + "]:" + port;
  }
  return endpoint.address().to_string() + ":" + port;
}

}  // namespace ostrel::net
