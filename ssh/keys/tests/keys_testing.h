// Test helpers for host keys: the ssh-keygen fixtures under tests/testdata,
// keys generated with OpenSSL that sign like an SSH server, and a certificate
// builder for blobs ssh-keygen would never make. Header-only so that tests in
// other directories can use it without another library.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ssh/keys/key_material.h"
#include "ssh/keys/public_key.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh::testing {

inline std::filesystem::path fixture_dir() { return std::filesystem::path(OSTREL_SOURCE_DIR) / "ssh/keys/tests/testdata"; }

// The base64 field of an OpenSSH public key or certificate file.
inline std::string key_file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string type, text;
  in >> type >> text;
  return text;
}

inline std::string fixture_text(std::string_view name) {
  return key_file_text(fixture_dir() / (std::string(name) + ".pub"));
}

inline Bytes base64_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && !out.empty(); ++it) out.pop_back();
  return out;
}

inline std::string base64_encode(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline Bytes fixture_blob(std::string_view name) { return base64_decode(fixture_text(name)); }

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A private key of one SSH key type, generated in-process.
class TestKey {
 public:
  // `type`: "ssh-ed25519", "ecdsa-sha2-nistp256/384/521" or "ssh-rsa" (2048 bits).
  explicit TestKey(std::string type) : type_(std::move(type)) {
    if (type_ == "ssh-ed25519") {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    } else if (type_ == "ssh-rsa") {
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    } else {
      const std::string bits = type_.substr(type_.size() - 3);
      curve_ = "nistp" + bits;
      key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ("P-" + bits).c_str()));
    }
  }

  const std::string& type() const { return type_; }

  // The public key's wire form.
  Bytes wire() const {
    Writer w;
    w.string(type_);
    append_key_fields(w);
    return w.take();
  }

  // The fields after the type name, as a certificate embeds them.
  void append_key_fields(Writer& w) const {
    if (type_ == "ssh-ed25519") {
      std::uint8_t raw[32];
      std::size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
      w.string(std::span<const std::uint8_t>(raw, len));
    } else if (type_ == "ssh-rsa") {
      w.mpint(bn_param(OSSL_PKEY_PARAM_RSA_E)).mpint(bn_param(OSSL_PKEY_PARAM_RSA_N));
    } else {
      std::uint8_t point[160];
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      w.string(curve_).string(std::span<const std::uint8_t>(point, len));
    }
  }

  // An SSH signature blob (string algorithm, string signature) over `data`.
  Bytes sign(std::string_view algorithm, std::span<const std::uint8_t> data) const {
    const EVP_MD* md = nullptr;
    if (algorithm == "rsa-sha2-256" || algorithm == "ecdsa-sha2-nistp256") md = EVP_sha256();
    if (algorithm == "rsa-sha2-512" || algorithm == "ecdsa-sha2-nistp521") md = EVP_sha512();
    if (algorithm == "ecdsa-sha2-nistp384") md = EVP_sha384();
    if (algorithm == "ssh-rsa") md = EVP_sha1();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_.get());
    EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    if (!curve_.empty()) sig = ssh_ecdsa_signature(sig);
    Writer w;
    w.string(algorithm).string(sig);
    return w.take();
  }

 private:
  Bytes bn_param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }

  static Bytes ssh_ecdsa_signature(const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    auto magnitude = [](const BIGNUM* bn) {
      Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, out.data());
      return out;
    };
    Writer w;
    w.mpint(magnitude(ECDSA_SIG_get0_r(sig))).mpint(magnitude(ECDSA_SIG_get0_s(sig)));
    ECDSA_SIG_free(sig);
    return w.take();
  }

  std::string type_;
  std::string curve_;
  EvpPkey key_;
};

// The fields of a certificate built in a test; option values are packed as a
// string, as ssh-keygen does, and left empty when the value is empty.
struct CertFields {
  std::uint32_t cert_type = Certificate::kHostCert;
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = Certificate::kForever;
  std::vector<std::pair<std::string, std::string>> critical_options;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// A certificate for `subject` signed by `authority` with `algorithm`. The
// embedded authority key is `authority_wire` when given (to forge mismatches).
inline Bytes build_certificate(const TestKey& subject, const CertFields& fields, const TestKey& authority,
                               std::string_view algorithm, const Bytes& authority_wire = {}) {
  auto packed_options = [](const std::vector<std::pair<std::string, std::string>>& options) {
    Writer w;
    for (const auto& [name, value] : options) {
      w.string(name);
      w.string(value.empty() ? Bytes{} : Writer().string(value).take());
    }
    return w.take();
  };
  Writer principals;
  for (const auto& p : fields.principals) principals.string(p);

  Writer w;
  w.string(subject.type() + "-cert-v01@openssh.com").string("0123456789abcdef0123456789abcdef");
  subject.append_key_fields(w);
  w.u64(7).u32(fields.cert_type).string("test").string(principals.bytes());
  w.u64(fields.valid_after).u64(fields.valid_before);
  w.string(packed_options(fields.critical_options)).string(packed_options(fields.extensions)).string("");
  w.string(authority_wire.empty() ? authority.wire() : authority_wire);
  const Bytes signature = authority.sign(algorithm, w.bytes());
  w.string(signature);
  return w.take();
}

}  // namespace ostrel::ssh::testing
