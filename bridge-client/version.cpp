#include "bridge-client/version.h"

#include "bridge-client/platform/os.h"

namespace ostrel::bridge {

// Injected by the build (CMake cache variables of the same names).
const char* const ClientVersion = OSTREL_CLIENT_VERSION;
const char* const CommitHash = OSTREL_COMMIT_HASH;
const char* const BuildDate = OSTREL_BUILD_DATE;
const char* const ServiceDomain = OSTREL_SERVICE_DOMAIN;

std::string GetVersionString() {
  return std::string("bridge-client-") + ClientVersion + "-" + Platform + "-" + CommitHash + "-" + BuildDate;
}

}  // namespace ostrel::bridge
