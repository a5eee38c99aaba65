// The agent's settings record: filled once by start-up, read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace ostrel::bridge {

inline constexpr const char* kDefaultConfigFile = "/opt/ostrel/bridge/conf/bridge.json";

struct BridgeConfig {
  std::string Username;              // access token; the SSH user name
  std::string Password;              // token secret; the SSH password
  std::vector<std::string> Servers;  // relay server addresses, host:port
  bool InTestMode = false;
  bool InDebugMode = false;
  std::string ConfigFile;  // empty: no file is read
};

// Exit statuses of the agent.
inline constexpr int ExitBadConfigFile = 11;
inline constexpr int ExitBadCommandLine = 2;
inline constexpr int ExitForceRestart = 1;

}  // namespace ostrel::bridge
