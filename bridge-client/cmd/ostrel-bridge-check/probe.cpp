/*
 * Runs asynchronous asio work under run_for to give blocking steps with a time limit. dial
 * resolves and connects, read_once then reads from the socket it returned; in both, an outcome
 * still unset after run_for means the time ran out.
 */
#include "probe.h"

#include <cctype>
#include <optional>

#include <asio/connect.hpp>
#include <asio/error.hpp>

#include "bridge-client/cmd/ostrel-bridge-check/address.h"

namespace ostrel::check {

namespace {

using asio::ip::tcp;

std::string describe(const asio::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  std::string text = ec.message();
  if (!text.empty()) {
    // The cast matters: tolower is undefined for a negative char.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace

Dialled dial(asio::io_context& io, const std::string& address, std::chrono::seconds limit) {
  tcp::socket socket(io);
  const Target target = split_address(address);
  if (!target.error.empty()) {
    return {std::move(socket), "dial tcp " + address + ": " + target.error, {}};
  }

  std::optional<std::string> outcome;  // empty text once connected
  tcp::resolver resolver(io);
  tcp::endpoint trying;
  resolver.async_resolve(target.host, target.port, [&](const asio::error_code& ec, tcp::resolver::results_type results) {
    if (ec) {
      outcome = "dial tcp: lookup " + target.host + ": " + describe(ec);
      return;
    }
    // Called before each attempt, so on failure `trying` is the last address tried, the one the
    // error names. Returning true lets the attempt go ahead.
    auto note_endpoint = [&](const asio::error_code&, const tcp::endpoint& next) {
      trying = next;
      return true;
    };
    asio::async_connect(socket, results, note_endpoint, [&](const asio::error_code& connect_ec, const tcp::endpoint& peer) {
      outcome = connect_ec ? "dial tcp " + endpoint_text(trying) + ": connect: " + describe(connect_ec) : "";
      if (!connect_ec) trying = peer;
    });
  });
  // A lookup that hangs cannot be cancelled; the caller exits without waiting for it.
  io.run_for(limit);
  // The pending handlers refer to this function's locals, so `io` must not be run again after a
  // time-out.
  if (!outcome) {
    return {std::move(socket), "dial tcp " + address + ": i/o timeout", {}};
  }
  // Running out of work leaves `io` stopped; without the restart, read_once's run_for would return
  // at once and look like a time-out.
  io.restart();
  return {std::move(socket), *outcome, trying};
}

std::pair<std::size_t, std::string> read_once(asio::io_context& io, tcp::socket& socket, const tcp::endpoint& peer,
                                              std::span<char> buf, std::chrono::seconds limit) {
  // With an error code the call cannot throw on a socket that has already been reset.
  asio::error_code local_ec;
  const std::string endpoints = endpoint_text(socket.local_endpoint(local_ec)) + "->" + endpoint_text(peer);

  std::optional<std::pair<asio::error_code, std::size_t>> outcome;
  socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                         [&](const asio::error_code& ec, std::size_t n) { outcome.emplace(ec, n); });
  io.run_for(limit);
  if (!outcome) {
    return {0, "read tcp " + endpoints + ": i/o timeout"};
  }
  io.restart();
  const auto [ec, n] = *outcome;
  // Bytes count first: data that arrived is a success whatever the error code says.
  if (n > 0) {
    return {n, ""};
  }
  if (ec == asio::error::eof) {
    return {0, "EOF"};
  }
  return {0, "read tcp " + endpoints + ": " + describe(ec)};
}

}  // namespace ostrel::check
