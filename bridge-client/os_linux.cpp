/*
 * Sets the platform name of a Linux build to "linux".
 */
#include "bridge-client/version.h"

namespace ostrel::bridge {

const char* const Platform = "linux";

}  // namespace ostrel::bridge
