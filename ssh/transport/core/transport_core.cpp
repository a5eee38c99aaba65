/*
 * Drives an SSH client connection as a state machine from the identification line through the
 * first key exchange and password login to open traffic. Incoming bytes go through process(),
 * which decodes packets one by one and lets handle() pass each to the key exchange or login step
 * or put it in the inbox; whatever must be sent is encoded into output_. While our side of a key
 * exchange runs, ordinary messages wait in held_ and leave under the new keys. Steps return errors
 * upwards, and fail() records the first one, after which the connection stays failed.
 */
#include "ssh/transport/core/transport_core.h"

#include "ssh/transport/core/auth_password.h"
#include "ssh/transport/core/messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

namespace {

constexpr std::string_view kUserauthService = "ssh-userauth";

Error unexpected(std::uint8_t type, std::string_view when) {
  return Error("ssh: unexpected message " + std::to_string(type) + " " + std::string(when));
}

// A DISCONNECT that does not parse still ends the connection, only without the server's text and
// reason.
Error disconnect_error(std::span<const std::uint8_t> payload) {
  const auto disconnect = msg::parse_disconnect(payload);
  if (!disconnect) return Error("ssh: server disconnected");
  const std::uint32_t code = disconnect->reason;
  std::string text = disconnect->description;
  // The text is the server's; keep it printable for the log.
  for (char& c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
    // below 0x20 and turn UTF-8 text into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return Error("ssh: disconnected by server: " + text + " (reason " + std::to_string(code) + ")");
}

}  // namespace

// deadlines_ reads settings_, not the parameter, which has been moved from by then; this relies on
// settings_ being declared first. The random source is held by reference and must outlive the
// core.
TransportCore::TransportCore(CoreSettings settings, RandomSource& random)
    : settings_(std::move(settings)), random_(random), deadlines_(settings_.deadlines) {}

// Our KEXINIT follows the identification line without waiting for the server's. Call advance()
// first, since the key exchange deadline is counted from now_.
Error TransportCore::start() {
  if (Error err = check_identification(settings_.identification)) return fail(err, 0);
  const std::string line = settings_.identification + "\r\n";
  output_.insert(output_.end(), line.begin(), line.end());
  if (Error err = begin_key_exchange(true)) return fail(err, 0);
  return {};
}

// Keeps the first error and returns it for all later ones, so a follow-up failure neither replaces
// the cause nor queues a second DISCONNECT. A reason of 0 means the server is told nothing.
Error TransportCore::fail(Error err, std::uint32_t reason) {
  if (failure_) return failure_;
  failure_ = err;
  // A DISCONNECT only once the server can read packets from us at all.
  if (reason != 0 && phase_ != Phase::Version) {
    Bytes payload = Writer().u8(msg::kDisconnect).u32(reason).string(err.message()).string("").take();
    (void)encoder_.encode(payload, random_, output_);
  }
  return failure_;
}

void TransportCore::move_output_to(Bytes& out) {
  if (out.empty()) {
    // Swapping hands `out`'s spare capacity to the next packets.
    out.swap(output_);
  } else {
    out.insert(out.end(), output_.begin(), output_.end());
  }
  // Needed after the insert, or the same bytes would be sent twice; clear() keeps the capacity.
  output_.clear();
}

void TransportCore::shut_down(Error reason, std::uint32_t code) { fail(std::move(reason), code); }

std::optional<TimePoint> TransportCore::next_deadline() const {
  if (failure_) return std::nullopt;
  return deadlines_.next();
}

Error TransportCore::on_timer(TimePoint now) {
  // Set before anything runs, so a rekey started here counts its own deadline from this moment.
  now_ = now;
  if (failure_) return failure_;
  const DeadlineSchedule::Due due = deadlines_.due(now);
  switch (due) {
    case DeadlineSchedule::Due::Nothing:
      return {};
    case DeadlineSchedule::Due::Rekey:
      return rekey();
    case DeadlineSchedule::Due::Handshake:
      return fail(deadlines_.error(due), 0);
    case DeadlineSchedule::Due::KeyExchange:
    case DeadlineSchedule::Due::Drain:
      break;
  }
  return fail(deadlines_.error(due), msg::kReasonByApplication);
}

// Setting kex_ and clearing newkeys_sent_ makes holding() true, so the KEXINIT itself must go
// through send_now(); send_or_hold() would park it behind the exchange it is meant to start.
Error TransportCore::begin_key_exchange(bool first) {
  auto [kex, err] = KeyExchange::begin(settings_.algorithms, first, random_);
  if (err) return err;
  kex_ = std::move(kex);
  newkeys_sent_ = false;
  deadlines_.key_exchange_began(now_);
  return send_now(kex_->client_kexinit());
}

Error TransportCore::send_now(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  return encoder_.encode(head, body, random_, output_);
}

// A message that is sent at once may push the traffic count over the limit; the new KEXINIT then
// follows it, and the next message is the first to be held.
Error TransportCore::send_or_hold(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  // From our KEXINIT to our NEWKEYS only key exchange messages may leave; only
  // a held message needs a copy of its own.
  if (holding()) {
    Bytes& held = held_.emplace_back(head.begin(), head.end());
    held.insert(held.end(), body.begin(), body.end());
    // Counts the worst case on the wire; on_ecdh_reply() subtracts the same sum per message, so
    // both places must change together.
    held_bytes_ += held.size() + kMaxPacketOverhead;
    return {};
  }
  if (Error err = send_now(head, body)) return err;
  return maybe_rekey();
}

Error TransportCore::send(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  if (failure_) return failure_;
  if (phase_ != Phase::Open) return Error("ssh: not authenticated");
  const std::size_t size = head.size() + body.size();
  // The size test comes first so that body[0] is never read from an empty body. A refused message
  // leaves the connection usable, unlike a failure to encode one.
  if (size == 0 || size > kMaxPayload || (head.empty() ? body[0] : head[0]) < msg::kFirstConnection) {
    return Error("ssh: invalid connection-layer message");
  }
  if (Error err = send_or_hold(head, body)) return fail(err, msg::kReasonProtocolError);
  return {};
}

// Starts an exchange when either direction reaches either limit. It does nothing before the first
// exchange has finished or while one runs, so repeated calls past the limit start only one.
Error TransportCore::maybe_rekey() {
  if (kex_ || key_exchanges_ == 0) return {};
  const TrafficCount& out = encoder_.since_kex();
  const TrafficCount& in = decoder_.since_kex();
  if (out.bytes >= settings_.rekey_bytes || in.bytes >= settings_.rekey_bytes || out.packets >= kRekeyPackets ||
      in.packets >= kRekeyPackets) {
    return begin_key_exchange(false);
  }
  return {};
}

Error TransportCore::rekey() {
  if (failure_) return failure_;
  if (kex_ || key_exchanges_ == 0) return {};
  if (Error err = begin_key_exchange(false)) return fail(err, msg::kReasonKeyExchangeFailed);
  return {};
}

// The span handed out points into the decoder's buffer, so its inbox entry is dropped only on the
// following call. keep_from() marks the oldest byte still needed, or none once the inbox is empty.
std::optional<std::span<const std::uint8_t>> TransportCore::next_message() {
  if (message_out_) {
    // The caller is done with the one handed out last.
    inbox_.pop_front();
    message_out_ = false;
  }
  if (inbox_.empty()) {
    decoder_.keep_from(std::nullopt);
    return std::nullopt;
  }
  decoder_.keep_from(inbox_.front().at);
  message_out_ = true;
  return decoder_.payload(inbox_.front());
}

// No DISCONNECT is queued in any phase. Once login is complete the close is reported as a plain
// end of stream, before that as an error naming the stage.
Error TransportCore::end_of_input() {
  if (failure_) return failure_;
  switch (phase_) {
    case Phase::Version:
      return fail(Error("ssh: connection closed before the server's identification"), 0);
    case Phase::FirstKex:
      return fail(Error("ssh: connection closed during the key exchange"), 0);
    case Phase::ServiceRequested:
    case Phase::PasswordSent:
      return fail(Error("ssh: connection closed during authentication"), 0);
    case Phase::Open:
      break;
  }
  return fail(Error::EndOfStream(), 0);
}

// Empty data is valid: it resumes packets left in the buffer when input_waiting() was true.
Error TransportCore::receive(std::span<const std::uint8_t> data) {
  if (failure_) return failure_;
  decoder_.append(data);
  return process();
}

Error TransportCore::received(std::size_t n) {
  if (failure_) return failure_;
  decoder_.commit(n);
  return process();
}

Error TransportCore::process() {
  if (phase_ == Phase::Version) {
    std::size_t used = 0;
    const auto status = version_.feed(decoder_.unparsed(), used);
    // Consumed bytes are skipped even when the line is incomplete, because the version reader
    // keeps its own state. Bytes after the line stay and are decoded as packets in this same call.
    decoder_.skip(used);
    if (status == VersionReader::Status::Failed) return fail(version_.error(), 0);
    if (status == VersionReader::Status::NeedMore) return {};
    server_identification_ = version_.identification();
    phase_ = Phase::FirstKex;
  }
  const std::size_t output_before = output_.size();
  input_waiting_ = false;
  while (true) {
    // Only output made by this call counts: with 10,000 bytes queued on entry, the loop stops once
    // output_ reaches 75,536. Testing before next() leaves the following packet undecoded for a
    // later call.
    if (output_.size() - output_before >= kOutputPerReceive) {
      input_waiting_ = true;
      break;
    }
    auto [packet, err] = decoder_.next();
    if (err) return fail(err, msg::kReasonMacError);
    if (!packet) break;
    // A server that said goodbye is not answered.
    if (packet->payload[0] == msg::kDisconnect) return fail(disconnect_error(packet->payload), 0);
    if (Error herr = handle(*packet)) return fail(herr, msg::kReasonProtocolError);
  }
  // Received traffic counts towards a rekey too, and this is checked once per call, after the
  // packets.
  if (Error err = maybe_rekey()) return fail(err, msg::kReasonKeyExchangeFailed);
  return {};
}

Error TransportCore::handle(const Packet& packet) {
  const std::uint8_t type = packet.payload[0];
  // Comes before the strict check and the switch, so the wrongly guessed packet is dropped
  // whatever its type.
  if (ignore_next_) {
    // The server guessed our algorithms wrong and sent its first key exchange
    // message early (RFC 4253 section 7).
    ignore_next_ = false;
    return {};
  }
  // Under strict key exchange nothing but the next step may arrive until the
  // first NEWKEYS: this shuts out prefix truncation of the secure channel.
  if (strict_ && key_exchanges_ == 0 && !kex_->expects(type)) {
    return unexpected(type, "during strict key exchange");
  }
  switch (type) {
    case msg::kIgnore:
      return msg::parse_ignore(packet.payload) ? Error() : Error("ssh: malformed IGNORE");
    case msg::kDebug:
      return msg::parse_debug(packet.payload) ? Error() : Error("ssh: malformed DEBUG");
    case msg::kUnimplemented:
      return msg::parse_unimplemented(packet.payload) ? Error() : Error("ssh: malformed UNIMPLEMENTED");
    case msg::kKexInit:
      return on_kexinit(packet);
    case msg::kKexEcdhReply:
      return on_ecdh_reply(packet);
    case msg::kNewKeys:
      return on_newkeys(packet);
    default:
      break;
  }
  if (type == msg::kServiceAccept || (type >= msg::kUserauthRequest && type < msg::kFirstConnection)) {
    return on_auth(packet);
  }
  if (type >= msg::kFirstConnection) {
    if (phase_ != Phase::Open) return unexpected(type, "before authentication");
    // RFC 4253 section 7.1 bars the server from sending these between its
    // KEXINIT and its NEWKEYS, yet some servers do (asyncssh sends the message
    // that crossed its rekey threshold right after its KEXINIT). They are still
    // protected by the old keys and arrive in order, so taking them is safe.
    inbox_.push_back(packet.ref);
    // Later messages lie behind the first in the buffer, so the mark set for the first covers them
    // as well.
    if (inbox_.size() == 1) decoder_.keep_from(packet.ref.at);
    return {};
  }
  // Splits unknown types during the server's exchange: 30 lies above KEXINIT's 20 and is an error,
  // while 7 falls through and is answered.
  if (server_in_kex_ && type >= msg::kKexInit) return unexpected(type, "during key exchange");
  // RFC 4253 section 11.4: an unknown message gets UNIMPLEMENTED, which may be
  // sent even while a key exchange runs.
  return send_now(Writer().u8(msg::kUnimplemented).u32(packet.seq).take());
}

Error TransportCore::on_kexinit(const Packet& packet) {
  if (server_in_kex_) return unexpected(packet.payload[0], "during key exchange");
  // No exchange of ours is running, so the server started this one and our KEXINIT goes out first.
  // If both sides started at once, kex_ exists and the two KEXINITs belong to one exchange.
  if (!kex_) {
    if (Error err = begin_key_exchange(false)) return err;
  }
  server_in_kex_ = true;
  bool ignore_next = false;
  auto [init, err] = kex_->on_server_kexinit(packet.payload, ignore_next);
  // Strict mode is decided by the first exchange alone and then stays for the connection. An
  // IGNORE sent before the KEXINIT was accepted when it came, but it gives the KEXINIT sequence
  // number 1, which is caught here.
  if (key_exchanges_ == 0 && offers(kex_->server_kexinit().kex, kStrictKexServer)) {
    strict_ = true;
    if (packet.seq != 0) return Error("ssh: strict key exchange: KEXINIT was not the server's first message");
  }
  if (err) return err;
  ignore_next_ = ignore_next;
  return send_now(init);
}

Error TransportCore::on_ecdh_reply(const Packet& packet) {
  if (!kex_ || !server_in_kex_ || kex_->replied()) return unexpected(packet.payload[0], "outside key exchange");
  if (Error err = kex_->on_reply(packet.payload, settings_.identification, server_identification_, session_id_,
                                 settings_.check_host_key)) {
    return err;
  }
  // NEWKEYS must still leave under the old keys, so the cipher changes only after it is encoded.
  // The decoder keeps its old cipher until the server's own NEWKEYS arrives.
  const Bytes newkeys{msg::kNewKeys};
  if (Error err = send_now(newkeys)) return err;
  encoder_.set_cipher(kex_->take_outgoing());
  if (strict_) encoder_.reset_sequence();
  encoder_.since_kex() = {};
  // Ends the holding and lets on_newkeys() accept the server's NEWKEYS.
  newkeys_sent_ = true;
  // Held messages leave in the order they were given, now under the new keys.
  while (!held_.empty()) {
    if (Error err = send_now(held_.front())) return err;
    held_bytes_ -= held_.front().size() + kMaxPacketOverhead;
    held_.pop_front();
  }
  return {};
}

Error TransportCore::on_newkeys(const Packet& packet) {
  if (!kex_ || !newkeys_sent_) return unexpected(packet.payload[0], "outside key exchange");
  if (!msg::is_bare(packet.payload, msg::kNewKeys)) return Error("ssh: malformed NEWKEYS");
  // The switch happens before the loop in process() decodes another packet, since the very next
  // one is already under the new keys.
  decoder_.set_cipher(kex_->take_incoming());
  if (strict_) decoder_.reset_sequence();
  decoder_.since_kex() = {};
  kex_.reset();
  server_in_kex_ = false;
  ++key_exchanges_;
  // Stamped with now_, the time last given by the driver; it ends this exchange's deadline and is
  // where the rekey interval starts.
  deadlines_.key_exchange_ended(now_);
  // Only the first exchange leads on to the login; after a later one the phase stays as it was.
  if (phase_ == Phase::FirstKex) {
    phase_ = Phase::ServiceRequested;
    return send_or_hold(encode_service_request(kUserauthService));
  }
  return {};
}

Error TransportCore::on_auth(const Packet& packet) {
  const std::uint8_t type = packet.payload[0];
  if (server_in_kex_) return unexpected(type, "during key exchange");
  if (phase_ == Phase::ServiceRequested && type == msg::kServiceAccept) {
    if (Error err = check_service_accept(packet.payload, kUserauthService)) return err;
    phase_ = Phase::PasswordSent;
    // If sending the service request set off a rekey, the password is held until that exchange's
    // NEWKEYS.
    return send_or_hold(encode_password_request(settings_.user, settings_.password));
  }
  if (phase_ == Phase::PasswordSent) {
    switch (type) {
      case msg::kUserauthBanner:
        return check_banner(packet.payload);
      case msg::kUserauthSuccess:
        if (!msg::is_bare(packet.payload, msg::kUserauthSuccess)) return Error("ssh: malformed authentication success");
        // Opens send() and lets handle() accept connection messages, including those that follow
        // in the same receive() call.
        phase_ = Phase::Open;
        deadlines_.handshake_done();
        return {};
      // The password is the only method tried, so a refusal ends the connection; a banner, by
      // contrast, leaves the phase unchanged and the wait goes on.
      case msg::kUserauthFailure:
        return failure_error(packet.payload);
      case msg::kUserauthPasswdChangereq:
        return password_change_error(packet.payload);
      default:
        break;
    }
  }
  if (phase_ == Phase::Open) {
    // Late authentication messages have no meaning any more (RFC 4252 section 5.1).
    return send_now(Writer().u8(msg::kUnimplemented).u32(packet.seq).take());
  }
  return unexpected(type, "during authentication");
}

}  // namespace ostrel::ssh
