// The agent's configuration file: credentials and relay servers, written by
// the setup tool and read by the agent at start-up.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::bridge {

struct BridgeConfigFile {
  std::string Username;              // "AccessToken"
  std::string Password;              // "TokenSecret"
  std::vector<std::string> Servers;  // "Servers"
};

// Reads and decodes the file at `path`. A failed status query is returned as
// it is; a file that exists but cannot be read decodes as empty content and
// so fails to decode. On failure the record is empty.
std::pair<BridgeConfigFile, Error> ReadConfigFile(const std::string& path);

// The compact JSON form: {"AccessToken":..,"TokenSecret":..,"Servers":[..]},
// no whitespace, no trailing line feed.
std::string EncodeConfigFile(const BridgeConfigFile& f);

}  // namespace ostrel::bridge
