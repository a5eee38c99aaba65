// Message numbers of the transport and authentication protocols (RFC 4250
// section 4.1) that this client sends or understands, and the parsers of the
// transport's own messages (RFC 4253 section 11).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ostrel::ssh::msg {

inline constexpr std::uint8_t kDisconnect = 1;
inline constexpr std::uint8_t kIgnore = 2;
inline constexpr std::uint8_t kUnimplemented = 3;
inline constexpr std::uint8_t kDebug = 4;
inline constexpr std::uint8_t kServiceRequest = 5;
inline constexpr std::uint8_t kServiceAccept = 6;
inline constexpr std::uint8_t kKexInit = 20;
inline constexpr std::uint8_t kNewKeys = 21;
inline constexpr std::uint8_t kKexEcdhInit = 30;
inline constexpr std::uint8_t kKexEcdhReply = 31;
inline constexpr std::uint8_t kUserauthRequest = 50;
inline constexpr std::uint8_t kUserauthFailure = 51;
inline constexpr std::uint8_t kUserauthSuccess = 52;
inline constexpr std::uint8_t kUserauthBanner = 53;
inline constexpr std::uint8_t kUserauthPasswdChangereq = 60;
// Numbers from here on belong to the connection protocol.
inline constexpr std::uint8_t kFirstConnection = 80;

// Reason codes of SSH_MSG_DISCONNECT that we send.
inline constexpr std::uint32_t kReasonProtocolError = 2;
inline constexpr std::uint32_t kReasonKeyExchangeFailed = 3;
inline constexpr std::uint32_t kReasonMacError = 5;
inline constexpr std::uint32_t kReasonByApplication = 11;

// Each parser takes the whole payload, its number included, and fails on a
// missing field and on bytes after the last one. Views point into the payload.

struct Disconnect {
  std::uint32_t reason = 0;
  std::string description;
  std::span<const std::uint8_t> language;
};
std::optional<Disconnect> parse_disconnect(std::span<const std::uint8_t> payload);

struct Ignore {
  std::span<const std::uint8_t> data;
};
std::optional<Ignore> parse_ignore(std::span<const std::uint8_t> payload);

struct Debug {
  bool always_display = false;
  std::span<const std::uint8_t> message;
  std::span<const std::uint8_t> language;
};
std::optional<Debug> parse_debug(std::span<const std::uint8_t> payload);

struct Unimplemented {
  std::uint32_t sequence = 0;
};
std::optional<Unimplemented> parse_unimplemented(std::span<const std::uint8_t> payload);

// A message that is its number alone: NEWKEYS, USERAUTH_SUCCESS.
bool is_bare(std::span<const std::uint8_t> payload, std::uint8_t number);

}  // namespace ostrel::ssh::msg
