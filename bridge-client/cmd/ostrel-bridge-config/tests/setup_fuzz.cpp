// Outside bytes reach the setup tool twice: the blob on its command line and
// the service's answer. The first byte picks which reader gets the rest.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge-client/cmd/ostrel-bridge-config/blob.h"
#include "bridge-client/cmd/ostrel-bridge-config/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      ostrel::setup::parseConfigBlob(rest);
      break;
    case 1:
      ostrel::setup::readRegistrationAnswer({201, "", rest});
      break;
    default:
      ostrel::setup::readRegistrationAnswer({400, "application/json", rest});
      break;
  }
  return 0;
}
