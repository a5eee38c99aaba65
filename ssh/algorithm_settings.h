// The algorithms a client asks for: part of its settings, and all that the
// protocol core needs of them, so the core does not see the socket-side ones.
#pragma once

#include <string>
#include <vector>

namespace ostrel::ssh {

// Preferences, most preferred first; an empty list means the defaults.
struct AlgorithmSettings {
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> host_key_algorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

}  // namespace ostrel::ssh
