// The key exchange reply: its parser, the server's ephemeral value against each
// kind of key agreement, and the host key blob.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/keys/public_key.h"
#include "ssh/transport/core/kex_crypto.h"
#include "ssh/transport/core/kex_messages.h"

namespace {

constexpr const char* kKex[] = {"curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                                "ecdh-sha2-nistp521"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto [reply, err] = ostrel::ssh::parse_ecdh_reply(std::span(data + 1, size - 1));
  if (err) return 0;
  ostrel::ssh::SeededRandom random(data[0]);
  auto [agreement, aerr] = ostrel::ssh::new_key_agreement(kKex[data[0] % 4], random);
  if (aerr) __builtin_trap();
  auto [secret, serr] = agreement->shared_secret(reply.server_public);
  if (!serr && secret.empty()) __builtin_trap();
  auto [key, kerr] = ostrel::ssh::parse_public_key(reply.host_key);
  if (!kerr) (void)key->verify("ecdsa-sha2-nistp384", reply.server_public, reply.signature);
  return 0;
}
