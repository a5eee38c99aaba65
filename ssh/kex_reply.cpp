/*
 * Decodes the server's key exchange reply and encodes the client's opening message; a reply is
 * accepted only when its type byte matches and exactly three strings fill the rest of the payload.
 */
#include "ssh/kex_reply.h"

#include "ssh/transport_messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

std::pair<KexReply, Error> parse_kex_reply(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  std::uint8_t type = 0;
  std::span<const std::uint8_t> host_key, server_public, signature;
  if (!r.u8(type) || type != msg::kKexEcdhReply || !r.string(host_key) || !r.string(server_public) ||
      !r.string(signature) || !r.at_end()) {
    return {KexReply{}, Error("ssh: malformed key exchange reply")};
  }
  // The spans own nothing, so their bytes are copied and the reply can outlive `payload`.
  KexReply reply;
  reply.host_key.assign(host_key.begin(), host_key.end());
  reply.server_public.assign(server_public.begin(), server_public.end());
  reply.signature.assign(signature.begin(), signature.end());
  return {std::move(reply), {}};
}

Bytes encode_kex_init(std::span<const std::uint8_t> client_public) {
  return Writer().u8(msg::kKexEcdhInit).string(client_public).take();
}

}  // namespace ostrel::ssh
