#include "ssh/connection/core/outbox.h"

#include <algorithm>
#include <utility>

namespace ostrel::ssh {

Sending::Sending(Outbox& outbox, std::vector<OutgoingMessage> messages)
    : outbox_(&outbox), messages_(std::move(messages)) {
  if (messages_.empty()) {
    finish(Error());
    return;
  }
  const bool first = outbox.idle();
  outbox.queue_.push_back({{}, this});
  if (!first) outbox.signal_.notify();
}

Sending::~Sending() {
  Outbox* outbox = std::exchange(outbox_, nullptr);
  if (!outbox) return;
  if (queued_) outbox->withdraw(*this);
  if (outbox->writing_ != this) return;
  // The transport holds a message of ours, its body included, and may read
  // it once it has room: only the end of the connection keeps it from
  // reading memory that is gone with this frame.
  outbox->writing_ = nullptr;
  outbox->on_lost_();
}

void Sending::finish(Error result) {
  outbox_ = nullptr;
  queued_ = false;
  done_ = true;
  result_ = std::move(result);
  finished_.notify();
}

Outbox::~Outbox() {
  // The frames holding Sendings may outlive the outbox at a teardown: they
  // must not reach back into it.
  for (Entry& entry : queue_) {
    if (entry.sender) entry.sender->outbox_ = nullptr;
  }
  if (writing_) writing_->outbox_ = nullptr;
}

void Outbox::post(Bytes message) {
  ++posted_;
  posted_bytes_ += message.size();
  queue_.push_back({std::move(message), nullptr});
  if (!busy_) signal_.notify();
}

Outbox::Message Outbox::take() {
  busy_ = true;
  Entry& entry = queue_.front();
  if (!entry.sender) {
    writing_posted_ = std::move(entry.message);
    --posted_;
    posted_bytes_ -= writing_posted_.size();
    queue_.pop_front();
    return {writing_posted_, {}};
  }
  Sending& sending = *entry.sender;
  const OutgoingMessage& message = sending.messages_[sending.next_++];
  if (sending.next_ == sending.messages_.size()) {
    sending.queued_ = false;
    queue_.pop_front();
  }
  writing_ = &sending;
  writing_body_ = message.body.size();
  return {message.head, message.body};
}

void Outbox::written(const Error& err) {
  busy_ = false;
  writing_posted_ = Bytes();
  Sending* sending = std::exchange(writing_, nullptr);
  if (sending) settle(*sending, err);
  // What queued behind a Sending that its maker sends itself is the
  // writer's once that Sending is out; its own next message stays its maker's.
  if (!queue_.empty() && (!sending || queue_.front().sender != sending)) signal_.notify();
}

void Outbox::settle(Sending& sending, const Error& err) {
  if (err) {
    if (sending.queued_) withdraw(sending);
    sending.finish(err);
    return;
  }
  sending.body_bytes_sent_ += writing_body_;
  if (sending.next_ == sending.messages_.size()) {
    sending.finish(Error());
  } else if (!sending.queued_) {
    // The rest of its messages went with the end of the connection.
    sending.finish(cleared_);
  }
}

void Outbox::clear(const Error& reason) {
  cleared_ = reason;
  const std::deque<Entry> dropped = std::exchange(queue_, {});
  posted_ = 0;
  posted_bytes_ = 0;
  for (const Entry& entry : dropped) {
    if (!entry.sender) continue;
    entry.sender->queued_ = false;
    // One the writer holds learns its fate when the writer comes back.
    if (entry.sender != writing_) entry.sender->finish(reason);
  }
}

void Outbox::withdraw(Sending& sending) {
  std::erase_if(queue_, [&](const Entry& entry) { return entry.sender == &sending; });
  sending.queued_ = false;
}

}  // namespace ostrel::ssh
