// The key-exchange messages: SSH_MSG_KEXINIT (RFC 4253 section 7.1) with our
// algorithm lists, the parser for the server's and the negotiation between
// them; SSH_MSG_KEX_ECDH_INIT and SSH_MSG_KEX_ECDH_REPLY (RFC 5656 section 4;
// RFC 8731 uses the same form).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::ssh {

// The algorithms a client asks for: part of its settings, and all that the
// protocol core needs of them, so the core does not see the socket-side ones.
// Preferences, most preferred first; an empty list means the defaults.
struct AlgorithmSettings {
  std::vector<std::string> kex_algorithms;
  std::vector<std::string> host_key_algorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// SSH_MSG_KEXINIT (20).

// Pseudo-algorithms that announce strict key exchange (never negotiated).
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

struct KexInit {
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kex;
  std::vector<std::string> host_key;
  std::vector<std::string> cipher_c2s, cipher_s2c;
  std::vector<std::string> mac_c2s, mac_s2c;
  std::vector<std::string> compression_c2s, compression_s2c;
  std::vector<std::string> language_c2s, language_s2c;
  bool first_kex_packet_follows = false;
};

// The message payload, starting with its message number.
Bytes encode_kexinit(const KexInit& init);
std::pair<KexInit, Error> parse_kexinit(std::span<const std::uint8_t> payload);

// Our preference lists: the configured ones, or the defaults.
struct AlgorithmPreferences {
  std::vector<std::string> kex;
  std::vector<std::string> host_key;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};
// Fails for a configured name this client does not implement.
std::pair<AlgorithmPreferences, Error> algorithm_preferences(const AlgorithmSettings& config);

// Our KEXINIT for these preferences; `first` adds the strict-kex marker.
KexInit client_kexinit(const AlgorithmPreferences& prefs, bool first);

struct Algorithms {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s, cipher_s2c;
  std::string mac_c2s, mac_s2c;  // empty for an AEAD cipher
};

// For each list, the first of the client's names that the server also lists.
std::pair<Algorithms, Error> negotiate(const KexInit& client, const KexInit& server);

// With first_kex_packet_follows, the server's guess holds only when both sides
// put the same key exchange and host key algorithm first.
bool guess_matches(const KexInit& client, const KexInit& server);

bool offers(const std::vector<std::string>& names, std::string_view name);

// SSH_MSG_KEX_ECDH_INIT (30) and SSH_MSG_KEX_ECDH_REPLY (31).

// The message payload of ECDH_INIT carrying Q_C.
Bytes encode_ecdh_init(std::span<const std::uint8_t> client_public);

struct EcdhReply {
  Bytes host_key;      // K_S
  Bytes server_public; // Q_S
  Bytes signature;     // the signature blob over the exchange hash
};

std::pair<EcdhReply, Error> parse_ecdh_reply(std::span<const std::uint8_t> payload);

}  // namespace ostrel::ssh
