// The request-head parser against well-formed and hostile heads.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/http_request.h"

namespace ostrel::metrics {
namespace {

using State = RequestParser::State;
using namespace std::string_literals;

// One row of the table: a head and the verdict it must get. An Incomplete row is checked for its
// state alone, so its other fields stay empty or zero.
struct Case {
  std::string name;
  std::string bytes;
  State state;
  std::string method;  // Complete
  std::string path;    // Complete
  int status = 0;      // Failed
};

TEST(RequestParser, HeadsOfEveryKind) {
  // The padding alone is kMaxRequestHead bytes, so the head is over the bound whatever the lines
  // around it add.
  const std::string big_header = "X-Pad: " + std::string(kMaxRequestHead, 'a') + "\r\n";
  std::string many_headers;
  // The <= makes kMaxHeaderLines + 1 lines of 8 bytes, one more than a head may have.
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) many_headers += "X-H: 1\r\n";
  // The row with a NUL needs its s suffix: converted from a plain literal, the string would end at
  // the zero byte and the rest of the head would be lost.
  const std::vector<Case> cases = {
      {"scrape", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nAccept-Encoding: gzip\r\n\r\n", State::Complete,
       "GET", "/metrics"},
      {"query is dropped", "HEAD /readyz?x=1 HTTP/1.0\r\n\r\n", State::Complete, "HEAD", "/readyz"},
      {"bare line feeds", "GET /livez HTTP/1.1\n\n", State::Complete, "GET", "/livez"},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::Complete, "GET", "/"},
      {"other method still parses", "DELETE /metrics HTTP/1.1\r\n\r\n", State::Complete, "DELETE", "/metrics"},
      {"body left unread", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", State::Complete, "POST", "/x"},
      {"unfinished head", "GET /metrics HTTP/1.1\r\nHost: a\r\n", State::Incomplete, "", ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", State::Failed, "", "", 505},
      {"not HTTP", "GET /metrics SPDY/3\r\n\r\n", State::Failed, "", "", 400},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", State::Failed, "", "", 400},
      {"no version", "GET /metrics\r\n\r\n", State::Failed, "", "", 400},
      {"control byte in target", std::string("GET /me\x01trics HTTP/1.1\r\n\r\n"), State::Failed, "", "", 400},
      {"high byte in target", "GET /m\xc3\xa9 HTTP/1.1\r\n\r\n", State::Failed, "", "", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::Failed, "", "", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", State::Failed, "", "", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::Failed, "", "", 400},
      {"NUL in header value", "GET / HTTP/1.1\r\nA: b\0c\r\n\r\n"s, State::Failed, "", "", 400},
      {"TLS client hello", "\x16\x03\x01\x02\x05\x01\xfc\x03\x03\n", State::Failed, "", "", 400},
      {"head too large", "GET / HTTP/1.1\r\n" + big_header + "\r\n", State::Failed, "", "", 431},
      {"too many headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", State::Failed, "", "", 431},
      {"endless line", std::string(kMaxRequestHead + 1, 'G'), State::Failed, "", "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte per read as a slow client sends it: same verdict.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      // A parser keeps its progress between feeds, so both passes start with a new one.
      RequestParser parser;
      // Feeding goes on after the verdict is reached, so the verdict has to hold: in the one-byte
      // pass of "body left unread", a, b and c arrive when the state is already Complete. substr
      // shortens a last piece that would run past the end.
      for (std::size_t at = 0; at < c.bytes.size(); at += step) parser.feed(std::string_view(c.bytes).substr(at, step));
      // A wrong state ends the whole test here, later rows included, because the checks below read
      // results that belong to the expected state.
      ASSERT_EQ(parser.state(), c.state);
      if (c.state == State::Complete) {
        EXPECT_EQ(parser.method(), c.method);
        EXPECT_EQ(parser.path(), c.path);
      }
      if (c.state == State::Failed) {
        EXPECT_EQ(parser.failure_status(), c.status);
      }
    }
  }
}

// The inclusive side of the size bound; the "endless line" row above covers one byte more. The
// closing blank line counts towards the size: start takes 23 bytes and end 4, which leaves
// kMaxRequestHead - 27 for the padding.
TEST(RequestParser, HeadExactlyAtTheBoundIsAccepted) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  const std::string head = start + std::string(kMaxRequestHead - start.size() - end.size(), 'a') + end;
  // Guards the arithmetic above: with a shorter head the test would pass without touching the
  // bound.
  ASSERT_EQ(head.size(), kMaxRequestHead);
  RequestParser parser;
  EXPECT_EQ(parser.feed(head), State::Complete);
}

}  // namespace
}  // namespace ostrel::metrics
