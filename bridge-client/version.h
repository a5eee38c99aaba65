// Build values that identify this release of the agent.
#pragma once

#include <string>

namespace ostrel::bridge {

extern const char* const ClientVersion;
extern const char* const CommitHash;
extern const char* const BuildDate;
// The service's domain name that follows "keepalive@" in the keepalive request type.
extern const char* const ServiceDomain;

// "bridge-client-<version>-<platform>-<commit>-<build date>".
std::string GetVersionString();

}  // namespace ostrel::bridge
