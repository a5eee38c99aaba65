// Everything the connection sends, in one line, one message handed to the
// transport at a time. The core queues what it owes the server (replies,
// window adjustments, closes, refusals) and nobody waits for those; the
// callers' tasks queue their messages (opens, requests, channel data) as a
// Sending and wait until they are handed to the transport. A Sending's
// message bodies stay in the caller's memory, so channel data goes out from
// the caller's own bytes with no copy, and one line keeps every message in
// the order it was queued: a channel's CLOSE can never overtake its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "task/signal.h"

namespace ostrel::ssh {

// One message of a Sending: `head` goes first, then `body`, which the queuing
// task owns and keeps until its Sending is done.
struct OutgoingMessage {
  Bytes head;
  std::span<const std::uint8_t> body;
};

class Outbox;

// A caller's place in the outbox, held in the caller's frame. Its messages
// are queued as it is made and leave together, in order. Made on an idle
// line (nothing queued, nothing being written) it is first and wakes nobody:
// its maker sends it as the writer would (take(), then written() for each
// message) in its own task, which spares the writer's task a wake-up and the
// maker a wait per message, while whatever comes meanwhile queues behind it.
// Otherwise the writer sends it and the maker waits. Once the writer took
// one of them the transport may still read its body, so the caller waits
// for done() from then on; destroyed before that, it leaves the line
// and nothing of it is read. A Sending destroyed while the transport holds
// its body ends the connection (see Outbox's `on_lost`), since the writer
// cannot take back what it handed over.
class Sending {
 public:
  Sending(Outbox& outbox, std::vector<OutgoingMessage> messages);
  ~Sending();
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

  bool done() const { return done_; }
  // Whether the writer took a message of it: it can no longer be withdrawn.
  bool taken() const { return next_ > 0; }
  // Error() once every message went out; else why not.
  const Error& result() const { return result_; }
  // Bodies of the messages that went out.
  std::size_t body_bytes_sent() const { return body_bytes_sent_; }
  task::Signal& finished() { return finished_; }

 private:
  friend class Outbox;
  void finish(Error result);

  Outbox* outbox_;  // null once done, or once the outbox is gone
  std::vector<OutgoingMessage> messages_;
  std::size_t next_ = 0;  // the first message the writer has not taken
  std::size_t body_bytes_sent_ = 0;
  bool queued_ = true;
  bool done_ = false;
  Error result_;
  task::Signal finished_;
};

class Outbox {
 public:
  // `on_lost` is told when a Sending goes while the transport holds its
  // body; it must end the connection so that the transport never reads it.
  explicit Outbox(std::function<void()> on_lost) : on_lost_(std::move(on_lost)) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues a message nobody waits for.
  void post(Bytes message);
  // Messages queued by post() and not yet taken by the writer.
  std::size_t posted() const { return posted_; }
  // Their bytes.
  std::size_t posted_bytes() const { return posted_bytes_; }

  // Nothing queued and nothing being written.
  bool idle() const { return queue_.empty() && !busy_; }
  // The writer's side: whether a message waits for it (none while one is
  // being written); the next one, valid until written(); and the
  // transport's verdict on it. One message at a time.
  bool has_output() const { return !queue_.empty() && !busy_; }
  struct Message {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> body;
  };
  Message take();
  void written(const Error& err);
  // Raised when a message is queued.
  task::Signal& signal() { return signal_; }

  // The end: queued messages are dropped, their Sendings finish with
  // `reason`. One the writer holds finishes when the writer comes back.
  void clear(const Error& reason);

 private:
  friend class Sending;
  struct Entry {
    Bytes message;               // when posted
    Sending* sender = nullptr;  // when queued by a caller
  };
  void withdraw(Sending& sending);
  // The verdict on the message of `sending` that was being written.
  void settle(Sending& sending, const Error& err);

  std::function<void()> on_lost_;
  std::deque<Entry> queue_;
  std::size_t posted_ = 0;
  std::size_t posted_bytes_ = 0;
  Bytes writing_posted_;        // a posted message the writer holds
  Sending* writing_ = nullptr;  // the Sending whose message the writer holds
  std::size_t writing_body_ = 0;
  bool busy_ = false;  // between take() and written()
  Error cleared_;  // why the queue was emptied, for a Sending cut off part-way
  task::Signal signal_;
};

}  // namespace ostrel::ssh
