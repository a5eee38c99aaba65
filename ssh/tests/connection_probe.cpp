// A test-only client for the connection layer's interop tests: dials a relay
// (any host key accepted), runs one scenario and reports JSON lines on
// standard output. Commands come as lines on standard input.
//
//   connection_probe SERVER session LINES     keepalive without reply, then print LINES session lines
//   connection_probe SERVER listen ADDRESS [--stall-first]
//       listen, echo every forwarded connection (never read the first one
//       with --stall-first); stdin "close" closes the listener twice, EOF ends.
//
// With OSTREL_CONNECTION_CAPTURE=PREFIX the probe also writes, to PREFIX.PID, the session as a
// script of the connection fuzz target (ssh/connection/core/tests/connection_script.h): the
// seeds come from real sessions with real servers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "ssh/dial.h"
#include "ssh/connection/core/tests/connection_script.h"

namespace {

using namespace ostrel;
using asio::awaitable;

// std::endl flushes, so a process reading the output through a pipe gets each event as it happens.
void report(const nlohmann::json& event) {
  std::cout << event.dump() << std::endl;
}

ssh::ClientConfig probe_config() {
  ssh::ClientConfig config;
  config.user = "token";
  config.password = "secret";
  config.identification = "SSH-2.0-ostrel-connection-probe";
  config.host_key_callback = [](const std::string&, const asio::ip::tcp::endpoint&, const ssh::PublicKey&) {
    return Error();
  };
  return config;
}

using ssh::testing::ScriptRecord;

// The session as a fuzz script, when asked for. Channels are numbered in the
// order the probe got them, as the fuzz target numbers them.
std::optional<ssh::testing::ScriptWriter> capture;
// Number of the next channel. It advances with or without a capture, and a channel must take its
// number even if nothing is recorded for it, or later records would name the wrong channel.
std::size_t captured_channels = 0;

// Does nothing without a capture or once the script is full. The operands follow the record kind
// in a fixed order, index before count, and a count above 65535 is stored as 65535.
void record(ScriptRecord r, std::optional<std::size_t> index = {}, std::optional<std::size_t> count = {}) {
  if (!capture || capture->full()) return;
  capture->record(r);
  if (index) capture->u8(*index);
  if (count) capture->u16(std::min<std::size_t>(*count, 0xffff));
}

// Passes everything through to the inner transport and copies incoming messages into the script.
// It uses capture without checking that it is set, so it may only be created while capturing, as
// connect does.
class RecordingTransport final : public ssh::Transport {
 public:
  explicit RecordingTransport(std::unique_ptr<ssh::Transport> inner) : inner_(std::move(inner)) {}
  awaitable<std::pair<std::span<const std::uint8_t>, Error>> read_message() override {
    auto read = co_await inner_->read_message();
    // The message is recorded before it is returned, so in the script it comes ahead of any step
    // the probe takes because of it. Failed reads leave no record.
    if (!read.second && !capture->full()) {
      capture->message(read.first);
      record(ScriptRecord::Drain);  // the writer runs beside the reader
    }
    co_return read;
  }
  awaitable<Error> write_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) override {
    return inner_->write_message(head, body);
  }
  std::size_t unsent_bytes() const override { return inner_->unsent_bytes(); }
  void close() override { inner_->close(); }
  void fail(Error cause) override { inner_->fail(std::move(cause)); }
  const asio::ip::tcp::endpoint& remote_endpoint() const override { return inner_->remote_endpoint(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  std::unique_ptr<ssh::Transport> inner_;
};

awaitable<std::pair<std::shared_ptr<ssh::Client>, Error>> connect(std::string server) {
  auto ex = co_await asio::this_coro::executor;
  ssh::ClientConfig config = probe_config();
  // Without a capture an ordinary dial is enough. Otherwise the transport is wrapped before the
  // client exists, so that the client's very first read is already recorded.
  if (!capture) co_return co_await ssh::dial(ex, server, std::move(config));
  auto [transport, err] = co_await ssh::connect_transport(ex, server, std::move(config));
  if (err) co_return std::pair{nullptr, err};
  co_return std::pair{ssh::new_client(std::make_unique<RecordingTransport>(std::move(transport))), Error()};
}

awaitable<void> run_session(std::shared_ptr<ssh::Client> client, int lines) {
  // Recorded before the await, since the server's answer is recorded by the transport while the
  // open is still pending and must come after this step.
  record(ScriptRecord::OpenSession);
  auto [session, err] = co_await client->open_session();
  if (err) {
    report({{"event", "session_failed"}, {"error", err.message()}});
    co_return;
  }
  // A number is taken only once the open has succeeded; a failed one uses none.
  const std::size_t index = captured_channels++;
  Error sent = co_await session->send_request("keepalive@ostrel.io", false, {});
  report({{"event", "keepalive_sent"}, {"error", sent.message()}});
  std::string pending;
  std::vector<std::uint8_t> buf(4096);
  while (lines > 0) {
    auto [n, rerr] = co_await session->read_some(buf);
    // Recorded before the error check, so the read that ends the session is in the script too.
    record(ScriptRecord::Read, index, n);
    if (rerr) {
      report({{"event", "session_end"}, {"error", rerr.message()}, {"eof", rerr.is_eof()}});
      co_return;
    }
    pending.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // A read may end in the middle of a line, and pending keeps the rest. With two lines wanted,
    // the chunks "a\nb" and "c\n" report "a" and then "bc". Once the count reaches zero, any
    // further text is dropped.
    for (std::size_t nl; lines > 0 && (nl = pending.find('\n')) != std::string::npos; --lines) {
      report({{"event", "line"}, {"text", pending.substr(0, nl)}});
      pending.erase(0, nl + 1);
    }
  }
  record(ScriptRecord::Close, index);
  session->close();
}

// Sends back exactly the bytes of each read and waits for that write before reading again, so one
// buffer is enough. It runs as a separate task per channel, and a peer that stops taking data
// holds up only its own echo.
awaitable<void> echo(std::shared_ptr<ssh::Channel> channel, std::size_t index) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto [n, err] = co_await channel->read_some(buf);
    record(ScriptRecord::Read, index, n);
    if (err) break;
    auto [w, werr] = co_await channel->write_all(std::span(buf).first(n));
    record(ScriptRecord::TakeWindow, index, w);
    if (werr) break;
  }
  record(ScriptRecord::Close, index);
  channel->close();
}

