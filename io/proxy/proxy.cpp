#include "io/proxy/proxy.h"

#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "task/once.h"
#include "task/shutdown.h"
#include "task/wait_group.h"

namespace ostrel::proxy {

namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;

struct copyResult {
  std::int64_t written = 0;
  Error err;
};

// What one call of Do shares with its two copy tasks. Held by all three, so
// the tasks never outlive it.
struct proxy {
  explicit proxy(const asio::any_io_executor& executor) : cc(task::NewShutdownChannel(executor)) {}

  bool copy_ended() { return !cc->Chan().is_open(); }

  task::WaitGroup wg;
  // Closed by the first direction to end, just before it closes its
  // destination, which is the other direction's source.
  std::shared_ptr<task::ShutdownChannel> cc;
  task::Once once;
  copyResult first;
  copyResult second;
};

// Adds what the destination took; true when the write failed, which ends the direction.
bool wrote(copyResult& s, std::uint64_t* live, std::size_t taken, const Error& write_err) {
  s.written += static_cast<std::int64_t>(taken);
  if (live) *live += taken;
  if (write_err) s.err = write_err;
  return static_cast<bool>(write_err);
}

// Once the other direction has ended it has closed our source, so a failed
// read now is the echo of that close, not a failure of ours.
void read_ended(proxy& p, copyResult& s, const Error& read_err) {
  if (!read_err.is_eof() && !p.copy_ended()) s.err = read_err;
}

// One direction's end: the first to end closes the channel the other one
// watches, then each closes its destination (the other one's source).
void finish(proxy& p, task::Stream& w) {
  p.once.call([&] { p.cc->Close(); });
  w.close();
  p.wg.done();
}

// Through a buffer of our own, for a source that cannot lend its own. Each
// direction is one task with one frame: an idle connection's two waiting
// directions hold nothing more.
asio::awaitable<void> copy_buffered(std::shared_ptr<proxy> p, std::shared_ptr<task::Stream> w,
                                    std::shared_ptr<task::Stream> r, copyResult& s, std::uint64_t* live) {
  // Taken when the first bytes arrive and not filled in advance, so an idle
  // connection holds no buffer at all.
  std::unique_ptr<std::uint8_t[]> buf;
  for (;;) {
    if (!buf) {
      co_await r->wait_readable();
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
    }
    auto [n, read_err] = co_await r->read_some(std::span(buf.get(), kCopyBufferSize));
    if (n > 0) {
      auto [taken, write_err] = co_await w->write_all(std::span<const std::uint8_t>(buf.get(), n));
      if (wrote(s, live, taken, write_err)) break;
    }
    if (read_err) {
      read_ended(*p, s, read_err);
      break;
    }
  }
  finish(*p, *w);
}

// Straight from the source's own buffers: no copy, and what has backed up
// goes out in one write. The source counts the bytes as read (and a channel
// gives its window back) only once the destination has taken them.
asio::awaitable<void> copy_lent(std::shared_ptr<proxy> p, std::shared_ptr<task::Stream> w,
                                std::shared_ptr<task::Stream> r, copyResult& s, std::uint64_t* live) {
  std::vector<std::span<const std::uint8_t>> pieces;
  for (;;) {
    const Error read_err = co_await r->read_lent(pieces);
    if (read_err) {
      read_ended(*p, s, read_err);
      break;
    }
    auto [taken, write_err] = co_await w->write_all_gathered(pieces);
    r->consume(taken);
    if (wrote(s, live, taken, write_err)) break;
  }
  finish(*p, *w);
}

void start_copy(const asio::any_io_executor& executor, const std::shared_ptr<proxy>& p,
                std::shared_ptr<task::Stream> w, std::shared_ptr<task::Stream> r, copyResult& s,
                std::uint64_t* live) {
  p->wg.add();
  if (r->lends()) {
    asio::co_spawn(executor, copy_lent(p, std::move(w), std::move(r), s, live), asio::detached);
  } else {
    asio::co_spawn(executor, copy_buffered(p, std::move(w), std::move(r), s, live), asio::detached);
  }
}

}  // namespace

asio::awaitable<Result> Do(std::shared_ptr<task::Stream> io1, std::shared_ptr<task::Stream> io2, LiveCounts live) {
  const auto executor = co_await asio::this_coro::executor;
  auto p = std::make_shared<proxy>(executor);

  start_copy(executor, p, io1, io2, p->first, live.written1);
  start_copy(executor, p, io2, io1, p->second, live.written2);

  co_await p->wg.wait();
  if (p->wg.count() > 0) {
    // Our caller gave up waiting: end both directions; the tasks finish on
    // their own and keep the shared state alive until then.
    io1->close();
    io2->close();
  }
  co_return Result{p->first.err, p->first.written, p->second.err, p->second.written};
}

}  // namespace ostrel::proxy
