/*
 * Turns the configured algorithm names into our KEXINIT, reads the server's, and settles on one
 * algorithm for each purpose. algorithm_preferences checks the settings, client_kexinit turns them
 * into the lists we offer, and negotiate compares those with the parsed lists of the server. Order
 * in a list means preference, and the client's order decides. The payloads of the ECDH exchange
 * that follows are encoded and parsed here too.
 */
#include "ssh/transport/core/kex_messages.h"

#include <algorithm>

#include "ssh/cipher/cipher.h"
#include "ssh/transport/core/kex_crypto.h"
#include "ssh/transport/core/messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

namespace {

// Most preferred first, as in the other default lists: reordering one changes what gets negotiated
// with servers that support several entries.
const std::vector<std::string>& default_kex() {
  static const std::vector<std::string> v{"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"};
  return v;
}

// Besides being the default, this is the whole set of host key names a configuration may use;
// algorithm_preferences checks against it.
const std::vector<std::string>& default_host_keys() {
  static const std::vector<std::string> v{
      "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384",
      "ssh-ed25519-cert-v01@openssh.com",         "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
      "rsa-sha2-256-cert-v01@openssh.com",        "ssh-ed25519",
      "ecdsa-sha2-nistp256",                      "ecdsa-sha2-nistp521",
      "rsa-sha2-512",                             "rsa-sha2-256"};
  return v;
}

const std::vector<std::string>& default_ciphers() {
  static const std::vector<std::string> v{"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com",
                                          "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"};
  return v;
}

const std::vector<std::string>& default_macs() {
  static const std::vector<std::string> v{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                          "hmac-sha2-256", "hmac-sha2-512"};
  return v;
}

// Picks `configured` (each name checked by `known`) or the defaults.
template <typename Known>
Error choose(const std::vector<std::string>& configured, const std::vector<std::string>& defaults, Known known,
             std::string_view what, std::vector<std::string>& out) {
  if (configured.empty()) {
    out = defaults;
    return {};
  }
  // One unknown name fails the whole setting instead of being skipped, so a typing error cannot
  // quietly shorten the list. `out` is left untouched then.
  for (const auto& name : configured) {
    if (!known(name)) return Error("ssh: unsupported " + std::string(what) + " algorithm \"" + name + "\"");
  }
  out = configured;
  return {};
}

// Takes the first client name that the server also lists. With client [aes128-ctr, aes256-ctr] and
// server [aes256-ctr, aes128-ctr] the result is aes128-ctr, whatever the server prefers.
Error pick(const std::vector<std::string>& client, const std::vector<std::string>& server, std::string_view what,
           std::string& out) {
  for (const auto& name : client) {
    if (offers(server, name)) {
      out = name;
      return {};
    }
  }
  // Naming the server's whole list in the error shows which algorithm would have to be enabled.
  return Error("ssh: no common " + std::string(what) + " algorithm; server offers [" + [&] {
    std::string joined;
    for (const auto& s : server) joined += (joined.empty() ? "" : " ") + s;
    return joined;
  }() + "]");
}

}  // namespace

