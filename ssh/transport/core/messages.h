// Message numbers of the transport and authentication protocols (RFC 4250
// section 4.1) that this client sends or understands.
#pragma once

#include <cstdint>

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

}  // namespace ostrel::ssh::msg
