/*
 * Defines the name declared extern in the header, which gives this constant external linkage.
 */
#include "bridge-client/platform/os.h"

namespace ostrel::bridge {

const char* const Platform = "linux";

}  // namespace ostrel::bridge