bool offers(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The order of the fields is the wire format and has to match parse_kexinit. The closing u32 is
// the reserved field, which is sent as zero.
Bytes encode_kexinit(const KexInit& init) {
  Writer w;
  w.u8(msg::kKexInit).raw(init.cookie);
  w.name_list(init.kex).name_list(init.host_key);
  w.name_list(init.cipher_c2s).name_list(init.cipher_s2c);
  w.name_list(init.mac_c2s).name_list(init.mac_s2c);
  w.name_list(init.compression_c2s).name_list(init.compression_s2c);
  w.name_list(init.language_c2s).name_list(init.language_s2c);
  w.boolean(init.first_kex_packet_follows).u32(0);
  return w.take();
}

std::pair<KexInit, Error> parse_kexinit(std::span<const std::uint8_t> payload) {
  KexInit init;
  std::span<const std::uint8_t> cookie;
  // RFC 4253 keeps its room for extension in the reserved field, not after it.
  std::uint32_t reserved = 0;
  // The chain is checked once, at its end, which also refuses bytes left over after the reserved
  // field. That field is read to get past it, and its value is ignored.
  const bool ok = MessageReader(payload)
                      .number(msg::kKexInit)
                      .bytes(init.cookie.size(), cookie)
                      .name_list(init.kex)
                      .name_list(init.host_key)
                      .name_list(init.cipher_c2s)
                      .name_list(init.cipher_s2c)
                      .name_list(init.mac_c2s)
                      .name_list(init.mac_s2c)
                      .name_list(init.compression_c2s)
                      .name_list(init.compression_s2c)
                      .name_list(init.language_c2s)
                      .name_list(init.language_s2c)
                      .boolean(init.first_kex_packet_follows)
                      .u32(reserved)
                      .end();
  if (!ok) return {KexInit{}, Error("ssh: malformed KEXINIT")};
  // Copied only now, because the span is not known to be set unless the whole chain succeeded.
  std::copy(cookie.begin(), cookie.end(), init.cookie.begin());
  return {std::move(init), {}};
}

// Stops at the first bad setting, and the lists after it stay empty, so the preferences are usable
// only when the Error is empty.
std::pair<AlgorithmPreferences, Error> algorithm_preferences(const AlgorithmSettings& config) {
  AlgorithmPreferences p;
  Error err = choose(config.kex_algorithms, default_kex(), kex_supported, "key exchange", p.kex);
  if (!err) {
    err = choose(config.host_key_algorithms, default_host_keys(),
                 [](const std::string& n) { return offers(default_host_keys(), n); }, "host key", p.host_key);
  }
  if (!err) {
    err = choose(config.ciphers, default_ciphers(), [](const std::string& n) { return find_cipher(n) != nullptr; },
                 "cipher", p.ciphers);
  }
  if (!err) {
    err = choose(config.macs, default_macs(), [](const std::string& n) { return find_mac(n) != nullptr; }, "MAC",
                 p.macs);
  }
  return {std::move(p), err};
}

KexInit client_kexinit(const AlgorithmPreferences& prefs, bool first) {
  KexInit init;
  init.kex = prefs.kex;
  // The marker goes last, so that the front of the list, which guess_matches compares, is still a
  // real method. Exchanges after the first do not send it.
  if (first) init.kex.emplace_back(kStrictKexClient);
  init.host_key = prefs.host_key;
  init.cipher_c2s = init.cipher_s2c = prefs.ciphers;
  init.mac_c2s = init.mac_s2c = prefs.macs;
  // No compression is offered, so a server that does not list "none" fails the negotiation.
  init.compression_c2s = init.compression_s2c = {"none"};
  return init;
}

// Both sides must reach the same result from the same two lists. The two directions are settled
// separately and may end up with different ciphers.
std::pair<Algorithms, Error> negotiate(const KexInit& client, const KexInit& server) {
  Algorithms a;
  // Markers in our list are never candidates, only announcements.
  std::vector<std::string> kex;
  std::copy_if(client.kex.begin(), client.kex.end(), std::back_inserter(kex),
               [](const std::string& n) { return kex_supported(n); });
  std::string compression;
  Error err = pick(kex, server.kex, "key exchange", a.kex);
  if (!err) err = pick(client.host_key, server.host_key, "host key", a.host_key);
  if (!err) err = pick(client.cipher_c2s, server.cipher_c2s, "client-to-server cipher", a.cipher_c2s);
  if (!err) err = pick(client.cipher_s2c, server.cipher_s2c, "server-to-client cipher", a.cipher_s2c);
  // After an error the cipher names may be empty, so the lookups are skipped; the null pointers
  // are not followed, since each later step tests err first.
  const CipherSpec* c2s = err ? nullptr : find_cipher(a.cipher_c2s);
  const CipherSpec* s2c = err ? nullptr : find_cipher(a.cipher_s2c);
  if (!err && (c2s == nullptr || s2c == nullptr)) err = Error("ssh: negotiated an unknown cipher");
  // An AEAD cipher authenticates the packet itself, so the MAC name stays empty and the MAC lists
  // need not overlap. With aes128-gcm one way and aes128-ctr the other, only the second gets a
  // MAC.
  if (!err && !c2s->aead) err = pick(client.mac_c2s, server.mac_c2s, "client-to-server MAC", a.mac_c2s);
  if (!err && !s2c->aead) err = pick(client.mac_s2c, server.mac_s2c, "server-to-client MAC", a.mac_s2c);
  // The result is dropped: our side offers only "none", so success can mean nothing else.
  if (!err) err = pick(client.compression_c2s, server.compression_c2s, "client-to-server compression", compression);
  if (!err) err = pick(client.compression_s2c, server.compression_s2c, "server-to-client compression", compression);
  return {std::move(a), err};
}

// A guessed packet counts only if both sides put the same key exchange and the same host key
// algorithm first. Agreement further down the lists does not make the guess right, even when
// negotiation succeeds.
bool guess_matches(const KexInit& client, const KexInit& server) {
  return !client.kex.empty() && !server.kex.empty() && client.kex.front() == server.kex.front() &&
         !client.host_key.empty() && !server.host_key.empty() && client.host_key.front() == server.host_key.front();
}

std::pair<EcdhReply, Error> parse_ecdh_reply(std::span<const std::uint8_t> payload) {
  std::span<const std::uint8_t> host_key, server_public, signature;
  MessageReader r(payload);
  if (!r.number(msg::kKexEcdhReply).string(host_key).string(server_public).string(signature).end()) {
    return {EcdhReply{}, Error("ssh: malformed key exchange reply")};
  }
  EcdhReply reply;
  // The fields are copied out, so the reply does not depend on the payload's buffer. The host key
  // stays in its encoded form, which the exchange hash needs.
  reply.host_key.assign(host_key.begin(), host_key.end());
  reply.server_public.assign(server_public.begin(), server_public.end());
  reply.signature.assign(signature.begin(), signature.end());
  return {std::move(reply), {}};
}

Bytes encode_ecdh_init(std::span<const std::uint8_t> client_public) {
  return Writer().u8(msg::kKexEcdhInit).string(client_public).take();
}

}  // namespace ostrel::ssh
