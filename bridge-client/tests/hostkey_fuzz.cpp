// Feeds arbitrary blobs to the key parser and, when one parses, to signature
// verification and the agent's host key check (with this build's pinned keys,
// so that certificates from the development CA reach every check).
#include <cstddef>
#include <cstdint>

#include "bridge-client/hostkey.h"
#include "ssh/keys/public_key.h"

namespace {

constexpr std::uint64_t kFixedNow = 1767225600;  // 2026-01-01

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);
  auto [key, err] = ostrel::ssh::parse_public_key(blob);
  if (err) return 0;
  // The blob's own tail as a signature exercises the signature parsing of every key type.
  (void)key->verify(key->type(), blob, blob.last(size / 2));
  if (const ostrel::ssh::Certificate* cert = key->certificate()) (void)cert->verify_signature();
  static const auto checker = ostrel::bridge::sshCertChecker(ostrel::bridge::ostrelPublicHostKeys(), [] { return kFixedNow; });
  (void)checker("localhost:22", asio::ip::tcp::endpoint(), *key);
  return 0;
}
