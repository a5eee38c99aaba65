// One run of the key exchange, from our KEXINIT to the new packet protection:
// negotiation, the ECDH exchange, the host key proof and the key derivation.
// It takes payloads and gives payloads; the caller frames and orders them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "ssh/cipher/cipher.h"
#include "ssh/keys/public_key.h"
#include "ssh/transport/core/kex_crypto.h"
#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/random.h"

namespace ostrel::ssh {

// Asked after the server has proven possession of the key; an Error rejects it.
using HostKeyCheck = std::function<Error(const PublicKey& key)>;

class KeyExchange {
 public:
  // Makes our KEXINIT; `first` marks the connection's first exchange.
  static std::pair<std::unique_ptr<KeyExchange>, Error> begin(const AlgorithmPreferences& prefs, bool first,
                                                               RandomSource& random);

  const Bytes& client_kexinit() const { return client_kexinit_; }
  bool have_server_kexinit() const { return have_server_kexinit_; }
  const KexInit& server_kexinit() const { return server_; }
  const Algorithms& algorithms() const { return algorithms_; }
  bool replied() const { return replied_; }

  // The one message the server may send next in a strict exchange.
  bool expects(std::uint8_t type) const;

  // Negotiates and gives the KEX_ECDH_INIT payload to send. `ignore_next`
  // tells that the server's guessed packet follows and must be dropped.
  std::pair<Bytes, Error> on_server_kexinit(std::span<const std::uint8_t> payload, bool& ignore_next);

  // Checks the reply: shared secret, host key type, the signature over the
  // exchange hash, then `check`. Sets `session_id` when it is still empty.
  Error on_reply(std::span<const std::uint8_t> payload, const std::string& client_identification,
                 const std::string& server_identification, Bytes& session_id, const HostKeyCheck& check);

  // The new protection of each direction (after on_reply succeeded).
  std::unique_ptr<PacketCipher> take_outgoing() { return std::move(outgoing_); }
  std::unique_ptr<PacketCipher> take_incoming() { return std::move(incoming_); }

 private:
  KeyExchange() = default;

  KexInit client_;
  Bytes client_kexinit_;
  RandomSource* random_ = nullptr;

  bool have_server_kexinit_ = false;
  KexInit server_;
  Bytes server_kexinit_;
  Algorithms algorithms_;
  std::unique_ptr<KeyAgreement> agreement_;

  bool replied_ = false;
  std::unique_ptr<PacketCipher> outgoing_;
  std::unique_ptr<PacketCipher> incoming_;
};

}  // namespace ostrel::ssh
