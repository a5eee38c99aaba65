// A once-guard for tasks on one single-threaded executor.
#pragma once

#include <utility>

namespace ostrel::task {

class Once {
 public:
  // True for the first caller only.
  bool first() {
    if (used_) {
      return false;
    }
    used_ = true;
    return true;
  }

  // Runs `f` on the first call only; reports whether it ran.
  template <typename F>
  bool call(F&& f) {
    if (!first()) {
      return false;
    }
    std::forward<F>(f)();
    return true;
  }

 private:
  bool used_ = false;
};

}  // namespace ostrel::task
