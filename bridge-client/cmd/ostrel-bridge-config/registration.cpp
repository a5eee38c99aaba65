/*
 * Registers a bridge in one pass: the blob is decoded into credentials and a URL, these become a
 * JSON POST with Basic authorization, and the answer becomes either credentials or an error.
 * Building the request and reading the answer do no network work themselves, so both can be
 * exercised without a server. The first failing step ends the chain and its error is passed on.
 */
#include "bridge-client/cmd/ostrel-bridge-config/registration.h"

#include "bridge-client/cmd/ostrel-bridge-config/blob.h"
#include "bridge-client/cmd/ostrel-bridge-config/platform.h"
#include "json/base64.h"
#include "json/json.h"

namespace ostrel::setup {

// The name goes through json::quote because it comes from the command line and may hold quotes or
// backslashes.
std::string encodeNewBridgeConfigRequest(const sdk::NewBridgeConfigRequest& request) {
  return "{\"name\":" + json::quote(request.Name) + "}";
}

HttpPostRequest registrationRequest(std::string_view bridge_name, std::string_view user, std::string_view password,
                                    std::string_view url) {
  HttpPostRequest request;
  request.url = std::string(url);
  request.body = encodeNewBridgeConfigRequest({std::string(bridge_name)});
  request.content_type = "application/json";
  // 201507-1 names the protocol revision, not the tool's version.
  request.user_agent = std::string("ostrel-bridge/setup/201507-1 (") + kOsName + "/" + kArchName + ")";
  request.authorization = "Basic " + json::base64_encode(std::string(user) + ":" + std::string(password));
  return request;
}

std::pair<Registration, Error> readRegistrationAnswer(const HttpAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) {
    sdk::BridgeConfig config;
    json::Schema entry;
    // The schema stores pointers into config, so config must outlive the decode call below.
    entry.string("access_token", &config.Config.Username)
        .string("token_secret", &config.Config.Password)
        .string_list("servers", &config.Config.Servers);
    json::Schema top;
    top.object("config", std::move(entry));
    // A true result means failure. The parser's own message is dropped in favour of a fixed text.
    if (json::decode(answer.body, top)) {
      return {{}, Error("server responded with Success but unable to parse response body")};
    }
    // The answer's access_token and token_secret travel in fields called Username and Password and
    // get their proper names here.
    return {{std::move(config.Config.Username), std::move(config.Config.Password), std::move(config.Config.Servers)},
            Error()};
  }

  // Parameters such as a character set make the type unknown, on purpose.
  if (answer.content_type == "application/json" || answer.content_type == "application/json+hal") {
    sdk::ErrorMessage message;
    json::Schema schema;
    schema.string("id", &message.ID).string("message", &message.Message);
    // An error answer that is not valid JSON reports the parse error, so the status code is not
    // shown in that case.
    if (Error err = json::decode(answer.body, schema)) return {{}, err};
    return {{}, Error(message.Message)};
  }
  return {{}, Error("Unexpected http Status Code=" + std::to_string(answer.status))};
}

std::pair<Registration, Error> createNewBridgeConfiguration(std::string_view bridge_name, std::string_view config_blob) {
  auto [blob, blob_err] = parseConfigBlob(config_blob);
  if (blob_err) return {{}, blob_err};
  auto [answer, http_err] = httpPost(registrationRequest(bridge_name, blob.Username, blob.Password, blob.URL));
  if (http_err) return {{}, http_err};
  return readRegistrationAnswer(answer);
}

}  // namespace ostrel::setup
