/*
 * Decides whether a relay's host key is accepted, by comparing base64 text with a pinned list.
 * sshCertChecker returns a callback that sends a plain key to check_plain_key and a certificate to
 * check_certificate, where the signing authority, not the certificate's own key, must be pinned.
 * An empty Error means accepted; the first failed check supplies the message. The list is passed
 * in by the caller, and ostrelPublicHostKeys parses the one from the build setting.
 */
#include "bridge-client/hostkey.h"

#include <algorithm>
#include <chrono>

#include "bridge-client/pinned_keys.h"
#include "json/base64.h"
#include "log/log.h"
#include "net/host_port.h"
#include "ssh/keys/public_key.h"

namespace ostrel::bridge {
namespace {

constexpr std::string_view kSourceAddressOption = "source-address";

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Exact text comparison: a pinned entry with other padding or a stray space never matches. An
// empty list matches nothing.
bool is_pinned(const std::vector<std::string>& pinned, const std::string& text) {
  return std::find(pinned.begin(), pinned.end(), text) != pinned.end();
}

std::uint64_t system_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Error check_plain_key(const std::vector<std::string>& pinned, const ssh::PublicKey& key) {
  const std::string receivedHostKey = json::base64_encode(key.wire());
  log::entry().with_fields({{"received_hostkey", receivedHostKey}, {"type", key.type()}}).debug("received server host key");
  if (is_pinned(pinned, receivedHostKey)) return Error();
  return Error("invalid host key: " + receivedHostKey);
}

Error check_certificate(const std::vector<std::string>& pinned, std::uint64_t now, const std::string& dialled_address,
                        const ssh::Certificate& cert) {
  if (cert.cert_type != ssh::Certificate::kHostCert) return Error("ssh: certificate is not a host certificate");

  const ssh::PublicKey& authority = *cert.signature_key;
  const std::string authorityText = json::base64_encode(authority.wire());
  log::entry()
      .with_fields({{"host_name", dialled_address}, {"received_hostkey", authorityText}, {"type", authority.type()}})
      .debug("received signed server host key");
  if (!is_pinned(pinned, authorityText)) return Error("ssh: certificate signed by unrecognized authority");

  // A critical option that is not understood must fail the certificate, unlike an extension, which
  // may be ignored.
  for (const auto& option : cert.critical_options) {
    if (option.name != kSourceAddressOption) {
      return Error("ssh: certificate has unsupported critical option " + quoted(option.name));
    }
  }

  // A certificate without principals is not bound to particular hosts, so the name check is
  // skipped. Otherwise the host must equal an entry exactly, without wildcards.
  if (!cert.valid_principals.empty()) {
    const std::string host = hostOfDialledAddress(dialled_address);
    if (std::find(cert.valid_principals.begin(), cert.valid_principals.end(), host) == cert.valid_principals.end()) {
      return Error("ssh: principal " + quoted(host) + " not in the set of valid principals for given certificate: " +
                   quoted(cert.key_id));
    }
  }

  if (now < cert.valid_after) return Error("ssh: cert is not yet valid");
  // The start is inclusive and the end exclusive: valid from 100 to 200 accepts 100 through 199.
  // kForever marks a certificate without an end.
  if (cert.valid_before != ssh::Certificate::kForever && now >= cert.valid_before) {
    return Error("ssh: cert has expired");
  }

  // The fields read above are only vouched for by this signature, so its result has to be the
  // final answer.
  return cert.verify_signature();
}

}  // namespace

const std::vector<std::string>& ostrelPublicHostKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::string_view setting = kPinnedHostKeysSetting;
    while (!setting.empty()) {
      // Without a further ';' find gives npos, which the min turns into the rest of the text.
      // "a;;b" yields "a" and "b", since empty pieces are dropped.
      const std::size_t end = std::min(setting.find(';'), setting.size());
      if (end > 0) out.emplace_back(setting.substr(0, end));
      // Skips the separator too; the clamp matters for the last piece, as remove_prefix past the
      // end is undefined.
      setting.remove_prefix(std::min(end + 1, setting.size()));
    }
    return out;
  }();
  return keys;
}

bool pins_development_key() { return kPinsDevelopmentKey; }

std::string hostOfDialledAddress(std::string_view address) {
  auto [hostPort, err] = net::split_host_port(address);
  return err ? std::string(address) : hostPort.host;
}

ssh::HostKeyCallback sshCertChecker(std::vector<std::string> pinned, std::function<std::uint64_t()> now_unix) {
  if (!now_unix) now_unix = system_now;
  // The clock is kept as a function and asked at each certificate check, so a long-lived callback
  // notices expiry.
  return [pinned = std::move(pinned), now_unix = std::move(now_unix)](
             const std::string& dialled_address, const asio::ip::tcp::endpoint&, const ssh::PublicKey& key) {
    if (const ssh::Certificate* cert = key.certificate()) {
      return check_certificate(pinned, now_unix(), dialled_address, *cert);
    }
    return check_plain_key(pinned, key);
  };
}

}  // namespace ostrel::bridge
