// The key exchange reply: its parser, the server's ephemeral value against each
// kind of key agreement, and the host key blob.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "ssh/keys/public_key.h"
#include "ssh/transport/core/kex_crypto.h"
#include "ssh/transport/core/kex_messages.h"

namespace {

constexpr const char* kKex[] = {"curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                                "ecdh-sha2-nistp521"};

// Our side of each kind, made once: what is fuzzed is the server's value
// against it, and a fresh key per input would cost more than all the rest.
const ostrel::ssh::KeyAgreement& agreement(std::size_t kind) {
  static const auto made = [] {
    std::array<std::unique_ptr<ostrel::ssh::KeyAgreement>, std::size(kKex)> out;
    ostrel::ssh::SeededRandom random(1);
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto [a, err] = ostrel::ssh::new_key_agreement(kKex[i], random);
      if (err) __builtin_trap();
      out[i] = std::move(a);
    }
    return out;
  }();
  return *made[kind];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto [reply, err] = ostrel::ssh::parse_ecdh_reply(std::span(data + 1, size - 1));
  if (err) return 0;
  auto [secret, serr] = agreement(data[0] % 4).shared_secret(reply.server_public);
  if (!serr && secret.empty()) __builtin_trap();
  auto [key, kerr] = ostrel::ssh::parse_public_key(reply.host_key);
  if (!kerr) (void)key->verify("ecdsa-sha2-nistp384", reply.server_public, reply.signature);
  return 0;
}
