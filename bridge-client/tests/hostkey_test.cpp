/*
 * Checks which server host keys the agent accepts. A plain key passes when its base64 text is
 * pinned; a certificate passes when its authority is pinned and its kind, options, principal,
 * validity period and signature hold. Most tests go through check(), which builds a checker with a
 * fixed clock, so that results do not depend on the day of the run. Others cover the default
 * clock, the debug log records and the splitting of a dialled address.
 */
#include "bridge-client/hostkey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "log/log.h"
#include "ssh/keys/public_key.h"
#include "ssh/keys/tests/keys_testing.h"

namespace ostrel::bridge {
namespace {

using ssh::testing::fixture_dir;
using ssh::testing::fixture_text;

const std::filesystem::path kDevKeys = std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/fixtures/keys";

// The text is the base64 form of the key's wire encoding, the same form in which keys are pinned.
// Decoded, it can go straight to parse().
std::string dev_host_key() { return ssh::testing::key_file_text(kDevKeys / "dev_host_key.pub"); }
std::string dev_ca_key() { return ssh::testing::key_file_text(kDevKeys / "dev_ca_key.pub"); }

// A parse failure is recorded here but does not end the test, because a fatal assertion cannot be
// used in a function that returns a value. Callers must therefore check for null before they use
// the key.
std::shared_ptr<const ssh::PublicKey> parse(const Bytes& blob) {
  auto [key, err] = ssh::parse_public_key(blob);
  EXPECT_FALSE(err) << err.message();
  return key;
}

std::shared_ptr<const ssh::PublicKey> fixture_key(std::string_view name) {
  return parse(ssh::testing::fixture_blob(name));
}

// Returns the checker's verdict, where an empty Error means that the key is accepted. The clock is
// frozen at `now`, and the remote endpoint is left at its default value.
Error check(const std::vector<std::string>& pinned, std::uint64_t now, const std::string& dialled,
            const ssh::PublicKey& key) {
  return sshCertChecker(pinned, [now] { return now; })(dialled, asio::ip::tcp::endpoint(), key);
}

// Standard error, where the process logger writes, captured for one check.
class CapturedLog {
 public:
  // Descriptor 2 itself is redirected, so output is caught whichever way the logger writes to
  // standard error. saved_ keeps the real one for restore().
  CapturedLog() : file_(std::tmpfile()), saved_(dup(2)) {
    log::standard().set_level(log::Level::Debug);
    log::standard().set_terminal(false);
    dup2(fileno(file_), 2);
  }
  // Puts standard error back even when text() was never called; closing file_ alone would leave
  // descriptor 2 on the temporary file.
  ~CapturedLog() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture: what is written to standard error afterwards is not part of the text.
  std::string text() {
    restore();
    std::string out;
    // Descriptor 2 was a duplicate of this file's descriptor and shared its offset, which the log
    // writes have moved to the end.
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Runs from both text() and the destructor. The -1 marks the work as done, so the second call
  // neither redirects again nor closes a descriptor twice.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

TEST(HostKey, BuildPinsTheDevelopmentKeys) {
  // Test builds are configured with the development host key and CA key.
  EXPECT_EQ(ostrelPublicHostKeys(), (std::vector<std::string>{dev_host_key(), dev_ca_key()}));
  EXPECT_TRUE(pins_development_key()) << "such a build is marked";
}

TEST(HostKey, PlainKeyMustBePinned) {
  const std::vector<std::string> pinned = {dev_host_key(), dev_ca_key()};
  auto dev = parse(ssh::testing::base64_decode(dev_host_key()));
  ASSERT_NE(dev, nullptr);
  // A plain key has no validity period, so a clock of 0 does not matter.
  EXPECT_FALSE(check(pinned, 0, "relay.example:22", *dev));

  auto other = fixture_key("ecdsa384");
  ASSERT_NE(other, nullptr);
  // The refusal quotes the received key in base64, the same text that would have to be pinned to
  // admit it.
  EXPECT_EQ(check(pinned, 0, "relay.example:22", *other).message(), "invalid host key: " + fixture_text("ecdsa384"));
  // Pinning the CA does not admit a plain key of another type.
  auto ed = fixture_key("ed25519");
  ASSERT_NE(ed, nullptr);
  EXPECT_EQ(check(pinned, 0, "relay.example:22", *ed).message(), "invalid host key: " + fixture_text("ed25519"));
  // With nothing pinned, the dev key itself is refused.
  EXPECT_TRUE(check({}, 0, "relay.example:22", *dev));
}

TEST(HostKey, CertificateChecksInOrder) {
  const std::vector<std::string> pinned = {dev_host_key(), dev_ca_key()};
  auto valid = fixture_key("dev_host_cert");
  ASSERT_NE(valid, nullptr);
  // The times come from the certificate, so the rows stay right if the fixture is generated anew.
  // The period is half open: valid_after itself is accepted, valid_before - 1 is the last good
  // second, and valid_before has expired.
  const std::uint64_t after = valid->certificate()->valid_after;
  const std::uint64_t before = valid->certificate()->valid_before;
  const std::string not_a_host = "ssh: certificate is not a host certificate";
  const std::string unrecognized = "ssh: certificate signed by unrecognized authority";

  struct Case {
    const char* fixture;
    const char* dialled;
    std::uint64_t now;
    std::string error;  // empty: accepted
  };
  // The rows with two or more faults fix the order: the certificate's kind comes before its
  // critical options, those before the principal, and the principal before the time. For example,
  // dev_host_cert dialled as otherhost at `before` is wrong in host and time, and the principal is
  // reported.
  const Case cases[] = {
      {"dev_host_cert", "localhost:22", after, ""},
      {"dev_host_cert", "[::1]:2222", before - 1, ""},
      {"dev_host_cert", "localhost:22", before, "ssh: cert has expired"},
      {"dev_host_cert", "localhost:22", after - 1, "ssh: cert is not yet valid"},
      {"dev_host_cert", "otherhost:22", after,
       "ssh: principal \"otherhost\" not in the set of valid principals for given certificate: \"dev_host_cert\""},
      // The host is compared as dialled, not resolved.
      {"dev_host_cert", "127.0.0.1:22", after,
       "ssh: principal \"127.0.0.1\" not in the set of valid principals for given certificate: \"dev_host_cert\""},
      {"dev_host_cert_any_host", "anything.example:22", ssh::Certificate::kForever - 1, ""},
      {"dev_host_cert_source_address", "localhost:22", after, ""},
      {"dev_host_cert_force_command", "localhost:22", after,
       "ssh: certificate has unsupported critical option \"force-command\""},
      {"dev_user_cert", "localhost:22", after, not_a_host},
      {"other_ca_host_cert", "localhost:22", after, unrecognized},
      // Earlier checks win over later ones.
      {"dev_user_cert", "otherhost:22", before, not_a_host},
      {"dev_host_cert_force_command", "otherhost:22", after,
       "ssh: certificate has unsupported critical option \"force-command\""},
      {"dev_host_cert", "otherhost:22", before,
       "ssh: principal \"otherhost\" not in the set of valid principals for given certificate: \"dev_host_cert\""},
  };
  for (const auto& c : cases) {
    auto key = fixture_key(c.fixture);
    ASSERT_NE(key, nullptr) << c.fixture;
    // An accepted key gives an empty message, so this one comparison serves both outcomes.
    EXPECT_EQ(check(pinned, c.now, c.dialled, *key).message(), c.error) << c.fixture << " " << c.dialled;
  }
  // The certificate's own key being pinned does not make its authority pinned.
  EXPECT_EQ(check({dev_host_key()}, after, "localhost:22", *valid).message(), unrecognized);
}

TEST(HostKey, CertificateSignatureMustVerify) {
  Bytes blob = ssh::testing::fixture_blob("dev_host_cert");
  // The signature is the last field of a certificate, so a flipped bit this close to the end
  // leaves the rest readable. The blob still parses, and the damage shows only when the signature
  // is verified.
  blob[blob.size() - 10] ^= 1;  // inside the CA's signature
  auto forged = parse(blob);
  ASSERT_NE(forged, nullptr);
  // Authority, host and time are all chosen to pass, which leaves the signature as the reason for
  // the refusal.
  const Error err = check({dev_ca_key()}, forged->certificate()->valid_after, "localhost:22", *forged);
  EXPECT_TRUE(err.message().starts_with("ssh: certificate signature does not verify")) << err.message();

  // A pinned RSA authority that signed with SHA-1 is refused.
  auto sha1 = fixture_key("ecdsa521_host_cert_sha1");
  ASSERT_NE(sha1, nullptr);
  const Error sha1_err = check({fixture_text("ca_rsa")}, 0, "localhost:22", *sha1);
  EXPECT_NE(sha1_err.message().find("SHA-1"), std::string::npos) << sha1_err.message();
}

// The certificates are made during the test, because a period relative to the real time cannot
// come from a stored fixture.
TEST(HostKey, ClockDefaultsToSystemTime) {
  const ssh::testing::TestKey ca("ecdsa-sha2-nistp384");
  const ssh::testing::TestKey host("ecdsa-sha2-nistp384");
  const std::vector<std::string> pinned = {ssh::testing::base64_encode(ca.wire())};
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ssh::testing::CertFields fields;
  // The margins of 60 seconds before and 3600 after keep the first certificate valid while the
  // test runs. The second one's period ended a second before `now`.
  fields.valid_after = now - 60;
  fields.valid_before = now + 3600;
  auto current = parse(ssh::testing::build_certificate(host, fields, ca, "ecdsa-sha2-nistp384"));
  fields.valid_before = now - 1;
  auto expired = parse(ssh::testing::build_certificate(host, fields, ca, "ecdsa-sha2-nistp384"));
  ASSERT_NE(current, nullptr);
  ASSERT_NE(expired, nullptr);
  // No clock is passed, which is the case under test.
  const auto checker = sshCertChecker(pinned);
  EXPECT_FALSE(checker("localhost:22", asio::ip::tcp::endpoint(), *current));
  EXPECT_EQ(checker("localhost:22", asio::ip::tcp::endpoint(), *expired).message(), "ssh: cert has expired");
}

TEST(HostKey, LogsTheReceivedKeysAtDebugLevel) {
  auto plain = fixture_key("ecdsa384");
  auto cert = fixture_key("dev_host_cert");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(cert, nullptr);
  std::string text;
  {
    CapturedLog log;
    // With nothing pinned both keys are refused. The verdicts are dropped, since the records must
    // appear whatever the outcome.
    check({}, 0, "[::1]:22", *plain);
    check({}, 0, "[::1]:22", *cert);
    text = log.text();
  }
  const std::string plain_line = "level=debug msg=\"received server host key\" received_hostkey=\"" +
                                 fixture_text("ecdsa384") + "\" type=ecdsa-sha2-nistp384\n";
  // For a certificate the record shows the key of the authority that signed it, not the host's own
  // key, and the address as dialled with its brackets and port.
  const std::string cert_line = "level=debug msg=\"received signed server host key\" host_name=\"[::1]:22\" "
                                "received_hostkey=\"" + dev_ca_key() + "\" type=ecdsa-sha2-nistp384\n";
  EXPECT_NE(text.find(plain_line), std::string::npos) << text;
  EXPECT_NE(text.find(cert_line), std::string::npos) << text;
}

TEST(HostKey, HostOfDialledAddress) {
  // Brackets and port are removed, and an IPv6 zone such as %eth0 stays. An address without a port
  // comes back whole, including a bare "::1", whose colons must not be taken for a port separator.
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:22", "::1"}, {"host:22", "host"}, {"10.0.0.1:2222", "10.0.0.1"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"}, {"host", "host"}, {"::1", "::1"},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(hostOfDialledAddress(address), host) << address;
}

}  // namespace
}  // namespace ostrel::bridge
