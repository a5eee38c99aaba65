// The client side of the transport and authentication protocols without any
// I/O: bytes from the server go in through receive(), bytes for the server come
// out of take_output(), connection-layer messages come out of next_message().
// It runs the identification exchange, every key exchange (ours and the
// server's), strict key exchange, password login, and holds outgoing messages
// while a key exchange runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "ssh/transport/core/kex_exchange.h"
#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/packet_codec.h"
#include "ssh/transport/core/random.h"
#include "ssh/transport/core/transport_deadlines.h"
#include "ssh/transport/core/version_exchange.h"
#include "ssh/wire/clock.h"

namespace ostrel::ssh {

struct CoreSettings {
  std::string identification;
  std::string user;
  std::string password;
  AlgorithmPreferences algorithms;
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  HostKeyCheck check_host_key;
  TransportDeadlines deadlines;
};

class TransportCore {
 public:
  // A key exchange also starts after this many packets in one direction, far
  // ahead of the sequence numbers wrapping.
  static constexpr std::uint64_t kRekeyPackets = std::uint64_t{1} << 31;
  // One receive() call stops taking packets once it has made this much output
  // of its own (UNIMPLEMENTED replies, our side of a key exchange); the rest
  // stays buffered until the next call. A caller that stops calling while its
  // output is backed up thus bounds what a server that never reads can make
  // us hold.
  static constexpr std::size_t kOutputPerReceive = 64 * 1024;
  // The most one receive() call adds to the output: the above plus what one
  // packet may add (our KEXINIT and key exchange message, the framing of the
  // held messages that leave with our NEWKEYS; held_bytes() counts them).
  static constexpr std::size_t kMaxOutputPerReceive = kOutputPerReceive + 16 * 1024;

  TransportCore(CoreSettings settings, RandomSource& random);

  // Queues our identification line and our first KEXINIT.
  Error start();

  // Processes bytes from the server. The first error ends the connection and is
  // returned by every later call; a DISCONNECT for the server is then queued.
  Error receive(std::span<const std::uint8_t> data);
  // The same for bytes read straight into the core: input_space() is where
  // the next read goes (at least kReadSize bytes), received(n) processes the
  // n bytes the read put there. It invalidates the last next_message().
  static constexpr std::size_t kReadSize = 128 * 1024;
  std::span<std::uint8_t> input_space() { return decoder_.space(kReadSize); }
  Error received(std::size_t n);
  // True when the last receive() stopped at kOutputPerReceive with input
  // left: call receive() again (with no new bytes) once the output has drained.
  bool input_waiting() const { return input_waiting_; }

  // The server closed its side; the error tells where we were.
  Error end_of_input();

  // Bytes to send, in order.
  Bytes take_output() { return std::move(output_); }
  // Appends the bytes to send to `out`, keeping both buffers' capacity.
  void move_output_to(Bytes& out);
  bool has_output() const { return !output_.empty(); }
  std::size_t output_size() const { return output_.size(); }

  // The next connection-layer message from the server, where it was
  // received: valid until the next call of next_message(), receive(),
  // input_space() or received().
  std::optional<std::span<const std::uint8_t>> next_message();

  // Sends a connection-layer message, `head` followed by `body`, or holds it
  // while a key exchange runs.
  Error send(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});
  // True while send() holds messages (from our KEXINIT to our NEWKEYS).
  bool holding() const { return kex_ != nullptr && !newkeys_sent_; }
  std::size_t held() const { return held_.size(); }
  // What the held messages will take on the wire, at most.
  std::size_t held_bytes() const { return held_bytes_; }

  // Starts a key exchange unless one runs or the first has not finished.
  Error rekey();
  // Queues a DISCONNECT with `code` (a msg::kReason... number) for the server
  // and ends the connection with `reason`.
  void shut_down(Error reason, std::uint32_t code);

  // Time comes from the driver: advance() before each step stamps what the
  // step starts or ends (a key exchange); once next_deadline() has come,
  // on_timer() runs what is due. A deadline that ran out fails the core with
  // the error that names the wait, the server told why as by shut_down()
  // (the handshake's deadline excepted: it ends the attempt without a word);
  // a rekey whose time has come starts. on_timer() returns the failure.
  void advance(TimePoint now) { now_ = now; }
  std::optional<TimePoint> next_deadline() const;
  Error on_timer(TimePoint now);
  // The login completes by `deadline`.
  void limit_handshake(TimePoint deadline) { deadlines_.limit_handshake(deadline); }
  // From now on a key exchange starts `interval` after the last one ended.
  void rekey_every(std::chrono::milliseconds interval) { deadlines_.rekey_every(interval); }
  // What only the driver sees of its output, each at the driver's `now`:
  // reading stopped until the output drains (and resumed), output began to
  // wait for the socket or bytes of it left, no output waits any more.
  void drain_wait_began(TimePoint now) { deadlines_.drain_wait_began(now); }
  void drain_wait_ended() { deadlines_.drain_wait_ended(); }
  void output_moved(TimePoint now) { deadlines_.output_moved(now); }
  void output_idle() { deadlines_.output_idle(); }

  bool authenticated() const { return phase_ == Phase::Open; }
  bool in_key_exchange() const { return kex_ != nullptr; }
  // Key exchanges finished so far, the first one included.
  std::uint64_t key_exchanges() const { return key_exchanges_; }
  bool strict() const { return strict_; }
  const Error& failure() const { return failure_; }
  const std::string& server_identification() const { return server_identification_; }

 private:
  enum class Phase { Version, FirstKex, ServiceRequested, PasswordSent, Open };

  // Takes the packets of the bytes received so far.
  Error process();
  Error handle(const Packet& packet);
  Error on_kexinit(const Packet& packet);
  Error on_ecdh_reply(const Packet& packet);
  Error on_newkeys(const Packet& packet);
  Error on_auth(const Packet& packet);
  Error begin_key_exchange(bool first);
  Error send_now(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});
  Error send_or_hold(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});
  Error maybe_rekey();
  Error fail(Error err, std::uint32_t reason);

  CoreSettings settings_;
  RandomSource& random_;
  Phase phase_ = Phase::Version;
  VersionReader version_;
  std::string server_identification_;
  PacketEncoder encoder_;
  PacketDecoder decoder_;
  Bytes output_;
  // Connection-layer messages not yet taken, kept in the decoder's buffer;
  // the front one has been handed out when message_out_.
  std::deque<PacketRef> inbox_;
  bool message_out_ = false;
  std::deque<Bytes> held_;
  std::size_t held_bytes_ = 0;
  bool input_waiting_ = false;
  std::unique_ptr<KeyExchange> kex_;
  bool server_in_kex_ = false;  // between the server's KEXINIT and its NEWKEYS
  bool newkeys_sent_ = false;
  bool ignore_next_ = false;
  bool strict_ = false;
  Bytes session_id_;
  std::uint64_t key_exchanges_ = 0;
  Error failure_;
  TimePoint now_{};
  DeadlineSchedule deadlines_;
};

}  // namespace ostrel::ssh
