#include "ssh/transport/transport_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/net_error.h"
#include "ssh/transport/core/messages.h"
#include "task/use_tuple.h"
#include "task/wakeup.h"

namespace ostrel::ssh {

namespace {

using task::use_tuple;

CoreSettings with_deadlines(CoreSettings settings, TransportDeadlines deadlines) {
  settings.deadlines = deadlines;
  return settings;
}

}  // namespace

TransportSession::TransportSession(asio::ip::tcp::socket socket, CoreSettings settings,
                                         std::chrono::seconds rekey_interval, TransportDeadlines deadlines)
    : socket_(std::move(socket)),
      core_(with_deadlines(std::move(settings), deadlines), system_random()),
      rekey_interval_(rekey_interval),
      timer_(socket_.get_executor()) {
  std::error_code ec;
  // write_directly() must never block the event loop.
  socket_.non_blocking(true, ec);
  const int low_water = kNotSentLowWater;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water);
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

void TransportSession::pump() {
  arm_timer();
  if (!core_.has_output()) return;
  if (!pending_.empty() || writing_) {
    output_ready_.notify();
    return;
  }
  // Small messages leave at the end of this round of the event loop, not
  // now: those that the round's other handlers make (answers read on many
  // forwarded connections at once, window adjustments) then share one write,
  // one system call and one segment for the server to wake for, where one
  // write each cost both per message. Bulk data goes at once: waiting for
  // the round's end would cost its writer a wait for room per packet.
  if (core_.output_size() >= kGatherBelow) {
    write_output();
    return;
  }
  if (flush_due_) return;
  flush_due_ = true;
  asio::post(socket_.get_executor(), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->flush_due_ = false;
      self->write_output();
    }
  });
}

void TransportSession::write_output() {
  if (ended_ || !core_.has_output()) return;
  if (pending_.empty() && !writing_) {
    take_output();
    write_directly();
  }
  if (pending_.size() > pending_offset_ || core_.has_output()) output_ready_.notify();
}

void TransportSession::take_output() {
  // Swapped, not copied: pending_ is empty here.
  pending_offset_ = 0;
  core_.move_output_to(pending_);
  enqueued_ += pending_.size();
}

void TransportSession::write_directly() {
  // The socket buffer usually takes the whole output at once: writing it here
  // costs one system call, where a hand-over to the writer task costs a
  // wake-up and a round of the event loop. Whatever is left, and any error,
  // goes to the writer, which waits for room and reports.
  std::error_code ec;
  const std::size_t n =
      socket_.write_some(asio::buffer(pending_.data() + pending_offset_, pending_.size() - pending_offset_), ec);
  if (ec || n == 0) return;
  pending_offset_ += n;
  written_ += n;
  if (pending_offset_ == pending_.size()) {
    pending_.clear();
    pending_offset_ = 0;
  }
  progress_.notify();
}

void TransportSession::end(Error reason) {
  if (ended_) return;
  ended_ = std::move(reason);
  if (!writing_ && pending_.empty() && core_.has_output()) take_output();
  if (!writing_ && pending_.size() > pending_offset_) {
    // One attempt that never waits, so the server may learn why we leave
    // (a DISCONNECT the core queued).
    std::error_code ec;
    socket_.write_some(asio::buffer(pending_.data() + pending_offset_, pending_.size() - pending_offset_), ec);
  }
  pending_.clear();
  pending_offset_ = 0;
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
  output_ready_.notify();
  progress_.notify();
}

void TransportSession::shut_down(Error reason, std::uint32_t code) {
  if (ended_) return;
  core_.shut_down(reason, code);
  end(std::move(reason));
}

void TransportSession::fail(Error cause) { shut_down(std::move(cause), msg::kReasonProtocolError); }

void TransportSession::close() {
  if (ended_) return;
  core_.shut_down(Error("closed by the client"), msg::kReasonByApplication);
  end(Error::EndOfStream());
}

asio::awaitable<void> TransportSession::writer() {
  auto self = shared_from_this();
  Bytes batch;
  while (!ended_) {
    if (pending_.empty()) {
      // What was made while the last batch went out leaves as the next one.
      if (core_.has_output()) {
        take_output();
      } else {
        core_.output_idle();
        (void)co_await task::wait_for(output_ready_);
        continue;
      }
    }
    batch.swap(pending_);
    std::size_t done = pending_offset_;
    pending_offset_ = 0;
    writing_ = true;
    // The output has just moved, or has just begun to wait. A server that
    // stops reading while its TCP window stays open sets off no socket
    // timeout; without this deadline, writers waiting for room would wait forever.
    core_.output_moved(Clock::now());
    arm_timer();
    std::error_code ec;
    while (done < batch.size() && !ec) {
      auto [wec, n] =
          co_await socket_.async_write_some(asio::buffer(batch.data() + done, batch.size() - done), use_tuple);
      ec = wec;
      done += n;
      written_ += n;
      if (n > 0) core_.output_moved(Clock::now());
    }
    writing_ = false;
    batch.clear();
    if (ec) {
      end(Error("write tcp " + net::endpoint_text(local_) + "->" + net::endpoint_text(remote_) + ": " +
                net::describe(ec)));
    }
    progress_.notify();
  }
}

