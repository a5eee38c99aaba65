#include "ssh/connection/core/connection_messages.h"

#include <cstring>

#include "ssh/wire/wire.h"

namespace ostrel::ssh::msg {

Bytes channel_open(std::string_view type, std::uint32_t sender, std::uint32_t window, std::uint32_t max_packet) {
  Writer w;
  w.u8(kChannelOpen).string(type).u32(sender).u32(window).u32(max_packet);
  return w.take();
}

Bytes open_confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                        std::uint32_t max_packet) {
  Writer w;
  w.u8(kChannelOpenConfirmation).u32(recipient).u32(sender).u32(window).u32(max_packet);
  return w.take();
}

Bytes open_failure(std::uint32_t recipient, std::uint32_t reason, std::string_view description) {
  Writer w;
  w.u8(kChannelOpenFailure).u32(recipient).u32(reason).string(description).string("");
  return w.take();
}

Bytes window_adjust(std::uint32_t recipient, std::uint32_t bytes) {
  Writer w;
  w.u8(kChannelWindowAdjust).u32(recipient).u32(bytes);
  return w.take();
}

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
  w.u8(kChannelRequest).u32(recipient).string(type).boolean(want_reply).raw(data);
  return w.take();
}

Bytes global_request(std::string_view type, bool want_reply, std::span<const std::uint8_t> data) {
  Writer w;
  w.u8(kGlobalRequest).string(type).boolean(want_reply).raw(data);
  return w.take();
}

std::string_view open_failure_reason(std::uint32_t code) {
  switch (code) {
    case kAdministrativelyProhibited: return "administratively prohibited";
    case kConnectFailed: return "connect failed";
    case kUnknownChannelType: return "unknown channel type";
    case kResourceShortage: return "resource shortage";
    default: return "unknown reason";
  }
}

}  // namespace ostrel::ssh::msg
