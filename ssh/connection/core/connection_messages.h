// Message numbers, limits, builders and parsers of the connection protocol
// (RFC 4254).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// The messages a server sends us, each parsed from its body (what follows the
// message number) by one function that fails on a missing field and on bytes
// after the last one, unless the last field is the rest: data whose form
// depends on a type named earlier in the message. Views point into the body.

struct GlobalRequest {
  std::span<const std::uint8_t> type;
  bool want_reply = false;
  std::span<const std::uint8_t> data;  // the rest
};
std::optional<GlobalRequest> parse_global_request(std::span<const std::uint8_t> body);

// REQUEST_SUCCESS carries data specific to the request it answers (the rest);
// REQUEST_FAILURE carries nothing.
struct GlobalReply {
  std::span<const std::uint8_t> data;
};
std::optional<GlobalReply> parse_request_success(std::span<const std::uint8_t> body);
std::optional<GlobalReply> parse_request_failure(std::span<const std::uint8_t> body);

// The data of a "tcpip-forward" success: the port the server bound when it
// was asked for port 0, or nothing.
struct ForwardSuccess {
  std::optional<std::uint32_t> bound_port;
};
std::optional<ForwardSuccess> parse_forward_success(std::span<const std::uint8_t> data);

struct ChannelOpen {
  std::span<const std::uint8_t> type;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  std::span<const std::uint8_t> type_data;  // the rest
};
std::optional<ChannelOpen> parse_channel_open(std::span<const std::uint8_t> body);

// The type-specific data of a "forwarded-tcpip" open.
struct ForwardedTcpip {
  std::string connected_address;
  std::uint32_t connected_port = 0;
  std::string originator_address;
  std::uint32_t originator_port = 0;
};
std::optional<ForwardedTcpip> parse_forwarded_tcpip(std::span<const std::uint8_t> type_data);

struct OpenConfirmation {
  std::uint32_t recipient = 0;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  std::span<const std::uint8_t> type_data;  // the rest
};
std::optional<OpenConfirmation> parse_open_confirmation(std::span<const std::uint8_t> body);

struct OpenFailure {
  std::uint32_t recipient = 0;
  std::uint32_t reason = 0;
  std::string description;
  std::span<const std::uint8_t> language;
};
std::optional<OpenFailure> parse_open_failure(std::span<const std::uint8_t> body);

struct WindowAdjust {
  std::uint32_t recipient = 0;
  std::uint32_t bytes = 0;
};
std::optional<WindowAdjust> parse_window_adjust(std::span<const std::uint8_t> body);

// CHANNEL_DATA, and CHANNEL_EXTENDED_DATA with its type code (0 for plain data).
struct ChannelData {
  std::uint32_t recipient = 0;
  std::uint32_t data_type = 0;
  std::span<const std::uint8_t> data;
};
std::optional<ChannelData> parse_channel_data(std::span<const std::uint8_t> body);
std::optional<ChannelData> parse_extended_data(std::span<const std::uint8_t> body);

struct ChannelRequest {
  std::uint32_t recipient = 0;
  std::span<const std::uint8_t> type;
  bool want_reply = false;
  std::span<const std::uint8_t> data;  // the rest
};
std::optional<ChannelRequest> parse_channel_request(std::span<const std::uint8_t> body);

// CHANNEL_EOF, CHANNEL_CLOSE, CHANNEL_SUCCESS, CHANNEL_FAILURE: the recipient alone.
struct ChannelOnly {
  std::uint32_t recipient = 0;
};
std::optional<ChannelOnly> parse_channel_only(std::span<const std::uint8_t> body);

// The name of an open failure reason code, for error texts.
std::string_view open_failure_reason(std::uint32_t code);

}  // namespace ostrel::ssh::msg
