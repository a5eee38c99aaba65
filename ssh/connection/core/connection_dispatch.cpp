// The reader's side of the connection: every incoming message is parsed and
// applied here without waiting on anything, so one slow consumer can never
// hold up another channel. A message that breaks the protocol ends the
// connection.
#include <limits>

#include <arpa/inet.h>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/connection_state.h"
#include "ssh/connection/core/listener_address.h"

namespace ostrel::ssh {

namespace {

Error protocol_error(std::string_view what) { return Error("ssh: protocol error: " + std::string(what)); }

// A view into the received message, not a copy: it is good only while that message's bytes are.
std::string_view text(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// An IPv4 or IPv6 address in its numeric form; an IPv6 one may name its zone.
bool is_ip_literal(const std::string& text) {
  // Sixteen bytes hold either result: inet_pton writes 4 for IPv4 and 16 for IPv6. The bytes
  // themselves are discarded; only whether the text parsed matters.
  unsigned char out[16];
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return true;
  // Without a '%', find gives npos and substr keeps the whole text. "fe80::1%eth0" is tested as
  // "fe80::1". An IPv4 address with a zone fails both tests, since what is left of it is no IPv6
  // address.
  const std::string address = text.substr(0, text.find('%'));
  // For "fe80::1%" the address has 7 characters and the text 8, so the zone is empty and the text
  // is refused. Without a '%' the sizes are equal and this does not fire.
  if (address.size() + 1 == text.size()) return false;  // an empty zone
  return inet_pton(AF_INET6, address.c_str(), out) == 1;
}

}  // namespace

// The first byte picks the handler, which gets the rest. A handler returns Error() also when it
// turns the server's request down; any other result means the protocol was broken.
Error ConnectionCore::dispatch(std::span<const std::uint8_t> message) {
  // Must come first: with no bytes, message[0] would read past the end and size() - 1 would wrap.
  if (message.empty()) return protocol_error("empty message");
  const std::span<const std::uint8_t> body(message.data() + 1, message.size() - 1);
  switch (message[0]) {
    case msg::kGlobalRequest: return on_global_request(body);
    case msg::kRequestSuccess: return on_global_reply(body, true);
    case msg::kRequestFailure: return on_global_reply(body, false);
    case msg::kChannelOpen: return on_channel_open(body);
    case msg::kChannelOpenConfirmation: return on_open_confirmation(body);
    case msg::kChannelOpenFailure: return on_open_failure(body);
    case msg::kChannelWindowAdjust: return on_window_adjust(body);
    case msg::kChannelData: return on_data(body, false);
    case msg::kChannelExtendedData: return on_data(body, true);
    case msg::kChannelEof: return on_channel_eof_or_close(body, false);
    case msg::kChannelClose: return on_channel_eof_or_close(body, true);
    case msg::kChannelRequest: return on_channel_request(body);
    case msg::kChannelSuccess: return on_channel_reply(body, true);
    case msg::kChannelFailure: return on_channel_reply(body, false);
    default: return Error();  // numbers this layer does not use carry nothing for us
  }
}

Error ConnectionCore::on_global_request(std::span<const std::uint8_t> body) {
  const auto request = msg::parse_global_request(body);
  if (!request) return protocol_error("bad global request");
  // Global replies carry no number to match them by, only their order, so each request that wants
  // an answer gets exactly one and the others get none.
  if (request->want_reply) post(Bytes{msg::kRequestFailure});
  return Error();
}

// Matches the reply to the oldest waiter, which is why expect_global_reply must queue waiters in
// the order their messages go out. A reply with no waiter ends the connection, as the pairing
// could no longer be relied on.
Error ConnectionCore::on_global_reply(std::span<const std::uint8_t> body, bool ok) {
  const auto reply = ok ? msg::parse_request_success(body) : msg::parse_request_failure(body);
  if (!reply) return protocol_error("bad global request reply");
  if (global_requests_.empty()) return protocol_error("unexpected global request reply");
  auto waiter = std::move(global_requests_.front());
  // The waiter leaves the queue before finish(), so whatever finishing it sets off finds the next
  // request at the front.
  global_requests_.pop_front();
  waiter->finish(ok, Bytes(reply->data.begin(), reply->data.end()), Error());
  return Error();
}

// A malformed open ends the connection; a well-formed one we cannot take is only refused, and the
// other channels go on. An accepted open is parked on its listener without an answer: accept()
// queues the confirmation later.
Error ConnectionCore::on_channel_open(std::span<const std::uint8_t> body) {
  const auto open = msg::parse_channel_open(body);
  if (!open) return protocol_error("bad channel open");
  const auto& [type, sender, window, max_packet, type_data] = *open;
  if (text(type) != "forwarded-tcpip") {
    refuse(sender, msg::kUnknownChannelType, "unknown channel type");
    return Error();
  }
  const auto forwarded = msg::parse_forwarded_tcpip(type_data);
  if (!forwarded) return protocol_error("bad forwarded-tcpip open");
  const auto& [connected, connected_port, originator, originator_port] = *forwarded;
  // The lookup uses the joined host:port text, so the address the server names must give the same
  // key the listener was stored under.
  auto found = listeners_.find(join_host_port(connected, connected_port));
  if (found == listeners_.end() || found->second->closed) {
    refuse(sender, msg::kAdministrativelyProhibited, "no forward for address");
    return Error();
  }
  if (!is_ip_literal(originator) || originator_port == 0 || originator_port > 65535) {
    refuse(sender, msg::kConnectFailed, "invalid originator address");
    return Error();
  }
  if (max_packet == 0) {
    refuse(sender, msg::kConnectFailed, "invalid maximum packet size");
    return Error();
  }
  ListenerState& listener = *found->second;
  const bool queue_full = listener.waiting.size() >= kMaxWaitingOpens;
  // A full listener skips add_channel(), so the refused open takes no slot in the table. With 1023
  // waiting one more fits; with 1024 it is refused. A null channel here therefore means either
  // limit, and queue_full tells which.
  auto channel = queue_full ? nullptr : add_channel();
  if (!channel) {
    const std::string_view why = queue_full ? "too many connections waiting" : "too many channels";
    refuse(sender, msg::kResourceShortage, why);
    // Only a lack of room is reported to the observer; the refusals above are not.
    if (listener.on_refused) listener.on_refused(why);
    return Error();
  }
  // add_channel() makes channels open by default. Until accept() changes this phase, data, window
  // adjustments or requests from the server for the channel are protocol errors.
  channel->phase = ChannelState::Phase::WaitingAccept;
  channel->remote_id = sender;
  channel->send_window = window;
  channel->send_max_packet = max_packet;
  // The move empties `channel`, so its fields must all be set before this line.
  listener.waiting.push_back(std::move(channel));
  listener.wake.notify();
  return Error();
}

Error ConnectionCore::on_open_confirmation(std::span<const std::uint8_t> body) {
  const auto confirmation = msg::parse_open_confirmation(body);
  if (!confirmation) return protocol_error("bad open confirmation");
  // No type-specific data is defined for the channels we open.
  const auto& [recipient, sender, window, max_packet, type_data] = *confirmation;
  ChannelState* channel = lookup(recipient);
  if (!channel || channel->phase != ChannelState::Phase::Opening) {
    return protocol_error("open confirmation for a channel not being opened");
  }
  channel->phase = ChannelState::Phase::Open;
  channel->remote_id = sender;
  channel->send_window = window;
  channel->send_max_packet = max_packet;
  if (max_packet == 0) {
    // Nothing could ever be sent on it: close it and fail the open.
    channel->open_error = Error("ssh: peer opened the channel with a maximum packet size of 0");
    channel->close_sent = true;
  }
  // The close has to name the server's number, known only since this message. The channel is in
  // phase Open by now, so the server's own close is accepted when it comes.
  if (channel->close_sent) post(msg::channel_only(msg::kChannelClose, sender));
  // A session opened while the budget was nearly spent asks for its full window now.
  give_back_window(*channel);
  channel->writable.notify();
  return Error();
}

Error ConnectionCore::on_open_failure(std::span<const std::uint8_t> body) {
  const auto failure = msg::parse_open_failure(body);
  if (!failure) return protocol_error("bad open failure");
  const auto& [recipient, reason, description, language] = *failure;
  ChannelState* channel = lookup(recipient);
  if (!channel || channel->phase != ChannelState::Phase::Opening) {
    return protocol_error("open failure for a channel not being opened");
  }
  channel->open_error = Error("ssh: channel open refused: " + std::string(msg::open_failure_reason(reason)) +
                              (description.empty() ? "" : " (" + description + ")"));
  recount(*channel);
  channel->writable.notify();
  // Last, because `channel` is a plain pointer: once released, the table can no longer be counted
  // on to keep the state alive.
  release(*channel);
  return Error();
}

Error ConnectionCore::on_data(std::span<const std::uint8_t> body, bool extended) {
  const auto parsed = extended ? msg::parse_extended_data(body) : msg::parse_channel_data(body);
  if (!parsed) return protocol_error("bad channel data");
  const std::uint32_t recipient = parsed->recipient;
  const std::span<const std::uint8_t> data = parsed->data;
  ChannelState* channel = lookup(recipient);
  if (!channel || channel->phase != ChannelState::Phase::Open || channel->close_received) {
    return protocol_error("data for a channel that is not open");
  }
  if (channel->eof_received) return protocol_error("data after end of file");
  // Data may use the window up exactly: with 100 left, 100 bytes leave 0 and 101 end the
  // connection. This also keeps the cast and the subtraction below from wrapping.
  if (data.size() > channel->receive_window) return protocol_error("data beyond the window");
  if (channel->close_sent) return Error();  // in flight when we closed: nobody will read it
  channel->receive_window -= static_cast<std::uint32_t>(data.size());
  // A zero result means this data completed no measurement, so it must not reach the filter, where
  // it would count as the least round trip.
  const Clock::duration round_trip = channel->pace.received(data.size(), now_);
  if (round_trip > Clock::duration::zero()) round_trip_.add(round_trip);
  // Extended data spends the same window as ordinary data but is neither stored nor announced to
  // the reader. Without the call to consumed(), no read would ever give that window back and the
  // channel could stall.
  if (extended) {
    // Dropped as it comes: consumed at once.
    consumed(*channel);
    return Error();
  }
  channel->received.append(data, channel->receive_window);
  channel->readable.notify();
  return Error();
}

Error ConnectionCore::on_window_adjust(std::span<const std::uint8_t> body) {
  const auto adjust = msg::parse_window_adjust(body);
  if (!adjust) return protocol_error("bad window adjust");
  const auto& [recipient, bytes] = *adjust;
  ChannelState* channel = lookup(recipient);
  if (!channel || channel->phase != ChannelState::Phase::Open) {
    return protocol_error("window adjust for a channel that is not open");
  }
  channel->send_window += bytes;
  // Tested after the addition, which relies on send_window being wider than 32 bits: 4294967295
  // plus 1 must show as 4294967296, not wrap to 0.
  if (channel->send_window > std::numeric_limits<std::uint32_t>::max()) {
    return protocol_error("window larger than 2^32-1");
  }
  channel->writable.notify();
  return Error();
}

Error ConnectionCore::on_channel_eof_or_close(std::span<const std::uint8_t> body, bool close) {
  const auto parsed = msg::parse_channel_only(body);
  if (!parsed) return protocol_error("bad channel eof or close");
  const std::uint32_t recipient = parsed->recipient;
  ChannelState* channel = lookup(recipient);
  if (!channel || channel->phase != ChannelState::Phase::Open || channel->close_received) {
    return protocol_error("eof or close for a channel that is not open");
  }
  if (!close) {
    // EOF ends only the server's sending: our side may still write, and no close is sent. The
    // reader is woken because it may be waiting for data that will not come.
    channel->eof_received = true;
    recount(*channel);
    channel->readable.notify();
    return Error();
  }
  channel->close_received = true;
  recount(*channel);
  const Error closed("ssh: channel closed");
  // No reply can follow the server's close, so the waiters fail now instead of staying until their
  // deadlines.
  for (auto& waiter : channel->requests) waiter->finish(false, {}, closed);
  channel->requests.clear();
  channel->readable.notify();
  channel->writable.notify();
  // Each side sends one close. If ours went out first, this message answers it and nothing more is
  // sent.
  if (!channel->close_sent) {
    channel->close_sent = true;
    post(msg::channel_only(msg::kChannelClose, channel->remote_id));
  }
  // Data received before the close stays readable.
  release(*channel);
  return Error();
}

Error ConnectionCore::on_channel_request(std::span<const std::uint8_t> body) {
  const auto request = msg::parse_channel_request(body);
  if (!request) return protocol_error("bad channel request");
  const std::uint32_t recipient = request->recipient;
  const bool want_reply = request->want_reply;
  ChannelState* channel = lookup(recipient);
  if (!channel || channel->phase != ChannelState::Phase::Open || channel->close_received) {
    return protocol_error("request for a channel that is not open");
  }
  // Every request is turned down, and those that want no reply are ignored. Once our close is
  // sent, nothing more may follow it on the channel, not even a refusal.
  if (want_reply && !channel->close_sent) post(msg::channel_only(msg::kChannelFailure, channel->remote_id));
  return Error();
}

Error ConnectionCore::on_channel_reply(std::span<const std::uint8_t> body, bool ok) {
  const auto parsed = msg::parse_channel_only(body);
  if (!parsed) return protocol_error("bad channel request reply");
  const std::uint32_t recipient = parsed->recipient;
  ChannelState* channel = lookup(recipient);
  // close_received needs no test here: the server's close empties the queue, so a later reply
  // finds no waiter and is an error. Replies that come after only our own close still reach
  // theirs.
  if (!channel || channel->phase != ChannelState::Phase::Open || channel->requests.empty()) {
    return protocol_error("unexpected channel request reply");
  }
  auto waiter = std::move(channel->requests.front());
  channel->requests.pop_front();
  waiter->finish(ok, {}, Error());
  return Error();
}

}  // namespace ostrel::ssh
