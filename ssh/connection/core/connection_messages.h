// Message numbers, limits and builders of the connection protocol (RFC 4254).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostrel::ssh::msg {

inline constexpr std::uint8_t kGlobalRequest = 80;
inline constexpr std::uint8_t kRequestSuccess = 81;
inline constexpr std::uint8_t kRequestFailure = 82;
inline constexpr std::uint8_t kChannelOpen = 90;
inline constexpr std::uint8_t kChannelOpenConfirmation = 91;
inline constexpr std::uint8_t kChannelOpenFailure = 92;
inline constexpr std::uint8_t kChannelWindowAdjust = 93;
inline constexpr std::uint8_t kChannelData = 94;
inline constexpr std::uint8_t kChannelExtendedData = 95;
inline constexpr std::uint8_t kChannelEof = 96;
inline constexpr std::uint8_t kChannelClose = 97;
inline constexpr std::uint8_t kChannelRequest = 98;
inline constexpr std::uint8_t kChannelSuccess = 99;
inline constexpr std::uint8_t kChannelFailure = 100;

// Reason codes of CHANNEL_OPEN_FAILURE.
inline constexpr std::uint32_t kAdministrativelyProhibited = 1;
inline constexpr std::uint32_t kConnectFailed = 2;
inline constexpr std::uint32_t kUnknownChannelType = 3;
inline constexpr std::uint32_t kResourceShortage = 4;

// Offset of the data inside a CHANNEL_DATA message: number, recipient, length.
inline constexpr std::size_t kDataOffset = 9;

Bytes channel_open(std::string_view type, std::uint32_t sender, std::uint32_t window, std::uint32_t max_packet);
Bytes open_confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                        std::uint32_t max_packet);
Bytes open_failure(std::uint32_t recipient, std::uint32_t reason, std::string_view description);
Bytes window_adjust(std::uint32_t recipient, std::uint32_t bytes);
// The start of a CHANNEL_DATA message; the `size` data bytes follow it.
std::array<std::uint8_t, kDataOffset> channel_data_head(std::uint32_t recipient, std::size_t size);
// CHANNEL_EOF, CHANNEL_CLOSE, CHANNEL_SUCCESS, CHANNEL_FAILURE: a number and the recipient.
Bytes channel_only(std::uint8_t number, std::uint32_t recipient);
Bytes channel_request(std::uint32_t recipient, std::string_view type, bool want_reply,
                      std::span<const std::uint8_t> data);
Bytes global_request(std::string_view type, bool want_reply, std::span<const std::uint8_t> data);

// The name of an open failure reason code, for error texts.
std::string_view open_failure_reason(std::uint32_t code);

}  // namespace ostrel::ssh::msg
