/*
 * Drives one key exchange as a small state machine fed with the server's payloads. The calls must
 * come in order: begin makes our KEXINIT, on_server_kexinit negotiates and creates the ephemeral
 * key, on_reply authenticates the server and builds both ciphers, and then the caller takes them.
 * Both KEXINIT payloads are kept byte for byte, because the exchange hash covers them. An Error
 * ends the run, since the state is not rolled back.
 */
#include "ssh/transport/core/kex_exchange.h"

#include <openssl/crypto.h>

#include "ssh/transport/core/kex_crypto.h"
#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/messages.h"

namespace ostrel::ssh {

namespace {

struct DirectionKeys {
  Bytes iv, key, mac_key;
};

// Derives IV, cipher key and MAC key for one direction, using the three `letters` in that order,
// and builds the cipher from them. `encrypt` is true for the direction we send.
std::pair<std::unique_ptr<PacketCipher>, Error> make_cipher(bool encrypt, const std::string& cipher,
                                                            const std::string& mac, const EVP_MD* md,
                                                            std::span<const std::uint8_t> secret,
                                                            std::span<const std::uint8_t> hash,
                                                            std::span<const std::uint8_t> session_id,
                                                            const char letters[3]) {
  const CipherSpec* c = find_cipher(cipher);
  const MacSpec* m = mac.empty() ? nullptr : find_mac(mac);
  // An AEAD cipher needs no MAC, and negotiate leaves the name empty for it. Any other cipher must
  // come with a known one.
  if (c == nullptr || (!c->aead && m == nullptr)) return {nullptr, Error("ssh: negotiated an unknown algorithm")};
  DirectionKeys k;
  k.iv = derive_key(md, secret, hash, letters[0], session_id, c->iv_size);
  k.key = derive_key(md, secret, hash, letters[1], session_id, c->key_size);
  if (m != nullptr) k.mac_key = derive_key(md, secret, hash, letters[2], session_id, m->key_size);
  // derive_key signals failure with an empty buffer, so a wrong size means a failed hash. Without
  // a MAC the expected size is zero, which the untouched mac_key meets.
  const bool derived = k.iv.size() == c->iv_size && k.key.size() == c->key_size &&
                       k.mac_key.size() == (m != nullptr ? m->key_size : 0);
  std::unique_ptr<PacketCipher> out;
  if (derived) out = new_packet_cipher(encrypt, cipher, c->aead ? std::string() : mac, k.key, k.iv, k.mac_key);
  // Reached whether or not the cipher could be made, so the derived keys are wiped on both paths.
  for (Bytes* b : {&k.iv, &k.key, &k.mac_key}) OPENSSL_cleanse(b->data(), b->size());
  if (!out) return {nullptr, Error("ssh: cannot set up " + cipher)};
  return {std::move(out), Error()};
}

}  // namespace

std::pair<std::unique_ptr<KeyExchange>, Error> KeyExchange::begin(const AlgorithmPreferences& prefs, bool first,
                                                                  RandomSource& random) {
  std::unique_ptr<KeyExchange> kex(new KeyExchange);
  // Only the pointer is kept: the source must live until on_server_kexinit has drawn the ephemeral
  // key from it.
  kex->random_ = &random;
  kex->client_ = ssh::client_kexinit(prefs, first);
  // The cookie must be filled before encoding, as the encoded payload is both what we send and
  // what the exchange hash covers.
  if (!random.fill(kex->client_.cookie)) return {nullptr, Error("ssh: random source failed")};
  kex->client_kexinit_ = encode_kexinit(kex->client_);
  return {std::move(kex), Error()};
}

// Moves from KEXINIT to the ECDH reply to NEWKEYS. The flags change once a message has parsed,
// even if a later check on it fails.
bool KeyExchange::expects(std::uint8_t type) const {
  if (!have_server_kexinit_) return type == msg::kKexInit;
  if (!replied_) return type == msg::kKexEcdhReply;
  return type == msg::kNewKeys;
}

std::pair<Bytes, Error> KeyExchange::on_server_kexinit(std::span<const std::uint8_t> payload, bool& ignore_next) {
  auto [server, err] = parse_kexinit(payload);
  if (err) return {{}, err};
  server_ = std::move(server);
  server_kexinit_.assign(payload.begin(), payload.end());
  have_server_kexinit_ = true;

  auto [algorithms, nerr] = negotiate(client_, server_);
  if (nerr) return {{}, nerr};
  algorithms_ = std::move(algorithms);
  // A wrong guess means that the packet already on its way belongs to another method. A right
  // guess is the real next message and must not be dropped.
  ignore_next = server_.first_kex_packet_follows && !guess_matches(client_, server_);

  auto [agreement, aerr] = new_key_agreement(algorithms_.kex, *random_);
  if (aerr) return {{}, aerr};
  agreement_ = std::move(agreement);
  return {encode_ecdh_init(agreement_->public_value()), {}};
}

Error KeyExchange::on_reply(std::span<const std::uint8_t> payload, const std::string& client_identification,
                            const std::string& server_identification, Bytes& session_id, const HostKeyCheck& check) {
  auto [reply, err] = parse_ecdh_reply(payload);
  if (err) return err;
  replied_ = true;

  auto [secret, serr] = agreement_->shared_secret(reply.server_public);
  if (serr) return serr;
  const WipeOnExit wipe_secret(secret);

  auto [key, kerr] = parse_public_key(reply.host_key);
  if (kerr) return kerr.wrap("ssh: server's host key");
  // Without this the server could prove a key of another type than the one negotiated.
  if (!key_fits_algorithm(*key, algorithms_.host_key)) {
    return Error("ssh: server's host key of type " + key->type() + " does not fit " + algorithms_.host_key);
  }

  ExchangeHashInput in{client_identification,
                       server_identification,
                       client_kexinit_,
                       server_kexinit_,
                       reply.host_key,
                       agreement_->public_value(),
                       reply.server_public};
  const EVP_MD* md = agreement_->hash();
  const Bytes hash = exchange_hash(md, in, secret);
  if (hash.empty()) return Error("ssh: cannot compute the exchange hash");
  // Only a key that proved itself reaches the caller's check.
  if (Error verr = key->verify(algorithms_.host_key, hash, reply.signature)) {
    return verr.wrap("ssh: host key signature over the key exchange");
  }
  // A missing callback rejects the key, so forgetting to configure one cannot turn into accepting
  // any server.
  if (Error cerr = check ? check(*key) : Error("ssh: no host key check configured")) return cerr;

  // The first exchange's hash becomes the session id and must be set before the keys are derived.
  // A later exchange finds it filled and mixes the old id with its new hash.
  if (session_id.empty()) session_id = hash;
  // The letters are those of RFC 4253: A, C and E for client to server, B, D and F for server to
  // client, each as IV, key and MAC key.
  auto [out, oerr] = make_cipher(true, algorithms_.cipher_c2s, algorithms_.mac_c2s, md, secret, hash, session_id, "ACE");
  auto [in_cipher, ierr] =
      make_cipher(false, algorithms_.cipher_s2c, algorithms_.mac_s2c, md, secret, hash, session_id, "BDF");
  if (oerr) return oerr;
  if (ierr) return ierr;
  // Stored only after both directions succeeded, so the caller never finds just one of them.
  outgoing_ = std::move(out);
  incoming_ = std::move(in_cipher);
  return {};
}

}  // namespace ostrel::ssh
