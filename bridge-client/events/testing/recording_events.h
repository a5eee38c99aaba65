// Test helper: an observer that writes down every event it sees, one line
// each, in the order they came; a forward's events name its relay address.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge-client/events/agent_events.h"

namespace ostrel::bridge::testing {

// Made by std::make_shared: its forwards keep it alive.
class RecordingEvents : public AgentEvents, public std::enable_shared_from_this<RecordingEvents> {
 public:
  // Public so that a test can compare the whole history at once; lines are only ever appended
  // here.
  std::vector<std::string> seen;

  void connecting(std::string_view server) override { note("connecting " + std::string(server)); }
  void hostKeyRejected(std::string_view server) override { note("host key rejected " + std::string(server)); }
  void connectFailed(std::string_view server, const Error& err) override {
    note("connect failed " + std::string(server) + ": " + err.message());
  }
  // std::to_string prints a double with six decimals, so a pause of 2 is written as "retrying
  // 2.000000".
  void retrying(double seconds) override { note("retrying " + std::to_string(seconds)); }
  void connected(std::string_view server) override { note("connected " + std::string(server)); }
  void disconnected() override { note("disconnected"); }
  void sessionRefused(double pauseSeconds) override { note("session refused " + std::to_string(pauseSeconds)); }
  void sessionStarted() override { note("session started"); }
  void keepaliveFailed() override { note("keepalive failed"); }
  void sessionEnded() override { note("session ended"); }

  // The line is noted before the forward exists, so it precedes whatever that forward reports.
  std::shared_ptr<ForwardEvents> forwardAdded(std::string_view relayAddress) override {
    note("forward added " + std::string(relayAddress));
    // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the object. The address is
    // copied because the view need not outlive this call, while the forward does.
    return std::make_shared<Forward>(shared_from_this(), std::string(relayAddress));
  }

 private:
  // Being nested, it may call the private note() of its log, so agent and forward events end up in
  // one common order.
  class Forward : public ForwardEvents {
   public:
    Forward(std::shared_ptr<RecordingEvents> log, std::string address) : log_(std::move(log)), address_(std::move(address)) {}
    void connectionAccepted() override { log_->note(address_ + " connection accepted"); }
    void connectionRefused(std::string_view reason) override {
      log_->note(address_ + " connection refused: " + std::string(reason));
    }
    void dataSourceUnreachable(const Error& err) override {
      log_->note(address_ + " data source unreachable: " + err.message());
    }
    void connectionOpened(const ForwardedBytes& bytes) override {
      log_->note(address_ + " connection opened " + counts(bytes));
    }
    void connectionClosed(const ForwardedBytes& bytes) override {
      log_->note(address_ + " connection closed " + counts(bytes));
    }
    void removed() override { log_->note("forward removed " + address_); }

   private:
    // Turns the tally into text at once: the live counts go on growing, but the noted line keeps
    // the values of that moment, such as "to=3 from=5".
    static std::string counts(const ForwardedBytes& bytes) {
      return "to=" + std::to_string(bytes.toDataSource) + " from=" + std::to_string(bytes.fromDataSource);
    }
    // An owning pointer, so a forward may still report after the test has dropped its own handle
    // to the recorder.
    std::shared_ptr<RecordingEvents> log_;
    std::string address_;
  };

  void note(std::string line) { seen.push_back(std::move(line)); }
};

}  // namespace ostrel::bridge::testing
