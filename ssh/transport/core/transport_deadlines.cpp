/*
 * Turns the recorded start times into deadlines and tells which has passed. Each deadline is
 * worked out on demand as a start plus its limit, so a wait that is not running has none. next()
 * gives the time to set a timer by, due() weighs the same values against the clock, and error()
 * words the failure. None of these change state, so a deadline stays due until the matching mark
 * is cleared or moved.
 */
#include "ssh/transport/core/transport_deadlines.h"

#include <algorithm>
#include <string>
#include <utility>

namespace ostrel::ssh {

namespace {

// An empty value means no deadline. Comparing the optionals directly would not do, since an empty
// one orders before every time and would win.
std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<TimePoint> after(const std::optional<TimePoint>& start, std::chrono::milliseconds limit) {
  if (!start) return std::nullopt;
  return *start + limit;
}

// "60s" for whole seconds, "3500ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

std::optional<TimePoint> DeadlineSchedule::key_exchange_deadline() const {
  return after(key_exchange_began_, limits_.key_exchange);
}

// With a 60s limit, reading stopped at 10s and output last moved at 40s, this gives 70s, not 100s.
std::optional<TimePoint> DeadlineSchedule::drain_deadline() const {
  // Both waits on the output end with the same failure, so the earlier counts.
  return earliest(after(drain_wait_began_, limits_.drain), after(output_progress_, limits_.drain));
}

// Before the first exchange has ended there is no start to count from, so no rekey falls due.
std::optional<TimePoint> DeadlineSchedule::rekey_time() const {
  // A running exchange resets the clock when it ends.
  if (!rekey_interval_ || key_exchange_began_) return std::nullopt;
  return after(last_key_exchange_, *rekey_interval_);
}

std::optional<TimePoint> DeadlineSchedule::next() const {
  return earliest(earliest(handshake_, key_exchange_deadline()), earliest(drain_deadline(), rekey_time()));
}

DeadlineSchedule::Due DeadlineSchedule::due(TimePoint now) const {
  Due first = Due::Nothing;
  TimePoint first_at = TimePoint::max();
  const std::pair<Due, std::optional<TimePoint>> failures[] = {
      {Due::Handshake, handshake_}, {Due::KeyExchange, key_exchange_deadline()}, {Due::Drain, drain_deadline()}};
  for (const auto& [what, at] : failures) {
    // The strict comparison settles a tie in favour of the entry listed first.
    if (at && *at <= now && *at < first_at) {
      first = what;
      first_at = *at;
    }
  }
  // A failure outranks a rekey even when the rekey time came earlier.
  if (first != Due::Nothing) return first;
  const auto rekey = rekey_time();
  return rekey && *rekey <= now ? Due::Rekey : Due::Nothing;
}

Error DeadlineSchedule::error(Due due) const {
  switch (due) {
    case Due::Handshake:
      return Error("ssh: handshake timed out");
    case Due::KeyExchange:
      return Error("ssh: key exchange did not complete within " + limit_text(limits_.key_exchange));
    case Due::Drain:
      return Error("ssh: output to the server did not drain within " + limit_text(limits_.drain));
    case Due::Nothing:
    case Due::Rekey:
      break;
  }
  return Error();
}

}  // namespace ostrel::ssh
