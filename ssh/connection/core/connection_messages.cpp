/*
 * Turns connection protocol messages into bytes and back. The builders write the message number,
 * then the fields in wire order; the parsers take a body whose number is already removed and read
 * it in one chain closed by end(). A failed chain gives nullopt, so a caller sees no half-filled
 * struct. The functions share no state.
 */
#include "ssh/connection/core/connection_messages.h"

#include <cstring>

#include "ssh/wire/wire.h"

namespace ostrel::ssh::msg {

Bytes channel_open(std::string_view type, std::uint32_t sender, std::uint32_t window, std::uint32_t max_packet) {
  Writer w;
  w.u8(kChannelOpen).string(type).u32(sender).u32(window).u32(max_packet);
  return w.take();
}

// recipient is the id the peer chose in its open, sender the one chosen on this side; swapped, the
// peer would match the reply to the wrong channel.
Bytes open_confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                        std::uint32_t max_packet) {
  Writer w;
  w.u8(kChannelOpenConfirmation).u32(recipient).u32(sender).u32(window).u32(max_packet);
  return w.take();
}

Bytes open_failure(std::uint32_t recipient, std::uint32_t reason, std::string_view description) {
  Writer w;
  // The last string fills the language field, which parse_open_failure expects after the
  // description.
  w.u8(kChannelOpenFailure).u32(recipient).u32(reason).string(description).string("");
  return w.take();
}

Bytes window_adjust(std::uint32_t recipient, std::uint32_t bytes) {
  Writer w;
  w.u8(kChannelWindowAdjust).u32(recipient).u32(bytes);
  return w.take();
}

// Ends in the length prefix of the data, so head and data together form the string
// parse_channel_data reads. Recipient 258 with size 5 gives 94, then 0 0 1 2, then 0 0 0 5. The
// size must fit in 32 bits, as the cast drops higher ones.
std::array<std::uint8_t, kDataOffset> channel_data_head(std::uint32_t recipient, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {kChannelData,
          static_cast<std::uint8_t>(recipient >> 24), static_cast<std::uint8_t>(recipient >> 16),
          static_cast<std::uint8_t>(recipient >> 8),  static_cast<std::uint8_t>(recipient),
          static_cast<std::uint8_t>(n >> 24),         static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),          static_cast<std::uint8_t>(n)};
}

Bytes channel_only(std::uint8_t number, std::uint32_t recipient) {
  Writer w;
  w.u8(number).u32(recipient);
  return w.take();
}

Bytes channel_request(std::uint32_t recipient, std::string_view type, bool want_reply,
                      std::span<const std::uint8_t> data) {
  Writer w;
  // data follows without a length of its own, so the caller passes it already encoded as the type
  // demands.
  w.u8(kChannelRequest).u32(recipient).string(type).boolean(want_reply).raw(data);
  return w.take();
}

Bytes global_request(std::string_view type, bool want_reply, std::span<const std::uint8_t> data) {
  Writer w;
  w.u8(kGlobalRequest).string(type).boolean(want_reply).raw(data);
  return w.take();
}

std::optional<GlobalRequest> parse_global_request(std::span<const std::uint8_t> body) {
  GlobalRequest m;
  if (!MessageReader(body).string(m.type).boolean(m.want_reply).rest(m.data).end()) return std::nullopt;
  return m;
}

std::optional<GlobalReply> parse_request_success(std::span<const std::uint8_t> body) {
  GlobalReply m;
  if (!MessageReader(body).rest(m.data).end()) return std::nullopt;
  return m;
}

std::optional<GlobalReply> parse_request_failure(std::span<const std::uint8_t> body) {
  // Even one byte is an error here. The result equals that of a success without data, so the
  // caller tells them apart by message number.
  if (!MessageReader(body).end()) return std::nullopt;
  return GlobalReply{};
}

std::optional<ForwardSuccess> parse_forward_success(std::span<const std::uint8_t> data) {
  // No data is a valid answer that leaves bound_port unset, while nullopt means malformed. Bytes 0
  // 0 31 144 give port 8080; three or five bytes fail.
  if (data.empty()) return ForwardSuccess{};
  std::uint32_t port = 0;
  if (!MessageReader(data).u32(port).end()) return std::nullopt;
  return ForwardSuccess{port};
}

std::optional<ChannelOpen> parse_channel_open(std::span<const std::uint8_t> body) {
  ChannelOpen m;
  if (!MessageReader(body).string(m.type).u32(m.sender).u32(m.window).u32(m.max_packet).rest(m.type_data).end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<ForwardedTcpip> parse_forwarded_tcpip(std::span<const std::uint8_t> type_data) {
  // Both addresses are copied into strings, so this result can outlive type_data.
  ForwardedTcpip m;
  if (!MessageReader(type_data)
           .string(m.connected_address)
           .u32(m.connected_port)
           .string(m.originator_address)
           .u32(m.originator_port)
           .end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<OpenConfirmation> parse_open_confirmation(std::span<const std::uint8_t> body) {
  OpenConfirmation m;
  if (!MessageReader(body).u32(m.recipient).u32(m.sender).u32(m.window).u32(m.max_packet).rest(m.type_data).end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<OpenFailure> parse_open_failure(std::span<const std::uint8_t> body) {
  OpenFailure m;
  // The description is a copy, but language is a view and lasts only as long as the body.
  if (!MessageReader(body).u32(m.recipient).u32(m.reason).string(m.description).string(m.language).end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<WindowAdjust> parse_window_adjust(std::span<const std::uint8_t> body) {
  WindowAdjust m;
  if (!MessageReader(body).u32(m.recipient).u32(m.bytes).end()) return std::nullopt;
  return m;
}

std::optional<ChannelData> parse_channel_data(std::span<const std::uint8_t> body) {
  ChannelData m;
  // data_type keeps its 0, which marks plain data. The length must match the bytes left exactly.
  if (!MessageReader(body).u32(m.recipient).string(m.data).end()) return std::nullopt;
  return m;
}

std::optional<ChannelData> parse_extended_data(std::span<const std::uint8_t> body) {
  ChannelData m;
  if (!MessageReader(body).u32(m.recipient).u32(m.data_type).string(m.data).end()) return std::nullopt;
  return m;
}

std::optional<ChannelRequest> parse_channel_request(std::span<const std::uint8_t> body) {
  ChannelRequest m;
  if (!MessageReader(body).u32(m.recipient).string(m.type).boolean(m.want_reply).rest(m.data).end()) {
    return std::nullopt;
  }
  return m;
}

// The result doesn't show which of the four messages came; the caller knows from the number.
std::optional<ChannelOnly> parse_channel_only(std::span<const std::uint8_t> body) {
  ChannelOnly m;
  if (!MessageReader(body).u32(m.recipient).end()) return std::nullopt;
  return m;
}

std::string_view open_failure_reason(std::uint32_t code) {
  switch (code) {
    case kAdministrativelyProhibited: return "administratively prohibited";
    case kConnectFailed: return "connect failed";
    case kUnknownChannelType: return "unknown channel type";
    case kResourceShortage: return "resource shortage";
    // The peer may send any 32-bit code, so unlisted ones get a text too.
    default: return "unknown reason";
  }
}

}  // namespace ostrel::ssh::msg
