/*
 * Decodes the transport's short messages, each in one MessageReader chain that checks the number
 * and reads the fields in wire order. The fields land in a local struct as the chain runs, so its
 * contents count only once end() has accepted the whole payload.
 */
#include "ssh/transport/core/messages.h"

#include "ssh/wire/wire.h"

namespace ostrel::ssh::msg {

std::optional<Disconnect> parse_disconnect(std::span<const std::uint8_t> payload) {
  Disconnect m;
  if (!MessageReader(payload).number(kDisconnect).u32(m.reason).string(m.description).string(m.language).end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<Ignore> parse_ignore(std::span<const std::uint8_t> payload) {
  Ignore m;
  if (!MessageReader(payload).number(kIgnore).string(m.data).end()) return std::nullopt;
  return m;
}

std::optional<Debug> parse_debug(std::span<const std::uint8_t> payload) {
  Debug m;
  if (!MessageReader(payload).number(kDebug).boolean(m.always_display).string(m.message).string(m.language).end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<Unimplemented> parse_unimplemented(std::span<const std::uint8_t> payload) {
  Unimplemented m;
  if (!MessageReader(payload).number(kUnimplemented).u32(m.sequence).end()) return std::nullopt;
  return m;
}

// With number 21, the payload {21} passes, while {21, 0} fails on the extra byte.
bool is_bare(std::span<const std::uint8_t> payload, std::uint8_t number) {
  return MessageReader(payload).number(number).end();
}

}  // namespace ostrel::ssh::msg
