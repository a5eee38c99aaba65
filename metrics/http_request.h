// The request head of a monitoring scrape: a bounded, incremental HTTP/1.x
// request-line and header parser. It takes bytes as they arrive and never
// holds more than kMaxRequestHead of them; it does no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::metrics {

// A scrape request is a request line and a handful of headers; anything
// larger is not a monitoring system talking to us.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 64;

class RequestParser {
 public:
  enum class State { Incomplete, Complete, Failed };

  // Consumes bytes of the request head; bytes after its end (a body, a
  // pipelined request) are left unread. Once Complete or Failed, further
  // calls change nothing.
  State feed(std::string_view bytes);

  State state() const { return state_; }
  // Complete: the method and the path (the request target without its query).
  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  // Failed: the status to answer with (400, 431 or 505).
  int failure_status() const { return failure_status_; }

 private:
  State fail(int status);
  State take_line(std::string_view line);
  State take_request_line(std::string_view line);

  State state_ = State::Incomplete;
  std::string line_;  // the line being assembled, without its line feed
  std::size_t head_size_ = 0;
  std::size_t header_lines_ = 0;
  bool have_request_line_ = false;
  std::string method_;
  std::string path_;
  int failure_status_ = 0;
};

}  // namespace ostrel::metrics
