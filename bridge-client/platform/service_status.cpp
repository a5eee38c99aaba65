/*
 * Turns the agent's connection events into one-line status texts for the service manager. It keeps
 * no state, and leaves control characters and over-long text to notifyServiceStatus.
 */
#include "bridge-client/platform/service_status.h"

#include <string>

#include "bridge-client/platform/service_notify.h"

namespace ostrel::bridge {

// The server name comes last, so a cut at the length limit shortens the name and not the state.
void ServiceStatus::connecting(std::string_view server) { notifyServiceStatus("connecting to " + std::string(server)); }

void ServiceStatus::connected(std::string_view server) { notifyServiceStatus("connected to " + std::string(server)); }

void ServiceStatus::retrying(double seconds) { notifyServiceStatusf("retrying in %0.2fs", seconds); }

void ServiceStatus::sessionRefused(double pauseSeconds) {
  notifyServiceStatusf("unable to open session, retrying in %0.2fs", pauseSeconds);
}

void ServiceStatus::sessionEnded() { notifyServiceStatus("session ended, reconnecting"); }

}  // namespace ostrel::bridge
