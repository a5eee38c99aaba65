// Packet protection for one direction of the binary packet protocol
// (RFC 4253 section 6): encryption plus MAC, or an AEAD mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostrel::ssh {

struct CipherSpec {
  std::string_view name;
  std::size_t key_size;
  std::size_t iv_size;
  std::size_t block_size;  // padding alignment
  bool aead;               // carries its own tag; no MAC is negotiated for it
};

struct MacSpec {
  std::string_view name;
  std::size_t key_size;
  std::size_t tag_size;
  bool etm;  // encrypt-then-MAC: the length is sent in the clear and the MAC covers the ciphertext
};

// nullptr for a name we do not implement.
const CipherSpec* find_cipher(std::string_view name);
const MacSpec* find_mac(std::string_view name);

// One direction's packet protection. A packet here is the whole binary packet:
// uint32 packet_length, byte padding_length, payload, padding, then tag_size()
// bytes of MAC or AEAD tag.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  virtual std::size_t block_size() const = 0;
  virtual std::size_t tag_size() const = 0;
  // True when the four length bytes are not covered by the padding alignment
  // (AEAD modes and encrypt-then-MAC send or protect them apart).
  virtual bool length_excluded_from_alignment() const = 0;

  // `packet` is length, padding length, payload and padding followed by
  // tag_size() bytes of room: encrypts in place and writes the tag there. In
  // place, so a packet can be sealed where it is to be sent from.
  virtual void seal_in_place(std::uint32_t seq, std::span<std::uint8_t> packet) = 0;
  // The same for a packet that ends at the end of `packet`; appends the tag.
  void seal(std::uint32_t seq, Bytes& packet) {
    packet.resize(packet.size() + tag_size());
    seal_in_place(seq, packet);
  }

  // How many leading bytes peek_length needs (4, or one block when the length
  // is encrypted with the first block).
  virtual std::size_t length_prefix_size() const = 0;
  // The packet_length field, from the first length_prefix_size() bytes as
  // received. Called once per packet, before open.
  virtual std::uint32_t peek_length(std::uint32_t seq, std::span<const std::uint8_t> prefix) = 0;
  // `packet` holds 4 + packet_length + tag_size() bytes as received. Checks the
  // tag in constant time (before decrypting, where the mode allows) and
  // decrypts in place: the first 4 + packet_length bytes become length,
  // padding length, payload, padding. In place, so a packet can be opened
  // where it was received.
  virtual Error open_in_place(std::uint32_t seq, std::span<std::uint8_t> packet) = 0;
  // The same, then drops the tag.
  Error open(std::uint32_t seq, Bytes& packet) {
    Error err = open_in_place(seq, packet);
    if (!err) packet.resize(packet.size() - tag_size());
    return err;
  }
};

// The plaintext cipher of the first key exchange.
std::unique_ptr<PacketCipher> new_plaintext_cipher();

// `mac` is ignored for AEAD ciphers. Keys and IVs are exactly the sizes of the
// specs. `encrypt` picks the direction (seal for true, open for false).
std::unique_ptr<PacketCipher> new_packet_cipher(bool encrypt, std::string_view cipher, std::string_view mac,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> iv,
                                                std::span<const std::uint8_t> mac_key);

}  // namespace ostrel::ssh
