/*
 * Supplies the null observers and the fan-outs that let the agent report to several observers
 * through one pointer. combineAgentEvents picks the form by the number of observers: the shared
 * null one, the single one itself, or a fan-out. In a fan-out an event loops over the observers in
 * the order given, and forwardAdded collects a forward observer from each, so later forward events
 * take the same path. Calls are synchronous: an event returns after the last observer has
 * returned.
 */
#include "bridge-client/events/agent_events.h"

#include <utility>

namespace ostrel::bridge {
namespace {

// Pointers are dereferenced unchecked, so forwardAdded of each combined observer must return a
// non-null one.
class ForwardEventsFanOut : public ForwardEvents {
 public:
  explicit ForwardEventsFanOut(std::vector<std::shared_ptr<ForwardEvents>> forwards) : forwards_(std::move(forwards)) {}

  void connectionAccepted() override {
    for (auto& f : forwards_) f->connectionAccepted();
  }
  void connectionRefused(std::string_view reason) override {
    for (auto& f : forwards_) f->connectionRefused(reason);
  }
  void dataSourceUnreachable(const Error& err) override {
    for (auto& f : forwards_) f->dataSourceUnreachable(err);
  }
  // Everyone gets a reference to the same tally, not a copy, so an observer may read it later or
  // use its address as a key.
  void connectionOpened(const ForwardedBytes& bytes) override {
    for (auto& f : forwards_) f->connectionOpened(bytes);
  }
  void connectionClosed(const ForwardedBytes& bytes) override {
    for (auto& f : forwards_) f->connectionClosed(bytes);
  }
  void removed() override {
    for (auto& f : forwards_) f->removed();
  }

 private:
  std::vector<std::shared_ptr<ForwardEvents>> forwards_;
};

class AgentEventsFanOut : public AgentEvents {
 public:
  explicit AgentEventsFanOut(std::vector<std::shared_ptr<AgentEvents>> observers) : observers_(std::move(observers)) {}

  void connecting(std::string_view server) override {
    for (auto& o : observers_) o->connecting(server);
  }
  void hostKeyRejected(std::string_view server) override {
    for (auto& o : observers_) o->hostKeyRejected(server);
  }
  void connectFailed(std::string_view server, const Error& err) override {
    for (auto& o : observers_) o->connectFailed(server, err);
  }
  void retrying(double seconds) override {
    for (auto& o : observers_) o->retrying(seconds);
  }
  void connected(std::string_view server) override {
    for (auto& o : observers_) o->connected(server);
  }
  void disconnected() override {
    for (auto& o : observers_) o->disconnected();
  }
  void sessionRefused(double pauseSeconds) override {
    for (auto& o : observers_) o->sessionRefused(pauseSeconds);
  }
  void sessionStarted() override {
    for (auto& o : observers_) o->sessionStarted();
  }
  void keepaliveFailed() override {
    for (auto& o : observers_) o->keepaliveFailed();
  }
  void sessionEnded() override {
    for (auto& o : observers_) o->sessionEnded();
  }
  std::shared_ptr<ForwardEvents> forwardAdded(std::string_view relayAddress) override {
    std::vector<std::shared_ptr<ForwardEvents>> forwards;
    forwards.reserve(observers_.size());
    for (auto& o : observers_) forwards.push_back(o->forwardAdded(relayAddress));
    // The result owns the collected observers and has no link back to this object, so it keeps
    // working after the fan-out is gone.
    return std::make_shared<ForwardEventsFanOut>(std::move(forwards));
  }

 private:
  std::vector<std::shared_ptr<AgentEvents>> observers_;
};

}  // namespace

std::shared_ptr<ForwardEvents> AgentEvents::forwardAdded(std::string_view) {
  // Stateless: every forward of every null observer shares one.
  static const auto none = std::make_shared<ForwardEvents>();
  return none;
}

std::shared_ptr<AgentEvents> noAgentEvents() {
  // Built on the first call and shared from then on, so callers can recognise it by comparing
  // pointers.
  static const auto none = std::make_shared<AgentEvents>();
  return none;
}

std::shared_ptr<AgentEvents> combineAgentEvents(std::vector<std::shared_ptr<AgentEvents>> observers) {
  if (observers.empty()) return noAgentEvents();
  // The vector is this function's own copy, so moving out of it leaves the caller's pointers
  // alone.
  if (observers.size() == 1) return std::move(observers.front());
  return std::make_shared<AgentEventsFanOut>(std::move(observers));
}

}  // namespace ostrel::bridge
