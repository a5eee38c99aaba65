// The one wake-up of the code base: a state change that tasks wait for.
// Plain data, so the protocol cores that raise it need no event loop; the
// loop's side waits on it with wait_for (task/wakeup.h). Waiters re-check
// their condition after every wake, so a notify with nobody waiting is
// harmless and nothing needs counting.
#pragma once

#include <algorithm>
#include <vector>

namespace ostrel::task {

class Signal {
 public:
  // What a waiting task leaves on the signal; woken at most once per attach.
  class Waiter {
   public:
    virtual void wake() = 0;

   protected:
    ~Waiter() = default;
  };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // Whoever waits on a signal holds what owns it, so none is left waiting here.
  ~Signal() = default;

  // Wakes every task waiting now; later waiters wait for the next notify.
  void notify() {
    if (waiters_.empty()) return;
    std::vector<Waiter*> woken;
    woken.swap(waiters_);
    for (Waiter* w : woken) w->wake();
  }

  void attach(Waiter& w) { waiters_.push_back(&w); }
  void detach(Waiter& w) { std::erase(waiters_, &w); }
  bool has_waiters() const { return !waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace ostrel::task
