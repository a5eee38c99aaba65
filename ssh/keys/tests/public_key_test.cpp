/*
 * Tests the parsing of SSH public key and certificate blobs, the checking of signatures and the
 * match between keys and algorithm names. Blobs come from fixtures or are built in memory;
 * parse_ok turns one into a key for further checks, and parse_error expects that no key results.
 * The parsed key then verifies signatures that a TestKey made, and the Verify suite repeats this
 * per algorithm. An Error counts as true when something failed, so EXPECT_TRUE around a verify
 * call means that refusal is the wanted result. Keys from test_key are shared between tests.
 */
#include "ssh/keys/public_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ssh/keys/tests/keys_testing.h"

namespace ostrel::ssh {
namespace {

using testing::as_bytes;
using testing::build_certificate;
using testing::CertFields;
using testing::fixture_blob;
using testing::TestKey;

// EXPECT_FALSE records a failure without stopping the test, so the result can be null; callers
// assert that it is not before they use it.
std::shared_ptr<const PublicKey> parse_ok(const Bytes& blob) {
  auto [key, err] = parse_public_key(blob);
  EXPECT_FALSE(err) << err.message();
  return key;
}

// Hands back the message so the caller can check that a reason was given, which a null key alone
// would not show.
std::string parse_error(const Bytes& blob) {
  auto [key, err] = parse_public_key(blob);
  EXPECT_EQ(key, nullptr);
  return err.message();
}

// Builds one key per type on first use and returns that same key afterwards. A std::map does not
// move its elements, so references handed out earlier stay valid when another type is added.
const TestKey& test_key(const std::string& type) {
  static std::map<std::string, TestKey> keys;
  auto it = keys.find(type);
  if (it == keys.end()) it = keys.emplace(type, TestKey(type)).first;
  return it->second;
}

TEST(PublicKey, ParsesPlainKeysMadeBySshKeygen) {
  const std::pair<const char*, const char*> cases[] = {
      {"ed25519", "ssh-ed25519"},
      {"ecdsa256", "ecdsa-sha2-nistp256"},
      {"ecdsa384", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa-sha2-nistp521"},
      {"rsa2048", "ssh-rsa"},
  };
  for (const auto& [file, type] : cases) {
    const Bytes blob = fixture_blob(file);
    auto key = parse_ok(blob);
    ASSERT_NE(key, nullptr) << file;
    EXPECT_EQ(key->type(), type);
    // The key has to keep its input byte for byte, not an equivalent re-encoding.
    EXPECT_EQ(key->wire(), blob);
    EXPECT_EQ(key->certificate(), nullptr);
  }
}

TEST(PublicKey, ParsesCertificatesMadeBySshKeygen) {
  struct Case {
    const char* file;
    const char* type;
    // Type of the key that signed the certificate. It may differ from the certified key's type:
    // the ecdsa256 user certificate has a P-521 authority.
    const char* authority_type;
    std::uint32_t cert_type;
    std::vector<std::string> principals;
    std::vector<std::string> critical_options;
    std::uint64_t serial;
  };
  const Case cases[] = {
      {"ed25519_host_cert", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", Certificate::kHostCert,
       {"example.test"}, {}, 0},
      {"ecdsa256_user_cert", "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp521",
       Certificate::kUserCert, {"alice", "bob"}, {"force-command", "source-address"}, 0},
      {"rsa2048_host_cert_sha512", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa", Certificate::kHostCert,
       {"example.test"}, {}, 42},
      {"dev_host_cert", "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", Certificate::kHostCert,
       {"localhost", "::1"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes blob = fixture_blob(c.file);
    auto key = parse_ok(blob);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->type(), c.type);
    EXPECT_EQ(key->wire(), blob);
    const Certificate* cert = key->certificate();
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->cert_type, c.cert_type);
    // The fixtures carry their own file name as key id, so no separate expected value is needed.
    EXPECT_EQ(cert->key_id, c.file);
    EXPECT_EQ(cert->serial, c.serial);
    EXPECT_EQ(cert->valid_principals, c.principals);
    std::vector<std::string> names;
    for (const auto& o : cert->critical_options) names.push_back(o.name);
    EXPECT_EQ(names, c.critical_options);
    EXPECT_EQ(cert->signature_key->type(), c.authority_type);
    EXPECT_EQ(cert->signature_key->certificate(), nullptr);
    // The signed part is everything before the final signature string.
    ASSERT_EQ(cert->signed_data.size() + 4 + cert->signature.size(), blob.size());
    // The length sum above fixes where the signed part ends, the 4 being the length field in front
    // of the signature; this comparison shows that the part is the blob's own prefix.
    EXPECT_TRUE(std::equal(cert->signed_data.begin(), cert->signed_data.end(), blob.begin()));
    EXPECT_FALSE(cert->verify_signature()) << cert->verify_signature().message();
  }
}

TEST(PublicKey, ValidityAndOptionValuesOfSshKeygenCertificates) {
  auto user = parse_ok(fixture_blob("ecdsa256_user_cert"));
  ASSERT_NE(user, nullptr);
  const Certificate& cert = *user->certificate();
  // Zero and kForever are the two open ends of the range, as in a certificate issued without a
  // time limit.
  EXPECT_EQ(cert.valid_after, 0u);
  EXPECT_EQ(cert.valid_before, Certificate::kForever);
  // The option's data is itself a string.
  const Bytes expected = Writer().string("127.0.0.1/32").take();
  // Options keep their order from the blob, so index 1 is source-address, after force-command. Its
  // data is 16 bytes: a 4-byte length and the 12 characters of the address range.
  EXPECT_EQ(cert.critical_options[1].data, expected);
  EXPECT_FALSE(cert.extensions.empty());

  auto host = parse_ok(fixture_blob("dev_host_cert"));
  ASSERT_NE(host, nullptr);
  // 2024-01-01 to 2034-01-01, in whatever zone ssh-keygen ran: ten years.
  const std::uint64_t span = host->certificate()->valid_before - host->certificate()->valid_after;
  // The 3 extra days are the leap days of 2024, 2028 and 2032, giving 3653 days or 315619200
  // seconds. Both ends fall on 1 January, so the zone's offset cancels out in the subtraction.
  EXPECT_EQ(span, (10 * 365 + 3) * 86400u);
}

// Parsing succeeds because the signature's algorithm is first looked at in verify_signature.
// Searching the message for SHA-1 tells this refusal apart from an ordinary mismatch.
TEST(PublicKey, CertificateSignedWithSha1RsaIsRefused) {
  auto key = parse_ok(fixture_blob("ecdsa521_host_cert_sha1"));
  ASSERT_NE(key, nullptr);
  Error err = key->certificate()->verify_signature();
  EXPECT_NE(err.message().find("SHA-1"), std::string::npos) << err.message();
}

// Where a certificate's nonce bytes start.
std::size_t nonce_offset(const Bytes& cert) {
  Reader r(cert);
  std::span<const std::uint8_t> type;
  r.string(type);
  return 4 + type.size() + 4;
}

TEST(PublicKey, TamperedCertificateSignatureFails) {
  // The authorities of these three are an Ed25519, an RSA and an ECDSA key, so the check fails
  // once for each kind of signature.
  for (const char* file : {"ed25519_host_cert", "rsa2048_host_cert_sha512", "dev_host_cert"}) {
    Bytes blob = fixture_blob(file);
    blob[nonce_offset(blob)] ^= 1;  // still parses, no longer what was signed
    auto key = parse_ok(blob);
    ASSERT_NE(key, nullptr) << file;
    EXPECT_TRUE(key->certificate()->verify_signature()) << file;
  }
}

// Key type and algorithm are separate because an ssh-rsa key signs as rsa-sha2-256 or
// rsa-sha2-512; for the other types the two names are equal.
struct SignCase {
  std::string key_type;
  std::string algorithm;
};

class Verify : public ::testing::TestWithParam<SignCase> {};

TEST_P(Verify, AcceptsOnlyTheRightSignatureOverTheRightData) {
  const auto& [type, algorithm] = GetParam();
  const TestKey& signer = test_key(type);
  auto key = parse_ok(signer.wire());
  ASSERT_NE(key, nullptr);
  const Bytes data = Writer().string("exchange hash").take();
  const Bytes sig = signer.sign(algorithm, data);
  EXPECT_FALSE(key->verify(algorithm, data, sig)) << key->verify(algorithm, data, sig).message();

  Bytes other_data = data;
  other_data.back() ^= 1;
  EXPECT_TRUE(key->verify(algorithm, other_data, sig));
  Bytes bad_sig = sig;
  // Hits the signature value and not a length field, so the blob still splits into its parts. For
  // Ed25519 this is the byte at index 59 of 64.
  bad_sig[bad_sig.size() - 5] ^= 1;
  EXPECT_TRUE(key->verify(algorithm, data, bad_sig));
  Bytes trailing = sig;
  // A spare byte after the signature string has to be refused even though the signature in front
  // of it is good.
  trailing.push_back(0);
  EXPECT_TRUE(key->verify(algorithm, data, trailing));
  // A valid signature with another key of the same type.
  const TestKey other(type);
  EXPECT_TRUE(key->verify(algorithm, data, other.sign(algorithm, data)));
}

TEST_P(Verify, CertificateSignsWithItsKeysAlgorithm) {
  const auto& [type, algorithm] = GetParam();
  const TestKey& subject = test_key(type);
  // The authority has the same type as the subject, so mixing up the two keys would show in the
  // expectations below and could not hide behind a mismatch of algorithm names.
  const TestKey ca(type);
  auto key = parse_ok(build_certificate(subject, {}, ca, algorithm));
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(key->certificate()->verify_signature());
  const std::string cert_algorithm = algorithm + "-cert-v01@openssh.com";
  const Bytes data = Writer().string("exchange hash").take();
  // The name passed to verify carries the certificate suffix while the signature is made under the
  // plain name, such as ssh-ed25519; verify has to bring the two together.
  EXPECT_FALSE(key->verify(cert_algorithm, data, subject.sign(algorithm, data)));
  // The plain algorithm does not fit a certificate; the certified key signs, not its authority.
  EXPECT_TRUE(key->verify(algorithm, data, subject.sign(algorithm, data)));
  EXPECT_TRUE(key->verify(cert_algorithm, data, ca.sign(algorithm, data)));
}

INSTANTIATE_TEST_SUITE_P(EachAlgorithm, Verify,
                         ::testing::Values(SignCase{"ssh-ed25519", "ssh-ed25519"},
                                           SignCase{"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                                           SignCase{"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
                                           SignCase{"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
                                           SignCase{"ssh-rsa", "rsa-sha2-256"}, SignCase{"ssh-rsa", "rsa-sha2-512"}),
                         [](const auto& info) {
                           std::string name = info.param.algorithm;
                           // GoogleTest allows only letters, digits and underscores here, so
                           // rsa-sha2-256 becomes rsa_sha2_256. The names must also be unique,
                           // which the key type would not give, as ssh-rsa occurs twice.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(PublicKey, SignatureAlgorithmMustMatchTheNegotiatedOne) {
  const Bytes data = Writer().string("exchange hash").take();
  const TestKey& rsa = test_key("ssh-rsa");
  auto rsa_key = parse_ok(rsa.wire());
  ASSERT_NE(rsa_key, nullptr);
  // Negotiated rsa-sha2-512, server signed with rsa-sha2-256.
  EXPECT_TRUE(rsa_key->verify("rsa-sha2-512", data, rsa.sign("rsa-sha2-256", data)));
  // A genuine SHA-1 signature is refused whatever was negotiated.
  EXPECT_TRUE(rsa_key->verify("ssh-rsa", data, rsa.sign("ssh-rsa", data)));
  EXPECT_TRUE(rsa_key->verify("rsa-sha2-256", data, rsa.sign("ssh-rsa", data)));

  const TestKey& p384 = test_key("ecdsa-sha2-nistp384");
  auto p384_key = parse_ok(p384.wire());
  ASSERT_NE(p384_key, nullptr);
  // Signature and caller agree on the P-256 name, so comparing these two is not enough: the key's
  // own curve has to count as well.
  EXPECT_TRUE(p384_key->verify("ecdsa-sha2-nistp256", data, p384.sign("ecdsa-sha2-nistp256", data)));
}

TEST(PublicKey, RsaSignatureShorterThanTheModulusIsPadded) {
  const TestKey& rsa = test_key("ssh-rsa");
  auto key = parse_ok(rsa.wire());
  ASSERT_NE(key, nullptr);
  // Find data whose signature starts with a zero byte, then strip that byte.
  for (std::uint32_t i = 0; i < 2000; ++i) {
    // Roughly one signature in 256 or more starts with a zero byte, so the chance that 2000
    // different inputs yield none is about 0.0004 at most.
    const Bytes data = Writer().u32(i).take();
    const Bytes blob = rsa.sign("rsa-sha2-256", data);
    Reader r(blob);
    std::string name;
    std::span<const std::uint8_t> sig;
    ASSERT_TRUE(r.string(name) && r.string(sig));
    if (sig[0] != 0) continue;
    // Rebuilding the blob makes the string's length field one lower, so it is well formed and only
    // the signature value is short.
    const Bytes stripped = Writer().string(name).string(sig.subspan(1)).take();
    EXPECT_FALSE(key->verify("rsa-sha2-256", data, stripped));
    return;
  }
  // Not meeting a zero byte says nothing about the verifier, so this is no failure.
  GTEST_SKIP() << "no signature with a leading zero byte found";
}

TEST(PublicKey, KeyFitsAlgorithm) {
  struct Case {
    const char* fixture;
    const char* algorithm;
    bool fits;
  };
  // One RSA key fits both SHA-2 names, but not ssh-rsa, which as a signature algorithm means
  // SHA-1. The certificate suffix has to be present for a certificate and absent for a plain key.
  const Case cases[] = {
      {"ecdsa384", "ecdsa-sha2-nistp384", true},
      {"ecdsa384", "ecdsa-sha2-nistp256", false},
      {"ecdsa384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", false},
      {"ed25519", "ssh-ed25519", true},
      {"rsa2048", "rsa-sha2-256", true},
      {"rsa2048", "rsa-sha2-512", true},
      {"rsa2048", "ssh-rsa", false},
      {"rsa2048", "rsa-sha2-256-cert-v01@openssh.com", false},
      {"dev_host_cert", "ecdsa-sha2-nistp384-cert-v01@openssh.com", true},
      {"dev_host_cert", "ecdsa-sha2-nistp384", false},
      {"ed25519_host_cert", "ssh-ed25519-cert-v01@openssh.com", true},
      {"rsa2048_host_cert_sha512", "rsa-sha2-512-cert-v01@openssh.com", true},
      {"rsa2048_host_cert_sha512", "rsa-sha2-256-cert-v01@openssh.com", true},
      {"rsa2048_host_cert_sha512", "ssh-rsa-cert-v01@openssh.com", false},
      {"rsa2048_host_cert_sha512", "rsa-sha2-512", false},
  };
  for (const auto& c : cases) {
    auto key = parse_ok(fixture_blob(c.fixture));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key_fits_algorithm(*key, c.algorithm), c.fits) << c.fixture << " " << c.algorithm;
  }
}

TEST(PublicKey, EveryTruncationOfACertificateIsAnError) {
  for (const char* file : {"dev_host_cert", "rsa2048_host_cert_sha512", "ecdsa256_user_cert"}) {
    const Bytes blob = fixture_blob(file);
    // Runs from the empty prefix to the one that lacks a single byte; the whole blob is left out
    // because it is valid.
    for (std::size_t n = 0; n < blob.size(); ++n) {
      auto [key, err] = parse_public_key(std::span(blob).first(n));
      EXPECT_TRUE(err && key == nullptr) << file << " cut at " << n;
    }
  }
}

// Type and curve name are separate arguments so that a case can make them disagree.
Bytes ecdsa_blob(std::string_view type, std::string_view curve, Bytes point) {
  return Writer().string(type).string(curve).string(point).take();
}

Bytes ecdsa384_point() {
  const Bytes blob = fixture_blob("ecdsa384");
  Reader r(blob);
  std::span<const std::uint8_t> s;
  // The same span is overwritten three times, by the type, the curve name and at last the point,
  // which has 1 + 2 * 48 = 97 bytes.
  r.string(s);
  r.string(s);
  r.string(s);
  // The span does not own its bytes and blob ends with this function, so the point is copied out.
  return Bytes(s.begin(), s.end());
}

Bytes rsa_blob(Bytes e, Bytes n) { return Writer().string("ssh-rsa").mpint(e).mpint(n).take(); }

TEST(PublicKey, HostileBlobsAreRejected) {
  const Bytes point = ecdsa384_point();
  Bytes off_curve = point;
  // Alters y while x stays, so the pair no longer satisfies the curve equation although its length
  // and leading byte are still right.
  off_curve.back() ^= 1;
  Bytes compressed(point.begin(), point.begin() + 49);
  // Makes a genuine compressed point from the tag and the 48 bytes of x: the tag is 0x02 for an
  // even y and 0x03 for an odd one. Only the encoding gives a reason to refuse it.
  compressed[0] = 0x02 | (point.back() & 1);
  Bytes huge_length = fixture_blob("dev_host_cert");
  // The length then claims at least 0xff000000 bytes, over four billion, far beyond the end of the
  // blob.
  huge_length[nonce_offset(huge_length) - 4] = 0xff;  // top byte of the nonce's length
  Bytes trailing_plain = fixture_blob("ed25519");
  trailing_plain.push_back(0);
  Bytes trailing_cert = fixture_blob("dev_host_cert");
  trailing_cert.push_back(0);
  // 256 bytes of 0xff make exactly 2048 bits, within the limits named below, so the two exponent
  // cases turn on the exponent alone. The other two moduli have 1024 and 16392 bits.
  Bytes big_modulus(2048 / 8, 0xff);
  Bytes small_modulus(1024 / 8, 0xff);
  Bytes huge_modulus(16384 / 8 + 1, 0xff);

  const TestKey& subject = test_key("ecdsa-sha2-nistp384");
  const TestKey& ca = test_key("ssh-ed25519");
  // The last argument puts a certificate where the authority's plain key blob belongs.
  const Bytes nested_ca = build_certificate(subject, {}, ca, "ssh-ed25519", fixture_blob("ed25519_host_cert"));
  CertFields repeated;
  // The values differ on purpose: a repeated name is enough for refusal.
  repeated.critical_options = {{"source-address", "10.0.0.0/8"}, {"source-address", "::1"}};
  CertFields unknown_type;
  // The format uses 1 for user and 2 for host certificates, so 3 is neither.
  unknown_type.cert_type = 3;

  struct Case {
    const char* what;
    Bytes blob;
  };
  const Case cases[] = {
      {"empty", {}},
      {"unknown type", Writer().string("ssh-dss").string("x").take()},
      {"unknown certificate type", Writer().string("ssh-dss-cert-v01@openssh.com").take()},
      {"curve name of another curve", ecdsa_blob("ecdsa-sha2-nistp384", "nistp256", point)},
      {"point not on curve", ecdsa_blob("ecdsa-sha2-nistp384", "nistp384", off_curve)},
      {"compressed point", ecdsa_blob("ecdsa-sha2-nistp384", "nistp384", compressed)},
      {"point of another curve size", ecdsa_blob("ecdsa-sha2-nistp256", "nistp256", point)},
      {"ed25519 key of 31 bytes", Writer().string("ssh-ed25519").string(Bytes(31, 1)).take()},
      {"rsa modulus under 2048 bits", rsa_blob({1, 0, 1}, small_modulus)},
      {"rsa modulus over 16384 bits", rsa_blob({1, 0, 1}, huge_modulus)},
      {"rsa even exponent", rsa_blob({1, 0, 0}, big_modulus)},
      {"rsa exponent one", rsa_blob({1}, big_modulus)},
      {"huge length", huge_length},
      {"trailing byte after plain key", trailing_plain},
      {"trailing byte after certificate", trailing_cert},
      {"certificate as authority", nested_ca},
      {"repeated critical option", build_certificate(subject, repeated, ca, "ssh-ed25519")},
      {"certificate type 3", build_certificate(subject, unknown_type, ca, "ssh-ed25519")},
  };
  for (const auto& c : cases) {
    // Any message will do; the label, not the message, tells which case went wrong.
    EXPECT_FALSE(parse_error(c.blob).empty()) << c.what;
  }
}

TEST(PublicKey, BuiltCertificateWithOptionsParses) {
  // The builder is the base of the hostile cases above: check it makes a
  // certificate the parser accepts when nothing is wrong with it.
  CertFields fields;
  fields.principals = {"a", "b"};
  fields.critical_options = {{"force-command", "true"}, {"source-address", "::1"}};
  fields.extensions = {{"permit-pty", ""}};
  // Subject and authority are of different types here, so the signature algorithm follows the
  // authority's key and not the certified one.
  auto key = parse_ok(build_certificate(test_key("ssh-ed25519"), fields, test_key("ssh-rsa"), "rsa-sha2-512"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->certificate()->valid_principals, fields.principals);
  EXPECT_EQ(key->certificate()->extensions.size(), 1u);
  EXPECT_FALSE(key->certificate()->verify_signature());
}

}  // namespace
}  // namespace ostrel::ssh
