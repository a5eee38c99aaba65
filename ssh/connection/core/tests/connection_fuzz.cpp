// The connection core after login, played from a script of server messages
// and client actions (connection_script.h). Beyond "no crash", the player
// checks after every step the bounds the core promises whatever the server sends.
#include <cstdio>
#include <cstdlib>

#include "ssh/connection/core/tests/connection_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::ssh::testing::ScriptPlayer player(std::span(data, size));
  (void)player.run();
  if (!player.violation().empty()) {
    std::fprintf(stderr, "connection core bound broken: %s\n", player.violation().c_str());
    std::abort();
  }
  return 0;
}
