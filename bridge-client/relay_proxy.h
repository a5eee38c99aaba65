// The relay link through a company proxy: OSTREL_RELAY_PROXY (an http://,
// socks5:// or socks5h:// URL, optionally with user:password@) and
// OSTREL_RELAY_NO_PROXY (relay hosts, or .domain suffixes, dialled directly).
#pragma once

#include "bridge-client/platform/environment.h"
#include "ssh/transport/client_config.h"

namespace ostrel::bridge {

// The dialer for every connection attempt to a relay, with one record about
// the proxy (its password replaced). Empty when no proxy is set: the relay is
// dialled directly and nothing is logged. A URL that cannot be used makes
// every attempt fail with the reason, so the mistake shows in each
// "connection to server failed" record.
ssh::TcpDialer relayDialerFromEnvironment(const Environment& environment);

}  // namespace ostrel::bridge