// Runs until accept fails, which includes the end of stream after the listener is closed.
awaitable<void> accept_loop(std::shared_ptr<ssh::Listener> listener, bool stall_first) {
  std::vector<std::shared_ptr<ssh::Channel>> stalled;
  for (int count = 0;; ++count) {
    auto [channel, err] = co_await listener->accept();
    // Index 0 is the listener: a run opens just one.
    if (!err) record(ScriptRecord::Accept, 0);
    if (err) {
      report({{"event", "accept_end"}, {"error", err.message()}, {"eof", err.is_eof()}});
      co_return;
    }
    if (stall_first && count == 0) {
      // The stalled channel uses up number 0 although nothing more is recorded for it, so the
      // first echoed channel is number 1.
      ++captured_channels;
      // The vector's reference keeps the channel alive until this loop ends; without it the
      // channel would be let go at once instead of staying stalled.
      stalled.push_back(std::move(channel));  // held open, never read
      continue;
    }
    const std::size_t index = captured_channels++;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(channel), index), asio::detached);
  }
}

awaitable<void> run_listen(std::shared_ptr<ssh::Client> client, std::string address, bool stall_first) {
  record(ScriptRecord::Listen, {}, std::stoul(address.substr(address.rfind(':') + 1)));
  auto [listener, err] = co_await client->listen("tcp", address);
  if (err) {
    report({{"event", "listen_failed"}, {"error", err.message()}});
    co_return;
  }
  report({{"event", "listening"}, {"address", listener->address()}});
  auto ex = co_await asio::this_coro::executor;
  // Accepting runs beside the input loop below, so a "close" line can be handled while accept is
  // waiting.
  asio::co_spawn(ex, accept_loop(listener, stall_first), asio::detached);

  // The stream descriptor closes what it owns when destroyed; the duplicate keeps descriptor 0
  // itself open.
  asio::posix::stream_descriptor input(ex, ::dup(0));
  asio::streambuf lines;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, lines, '\n',
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    // n counts up to and including the newline, while the buffer may already hold more. For
    // "close\n" n is 6, the line takes 5 characters, and consume(n) leaves what follows for the
    // next round.
    std::string line(asio::buffers_begin(lines.data()), asio::buffers_begin(lines.data()) + static_cast<std::ptrdiff_t>(n) - 1);
    lines.consume(n);
    if (line == "close") {
      record(ScriptRecord::DropListener, 0);
      Error first = co_await listener->close();
      Error second = co_await listener->close();
      report({{"event", "closed"}, {"error", first.message()}, {"second_error", second.message()}});
    }
  }
}

// status refers to a variable in main, which outlives io.run(). Only a failed dial sets it; later
// failures appear as events and the exit status stays 0. As the accept loop is detached, its
// "accept_end" may come after "done".
awaitable<void> run(std::string server, std::string scenario, std::string arg, bool stall_first, int& status) {
  auto [client, err] = co_await connect(server);
  if (err) {
    report({{"event", "dial_failed"}, {"error", err.message()}});
    status = 1;
    co_return;
  }
  if (scenario == "session") {
    co_await run_session(client, std::stoi(arg));
  } else {
    co_await run_listen(client, arg, stall_first);
  }
  client->close();
  report({{"event", "done"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[2], "session") != 0 && std::strcmp(argv[2], "listen") != 0)) {
    std::fprintf(stderr, "usage: %s SERVER session LINES | SERVER listen ADDRESS [--stall-first]\n", argv[0]);
    return 2;
  }
  const bool stall_first = argc > 4 && std::strcmp(argv[4], "--stall-first") == 0;
  const char* capture_file = std::getenv("OSTREL_CONNECTION_CAPTURE");
  // Must happen before run is spawned, because connect looks at capture to decide whether to wrap
  // the transport.
  if (capture_file) capture.emplace();
  asio::io_context io;
  int status = 0;
  asio::co_spawn(io, run(argv[1], argv[2], argv[3], stall_first, status), asio::detached);
  io.run();
  // io.run() returns only when no work is left, detached echo tasks included, so the script is
  // complete by now. The process id in the name keeps probes that share a prefix from overwriting
  // each other.
  if (capture_file) {
    const auto& script = capture->bytes();
    std::ofstream(std::string(capture_file) + "." + std::to_string(::getpid()), std::ios::binary)
        .write(reinterpret_cast<const char*>(script.data()), static_cast<std::streamsize>(script.size()));
  }
  return status;
}
