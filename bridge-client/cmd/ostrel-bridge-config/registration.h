// The setup tool's one exchange with the service: register a bridge under a
// name and receive its credentials and relay servers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge-client/cmd/ostrel-bridge-config/http_post.h"
#include "sdk/api_types.h"

namespace ostrel::setup {

struct Registration {
  std::string AccessToken;
  std::string TokenSecret;
  std::vector<std::string> Servers;
};

// {"name":...} with no whitespace.
std::string encodeNewBridgeConfigRequest(const sdk::NewBridgeConfigRequest& request);

// The request that registers `bridge_name` with the credentials and URL of a
// decoded blob.
HttpPostRequest registrationRequest(std::string_view bridge_name, std::string_view user, std::string_view password,
                                    std::string_view url);

// Turns the service's answer into credentials or an error text for the user.
std::pair<Registration, Error> readRegistrationAnswer(const HttpAnswer& answer);

// Decodes the blob, posts the request and reads the answer. On error the
// values are empty.
std::pair<Registration, Error> createNewBridgeConfiguration(std::string_view bridge_name, std::string_view config_blob);

}  // namespace ostrel::setup
