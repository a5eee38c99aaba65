// Records of the registration exchange with the service: the request that asks
// for a new bridge, the answer that carries its credentials, and the service's
// error body. The JSON key of each field is named beside it; the setup tool
// maps them in its registration code.
#pragma once

#include <string>
#include <vector>

namespace ostrel::sdk {

// Request body: {"name":...}.
struct NewBridgeConfigRequest {
  std::string Name;  // "name"
};

struct BridgeConfigEntry {
  std::string Username;              // "access_token"
  std::string Password;              // "token_secret"
  std::vector<std::string> Servers;  // "servers"
};

// Success body. Not the agent's settings record of the same name.
struct BridgeConfig {
  BridgeConfigEntry Config;  // "config"
};

// Error body, read for answers with a JSON content type.
struct ErrorMessage {
  std::string ID;       // "id", read but not used
  std::string Message;  // "message"
};

}  // namespace ostrel::sdk