asio::awaitable<Error> TransportSession::handshake(std::optional<TimePoint> deadline) {
  asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
  if (deadline) core_.limit_handshake(*deadline);
  core_.advance(Clock::now());
  if (Error err = core_.start()) {
    end(err);
    co_return err;
  }
  pump();
  while (!core_.authenticated()) {
    if (Error err = co_await read_once()) co_return err;
  }
  co_return Error();
}

void TransportSession::arm_timer() {
  if (ended_) return;
  const std::optional<TimePoint> next = core_.next_deadline();
  if (!next || *next >= timer_due_) return;
  timer_due_ = *next;
  // Moving the timer ends the wait already set with operation_aborted.
  timer_.expires_at(*next);
  timer_.async_wait([weak = weak_from_this(), this](std::error_code ec) {
    if (ec) return;
    const auto self = weak.lock();
    if (!self) return;
    on_timer();
  });
}

void TransportSession::on_timer() {
  // A wake-up that finds nothing due (the deadline moved later since) only
  // sets the timer anew.
  timer_due_ = TimePoint::max();
  if (ended_) return;
  if (Error err = core_.on_timer(Clock::now())) {
    end(std::move(err));
    return;
  }
  pump();
}

asio::awaitable<void> TransportSession::wait_for_drain() {
  core_.drain_wait_began(Clock::now());
  arm_timer();
  while (!ended_ && output_full()) (void)co_await task::wait_for(progress_);
  core_.drain_wait_ended();
}

asio::awaitable<Error> TransportSession::read_once() {
  if (ended_) co_return ended_;
  if (output_full()) co_await wait_for_drain();
  if (ended_) co_return ended_;
  Error err;
  if (core_.input_waiting()) {
    // Packets left from the last read, held back while our output drained.
    core_.advance(Clock::now());
    err = core_.receive({});
  } else {
    acknowledge_unanswered();
    // Read straight into the core, which opens the packets where they land.
    const std::span<std::uint8_t> space = core_.input_space();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ended_) co_return ended_;
    core_.advance(Clock::now());
    if (!ec) {
      last_read_short_ = n < kShortRead;
      enqueued_at_read_ = enqueued_;
    }
    if (ec == asio::error::eof) {
      err = core_.end_of_input();
    } else if (ec) {
      err = Error("read tcp " + net::endpoint_text(local_) + "->" + net::endpoint_text(remote_) + ": " +
                  net::describe(ec));
    } else {
      err = core_.received(n);
    }
  }
  pump();
  progress_.notify();  // held messages may have left with a NEWKEYS
  if (err) end(err);
  co_return err;
}

void TransportSession::acknowledge_unanswered() {
  // A server that delays small packets until its last one is acknowledged
  // (Nagle's algorithm, sshd's default for a connection without a terminal)
  // would hold its next message, such as the open of the next forwarded
  // connection, until our delayed acknowledgement fires, 40 ms later. When a
  // short read got no answer from us, acknowledge it now.
  if (!last_read_short_) return;
  last_read_short_ = false;
  // An answer taken or about to leave carries the acknowledgement.
  if (enqueued_ != enqueued_at_read_ || flush_due_) return;
  const int on = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> TransportSession::read_message() {
  auto self = shared_from_this();
  while (true) {
    if (ended_) co_return std::pair{std::span<const std::uint8_t>(), ended_};
    if (auto message = core_.next_message()) co_return std::pair{*message, Error()};
    (void)co_await read_once();
  }
}

TransportSession::WaitingWriter::WaitingWriter(TransportSession& session)
    : session_(session), place_(session.waiting_writers_.insert(session.waiting_writers_.end(), 0)) {}

TransportSession::WaitingWriter::~WaitingWriter() {
  session_.waiting_writers_.erase(place_);
  session_.progress_.notify();
}

bool TransportSession::has_room() const {
  return !(core_.holding() && core_.held() >= kMaxHeld) && enqueued_ == written_ && unsent() < kGatherBelow;
}

asio::awaitable<Error> TransportSession::write_message(std::span<const std::uint8_t> head,
                                                         std::span<const std::uint8_t> body) {
  auto self = shared_from_this();
  if (!waiting_writers_.empty() || !has_room()) {
    const WaitingWriter in_line(*this);
    while (!ended_ && (!in_line.first() || !has_room())) (void)co_await task::wait_for(progress_);
  }
  if (ended_) co_return ended_;
  // A message may cross the volume that starts a key exchange.
  core_.advance(Clock::now());
  if (Error err = core_.send(head, body)) {
    // A bad message from our own connection layer ends nothing; a failed core does.
    if (core_.failure()) end(core_.failure());
    co_return err;
  }
  pump();
  // Done once the socket has taken it, not while part of it waits for room:
  // the writer's next message is then chosen only when the socket can take
  // it, so a reply queued meanwhile goes before a bulk channel's next packet
  // instead of after it. Small output waiting for the round's end is not
  // waited for, and neither is a message held while keys are exchanged.
  const std::uint64_t made = enqueued_ + core_.output_size();
  while (!ended_ && written_ < made && !(flush_due_ && pending_.empty() && !writing_)) {
    (void)co_await task::wait_for(progress_);
  }
  // Cut off by the end before the socket took it all.
  if (ended_ && written_ < made) co_return ended_;
  co_return Error();
}

void TransportSession::start_timed_rekey() {
  core_.rekey_every(rekey_interval_);
  arm_timer();
}

}  // namespace ostrel::ssh
