// A connection session as a script of records: what the server sent, and
// what the client's tasks did between its messages. The connection fuzz
// target plays scripts into the connection core; the probe writes them from
// real sessions as its seed corpus.
//
// Every record is one byte naming it, then its fields:
//   'M' u16 length, message   a connection-layer message from the server
//   'S'                       open a session channel
//   'L' u16 port              ask for a forward of 127.0.0.1:port
//   'A' u8 listener           accept the next waiting open
//   'R' u8 channel, u16 n     read up to n bytes
//   'B' u8 channel            borrow the received blocks (lend)
//   'K' u8 channel, u16 n     use the borrowed bytes, give back up to n of them
//   'W' u8 channel, u16 n     take up to n bytes of send window
//   'Q' u8 channel            a channel request with want-reply
//   'C' u8 channel            close the channel
//   'X' u8 listener           withdraw the listener, then drop it
//   'O'                       the writer takes what the core owes
//   'T' u16 ms                time moves on by ms milliseconds; the core is told
// Listeners and channels are numbered in the order they were made; an index
// past the end wraps, so that any bytes make a valid script.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_state.h"

namespace ostrel::ssh::testing {

// What the writer sends next, whole, and the core learns it went out.
Bytes take_message(ConnectionCore& core);
// Everything the core owes, taken as the writer would.
void drain(ConnectionCore& core);

enum class ScriptRecord : std::uint8_t {
  Message = 'M',
  OpenSession = 'S',
  Listen = 'L',
  Accept = 'A',
  Read = 'R',
  Lend = 'B',
  Consume = 'K',
  TakeWindow = 'W',
  Request = 'Q',
  Close = 'C',
  DropListener = 'X',
  Drain = 'O',
  Tick = 'T',
};

class ScriptWriter {
 public:
  static constexpr std::uint8_t kChannelData = 94;
  bool full() const { return out_.size() >= kMaxScript; }
  void record(ScriptRecord r) { out_.push_back(static_cast<std::uint8_t>(r)); }
  void u8(std::size_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::size_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  // A seed needs the shape of a session, not its bulk: channel data is cut
  // to its first kPiece bytes (less data against the same window is as
  // valid), other messages longer than a record holds are left out, and so
  // is everything past kMaxScript.
  static constexpr std::size_t kMaxScript = 16384;
  static constexpr std::size_t kPiece = 256;
  void message(std::span<const std::uint8_t> m) {
    constexpr std::size_t kDataHead = 9;  // number, recipient, length
    if (m.size() > kDataHead + kPiece && m[0] == kChannelData) {
      std::vector<std::uint8_t> cut(m.begin(), m.begin() + 5);  // number and recipient
      for (int shift = 24; shift >= 0; shift -= 8) cut.push_back(static_cast<std::uint8_t>(kPiece >> shift));
      cut.insert(cut.end(), m.begin() + kDataHead, m.begin() + kDataHead + kPiece);
      message(cut);
      return;
    }
    if (m.size() > 0xffff || out_.size() + m.size() > kMaxScript) return;
    record(ScriptRecord::Message);
    u16(m.size());
    out_.insert(out_.end(), m.begin(), m.end());
  }
  const std::vector<std::uint8_t>& bytes() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// Plays a script into a connection core with no event loop. After every
// step it checks the bounds the core promises whatever the server sends:
// the window granted against the budget, the heap held for unread data,
// that an error always ends the connection, and that no wait outlives its
// deadline. Its clock moves only as the script says.
class ScriptPlayer {
 public:
  explicit ScriptPlayer(std::span<const std::uint8_t> script) : in_(script) {}

  // Plays to the end of the script or of the connection; returns the first
  // protocol error.
  Error run();
  // The first bound broken, empty when none was.
  const std::string& violation() const { return violation_; }
  const ConnectionCore& core() const { return core_; }
  // Channels opened or accepted, and the bytes read from them.
  std::size_t channels() const { return channels_.size(); }
  std::size_t bytes_read() const { return bytes_read_; }

 private:
  bool u8(std::uint8_t& v);
  std::size_t u16();
  template <class T>
  std::optional<T> pick(const std::vector<T>& from);
  void step(ScriptRecord r);
  void add(ChannelId channel);
  void check();
  void broken(const char* what);

  std::span<const std::uint8_t> in_;
  Error error_;
  std::string violation_;
  std::size_t bytes_read_ = 0;
  const ChannelState* touched_ = nullptr;  // by the last step, when it touched one
  std::array<std::uint8_t, 65535> read_buffer_;
  // The agent's reply timeout; scripts move the clock in milliseconds.
  static constexpr std::chrono::seconds kReplyTimeout{60};
  ConnectionCore core_{[](const Error&, bool) {}, kReplyTimeout};
  std::vector<ChannelId> channels_;
  std::vector<const ChannelState*> by_id_;  // the newest of channels_ for each local id
  std::vector<ListenerId> listeners_;
  std::vector<std::shared_ptr<ReplyWaiter>> pending_;
  TimePoint now_{};
  // What each channel lent and was not given back. The views are read when
  // given back, whatever happened to the channel meanwhile, so that a block
  // freed under a loan shows under the sanitizer.
  std::map<const ChannelState*, std::vector<std::span<const std::uint8_t>>> loans_;
  std::uint8_t lent_sum_ = 0;
};

}  // namespace ostrel::ssh::testing
