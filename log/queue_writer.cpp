// The logger's queue and the thread that writes it out: callers only append
// to the queue, so a reader that stops reading stalls this thread alone.
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "log/record_queue.h"

namespace ostrel::log {

namespace {

// Whole records up to the size a pipe takes in one piece: another process
// writing to the same pipe never lands inside one of ours, as when each
// record was a write of its own.
constexpr std::size_t kWriteChunk = PIPE_BUF;

}  // namespace

Logger::~Logger() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void Logger::start_queue(std::size_t capacity) {
  std::lock_guard lock(mu_);
  queue_ = std::make_unique<RecordQueue>(capacity);
  writer_ = std::thread([this] { write_queued(); });
}

bool Logger::flush(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!queue_) return true;
  return drained_.wait_for(lock, timeout, [this] { return queue_->idle() && queue_->dropped() == 0; });
}

void Logger::format_drop_report(std::string& out) {
  const std::vector<Field> fields{{"dropped", queue_->dropped()}};
  format(out, Level::Warning, "log records dropped while the log output was blocked", fields);
}

void Logger::write_queued() {
  std::string chunk;
  std::unique_lock lock(mu_);
  for (;;) {
    // The output caught up: drops that no later record has reported yet are
    // reported now, not whenever the next record comes.
    if (queue_->idle() && queue_->dropped() > 0) {
      format_drop_report(report_);
      queue_->push_report(report_);
    }
    if (queue_->idle()) drained_.notify_all();
    queued_.wait(lock, [this] { return queue_->has_pending() || closing_; });
    if (!queue_->has_pending()) return;
    queue_->take(chunk, kWriteChunk);
    lock.unlock();

    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Another holder of the output made it non-blocking: wait here, as a
        // blocking write would, instead of losing the chunk.
        pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      // An output that fails (its reader gone) loses the chunk, as it lost a
      // record when each was written by its caller.
      const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : rest.size();
      rest.remove_prefix(done);
      lock.lock();
      queue_->written(done);
      lock.unlock();
    }
    lock.lock();
  }
}

}  // namespace ostrel::log
