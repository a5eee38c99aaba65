/*
 * Pins down how the client's algorithm lists are matched against a server's and how the KEXINIT
 * message carrying them is encoded and parsed. Most tests build the server's lists by hand, set
 * them against the client's defaults, and compare the chosen names or the exact error text. The
 * rest cover the check of a guessed first packet, a round trip through the encoder and parser, and
 * settings that replace the default lists.
 */
#include <gtest/gtest.h>

#include "ssh/transport/core/kex_messages.h"

namespace ostrel::ssh {
namespace {

// One cipher list and one MAC list serve both directions; a test that needs them to differ
// overwrites the fields afterwards. Compression includes "none", so it does not get in the way of
// tests about other lists.
KexInit server_offering(std::vector<std::string> kex, std::vector<std::string> host_key,
                        std::vector<std::string> ciphers, std::vector<std::string> macs) {
  KexInit s;
  s.kex = std::move(kex);
  s.host_key = std::move(host_key);
  s.cipher_c2s = s.cipher_s2c = std::move(ciphers);
  s.mac_c2s = s.mac_s2c = std::move(macs);
  s.compression_c2s = s.compression_s2c = {"zlib@openssh.com", "none"};
  return s;
}

KexInit ours() { return client_kexinit(algorithm_preferences(AlgorithmSettings{}).first, true); }

TEST(KexNegotiation, ClientsPreferenceWinsAndAeadNeedsNoMac) {
  // The server's own first choices, ecdh-sha2-nistp521 and ssh-ed25519, lose to names that stand
  // earlier in our lists. We do not support hmac-md5, yet negotiation succeeds because the GCM
  // cipher authenticates packets itself and the MAC name stays empty.
  auto [a, err] = negotiate(ours(), server_offering({"ecdh-sha2-nistp521", "curve25519-sha256"},
                                                    {"ssh-ed25519", "ecdsa-sha2-nistp384"},
                                                    {"aes256-ctr", "aes128-gcm@openssh.com"}, {"hmac-md5"}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(a.kex, "curve25519-sha256");
  EXPECT_EQ(a.host_key, "ecdsa-sha2-nistp384");
  EXPECT_EQ(a.cipher_c2s, "aes128-gcm@openssh.com");
  EXPECT_EQ(a.mac_c2s, "");
}

TEST(KexNegotiation, DirectionsAreNegotiatedApart) {
  KexInit s = server_offering({"curve25519-sha256"}, {"ssh-ed25519"}, {}, {"hmac-sha2-512"});
  s.cipher_c2s = {"aes256-ctr"};
  s.cipher_s2c = {"chacha20-poly1305@openssh.com"};
  auto [a, err] = negotiate(ours(), s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(a.cipher_c2s, "aes256-ctr");
  EXPECT_EQ(a.mac_c2s, "hmac-sha2-512");
  EXPECT_EQ(a.cipher_s2c, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(a.mac_s2c, "");
}

TEST(KexNegotiation, Failures) {
  struct Case {
    KexInit server;
    std::string error;
  };
  KexInit no_none = server_offering({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"});
  // Only this direction loses "none", so the error has to name server-to-client.
  no_none.compression_s2c = {"zlib"};
  const Case cases[] = {
      // Our strict-kex marker must never be picked, even when echoed back.
      {server_offering({"kex-strict-c-v00@openssh.com", "diffie-hellman-group14-sha256"}, {"ssh-ed25519"},
                       {"aes128-ctr"}, {"hmac-sha2-256"}),
       "ssh: no common key exchange algorithm; server offers [kex-strict-c-v00@openssh.com "
       "diffie-hellman-group14-sha256]"},
      {server_offering({"curve25519-sha256"}, {"ssh-rsa", "ssh-dss"}, {"aes128-ctr"}, {"hmac-sha2-256"}),
       "ssh: no common host key algorithm; server offers [ssh-rsa ssh-dss]"},
      {server_offering({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-cbc"}, {"hmac-sha2-256"}),
       "ssh: no common client-to-server cipher algorithm; server offers [aes128-cbc]"},
      {server_offering({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha1"}),
       "ssh: no common client-to-server MAC algorithm; server offers [hmac-sha1]"},
      {no_none, "ssh: no common server-to-client compression algorithm; server offers [zlib]"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(ours(), c.server).second.message(), c.error);
}

TEST(KexNegotiation, GuessHoldsOnlyWhenBothFirstChoicesMatch) {
  const KexInit client = ours();
  // The trailing "x" and the empty cipher and MAC lists do not matter: only the first key exchange
  // and first host key names are compared.
  EXPECT_TRUE(guess_matches(client, server_offering({"curve25519-sha256", "x"},
                                                    {"ecdsa-sha2-nistp384-cert-v01@openssh.com"}, {}, {})));
  EXPECT_FALSE(guess_matches(client, server_offering({"ecdh-sha2-nistp256", "curve25519-sha256"},
                                                     {"ecdsa-sha2-nistp384-cert-v01@openssh.com"}, {}, {})));
  // We support ssh-ed25519, but it is not our first choice, so the guess fails.
  EXPECT_FALSE(guess_matches(client, server_offering({"curve25519-sha256"}, {"ssh-ed25519"}, {}, {})));
}

TEST(KexInitMessage, RoundTripAndMarkerOnlyInTheFirst) {
  const auto prefs = algorithm_preferences(AlgorithmSettings{}).first;
  KexInit first = client_kexinit(prefs, true);
  // A nonzero byte, so that a parser leaving the cookie zeroed would fail the comparison below.
  first.cookie[3] = 0x42;
  auto [parsed, err] = parse_kexinit(encode_kexinit(first));
  ASSERT_FALSE(err);
  EXPECT_EQ(parsed.kex, first.kex);
  EXPECT_EQ(parsed.kex.back(), kStrictKexClient);
  EXPECT_EQ(parsed.host_key.front(), "ecdsa-sha2-nistp384-cert-v01@openssh.com");
  EXPECT_EQ(parsed.cookie, first.cookie);
  EXPECT_FALSE(parsed.first_kex_packet_follows);
  EXPECT_FALSE(offers(client_kexinit(prefs, false).kex, kStrictKexClient));

  Bytes truncated = encode_kexinit(first);
  // A KEXINIT ends with a one-byte flag and a four-byte reserved field, so this cut leaves the
  // name lists whole and removes just that tail.
  truncated.resize(truncated.size() - 5);
  EXPECT_TRUE(parse_kexinit(truncated).second);
}

TEST(KexPreferences, ConfiguredListsReplaceDefaultsAndUnknownNamesFail) {
  AlgorithmSettings c;
  c.ciphers = {"aes256-ctr"};
  c.kex_algorithms = {"ecdh-sha2-nistp384"};
  auto [p, err] = algorithm_preferences(c);
  ASSERT_FALSE(err);
  EXPECT_EQ(p.ciphers, std::vector<std::string>{"aes256-ctr"});
  // The strict-kex marker is absent here because client_kexinit adds it, not the preferences.
  EXPECT_EQ(p.kex, std::vector<std::string>{"ecdh-sha2-nistp384"});
  EXPECT_EQ(p.macs.size(), 4u);

  c.macs = {"hmac-md5"};
  EXPECT_EQ(algorithm_preferences(c).second.message(), "ssh: unsupported MAC algorithm \"hmac-md5\"");
}

}  // namespace
}  // namespace ostrel::ssh
