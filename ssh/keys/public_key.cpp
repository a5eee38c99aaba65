/*
 * Parses plain keys and certificates from their wire form and decides which signature algorithms
 * fit them. parse handles both: it strips the certificate suffix to find the plain type, lets
 * read_key_material consume the key fields and, for a certificate, reads the rest with the same
 * reader, calling itself once more for the authority's key. A successful parse says nothing about
 * the authority's signature, which needs a separate call to verify_signature; validity times,
 * principals and options are only stored, for the caller to judge.
 */
#include "ssh/keys/public_key.h"

#include <algorithm>
#include <string>

#include "ssh/keys/key_material.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

std::string_view without_cert_suffix(std::string_view name) {
  if (name.ends_with(kCertSuffix)) name.remove_suffix(kCertSuffix.size());
  return name;
}

// A key that never changes after construction, which lets it be shared through pointers to const.
// `cert_` is null for a plain key.
class ParsedKey final : public PublicKey {
 public:
  ParsedKey(std::string type, Bytes wire, KeyMaterial material, std::unique_ptr<Certificate> cert)
      : type_(std::move(type)), wire_(std::move(wire)), material_(std::move(material)), cert_(std::move(cert)) {}

  const std::string& type() const override { return type_; }
  const Bytes& wire() const override { return wire_; }
  const Certificate* certificate() const override { return cert_.get(); }

  Error verify(std::string_view algorithm, std::span<const std::uint8_t> data,
               std::span<const std::uint8_t> signature) const override {
    // This must come before the blob is checked: verify_signature_blob compares algorithm names
    // but does not match them to an Ed25519 key or an ECDSA curve.
    if (!key_fits_algorithm(*this, algorithm)) {
      return Error("ssh: algorithm " + std::string(algorithm) + " does not fit a " + type_ + " key");
    }
    // A certificate is signed for with its key's own signature algorithm.
    return verify_signature_blob(material_, without_cert_suffix(algorithm), data, signature);
  }

 private:
  std::string type_;
  Bytes wire_;
  KeyMaterial material_;
  std::unique_ptr<Certificate> cert_;
};

// Certificates: the fields that follow the key material.

constexpr std::size_t kMaxPrincipals = 256;
constexpr std::size_t kMaxCertOptions = 64;

Error truncated() { return Error("ssh: truncated certificate"); }

// A string holding a packed list of strings.
Error read_principals(Reader& r, std::vector<std::string>& out) {
  std::span<const std::uint8_t> packed;
  if (!r.string(packed)) return truncated();
  Reader list(packed);
  while (!list.at_end()) {
    // Tested before the next entry is read, so 256 principals pass and a 257th is refused. An
    // empty packed string skips the loop and leaves the list empty.
    if (out.size() == kMaxPrincipals) return Error("ssh: certificate has too many principals");
    std::string principal;
    if (!list.string(principal)) return Error("ssh: malformed certificate principals");
    out.push_back(std::move(principal));
  }
  return Error();
}

// A string holding packed (string name, string data) pairs with unique names.
Error read_options(Reader& r, std::vector<CriticalOption>& out) {
  std::span<const std::uint8_t> packed;
  if (!r.string(packed)) return truncated();
  Reader list(packed);
  while (!list.at_end()) {
    if (out.size() == kMaxCertOptions) return Error("ssh: certificate has too many options");
    CriticalOption option;
    std::span<const std::uint8_t> data;
    if (!list.string(option.name) || !list.string(data)) return Error("ssh: malformed certificate options");
    // A linear search is enough because the list is capped at 64 entries. Uniqueness holds within
    // one list only: critical options and extensions are read into separate vectors, so a name may
    // occur in both.
    const bool duplicate =
        std::any_of(out.begin(), out.end(), [&](const CriticalOption& o) { return o.name == option.name; });
    if (duplicate) return Error("ssh: certificate repeats option " + option.name);
    option.data.assign(data.begin(), data.end());
    out.push_back(std::move(option));
  }
  return Error();
}

// Parses a key blob; with allow_certificate false, certificates are refused
// before their fields are read, so authorities cannot nest.
std::pair<std::shared_ptr<const PublicKey>, Error> parse(std::span<const std::uint8_t> wire, bool allow_certificate);

// Reads serial through signature from `r`, which reads `blob` (the whole
// certificate); the signed part is the blob up to the signature.
Error read_certificate_fields(std::span<const std::uint8_t> blob, Reader& r, Certificate& out) {
  std::span<const std::uint8_t> reserved, signature_key;
  if (!r.u64(out.serial) || !r.u32(out.cert_type) || !r.string(out.key_id)) return truncated();
  if (out.cert_type != Certificate::kUserCert && out.cert_type != Certificate::kHostCert) {
    return Error("ssh: unknown certificate type " + std::to_string(out.cert_type));
  }
  if (Error err = read_principals(r, out.valid_principals)) return err;
  if (!r.u64(out.valid_after) || !r.u64(out.valid_before)) return truncated();
  if (Error err = read_options(r, out.critical_options)) return err;
  if (Error err = read_options(r, out.extensions)) return err;
  if (!r.string(reserved) || !r.string(signature_key)) return truncated();

  // Must be taken between the authority key and the signature, so that the signed part ends before
  // the signature's length prefix. For a 1000-byte blob with 200 bytes still unread it is 800.
  const std::size_t signed_length = blob.size() - r.remaining();
  std::span<const std::uint8_t> signature;
  if (!r.string(signature)) return truncated();
  if (!r.at_end()) return Error("ssh: trailing bytes after certificate");

  auto [authority, err] = parse(signature_key, /*allow_certificate=*/false);
  if (err) return err.wrap("certificate authority");
  out.signature_key = std::move(authority);
  // The certificate keeps its own copies, so verify_signature works after the caller's blob is
  // gone.
  out.signed_data.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(signed_length));
  out.signature.assign(signature.begin(), signature.end());
  return Error();
}

std::pair<std::shared_ptr<const PublicKey>, Error> parse(std::span<const std::uint8_t> wire, bool allow_certificate) {
  Reader r(wire);
  std::string type;
  if (!r.string(type)) return {nullptr, Error("ssh: truncated public key")};
  const std::string_view key_type = without_cert_suffix(type);
  // A shorter name means the suffix was removed, so the blob is a certificate.
  const bool is_certificate = key_type.size() != type.size();
  if (!is_plain_key_type(key_type)) return {nullptr, Error("ssh: unsupported key type " + type)};
  if (is_certificate && !allow_certificate) return {nullptr, Error("ssh: a certificate cannot sign a certificate")};

  std::span<const std::uint8_t> nonce;
  // The nonce stands between the type name and the key fields. Its value is not kept separately,
  // but it remains part of the signed data.
  if (is_certificate && !r.string(nonce)) return {nullptr, Error("ssh: truncated certificate")};
  auto [material, err] = read_key_material(key_type, r);
  if (err) return {nullptr, err};

  std::unique_ptr<Certificate> cert;
  if (is_certificate) {
    cert = std::make_unique<Certificate>();
    // The whole of `wire` is passed along with the reader because the signature covers the blob
    // from its first byte, including what has been read already.
    if (Error cert_err = read_certificate_fields(wire, r, *cert)) return {nullptr, cert_err};
  } else if (!r.at_end()) {
    return {nullptr, Error("ssh: trailing bytes after public key")};
  }
  // `key_type` views the characters of `type` and must not be used once `type` has been moved
  // from.
  return {std::make_shared<ParsedKey>(std::move(type), Bytes(wire.begin(), wire.end()), std::move(material),
                                      std::move(cert)),
          Error()};
}

}  // namespace

std::pair<std::shared_ptr<const PublicKey>, Error> parse_public_key(std::span<const std::uint8_t> wire) {
  return parse(wire, true);
}

bool key_fits_algorithm(const PublicKey& key, std::string_view algorithm) {
  const std::string_view key_type = without_cert_suffix(key.type());
  const bool key_is_certificate = key_type.size() != key.type().size();
  const std::string_view signature_algorithm = without_cert_suffix(algorithm);
  // Either both names carry the certificate suffix or neither does; a plain algorithm never fits a
  // certificate, nor the reverse.
  if (key_is_certificate != (signature_algorithm.size() != algorithm.size())) return false;
  if (key_type == "ssh-rsa") return signature_algorithm == "rsa-sha2-256" || signature_algorithm == "rsa-sha2-512";
  return signature_algorithm == key_type;
}

Error Certificate::verify_signature() const {
  if (!signature_key) return Error("ssh: certificate has no authority");
  Reader r(signature);
  std::string algorithm;
  // The algorithm is taken from the signature blob itself; the authority key's verify then decides
  // whether it fits that key.
  if (!r.string(algorithm)) return Error("ssh: malformed certificate signature");
  // key_fits_algorithm would turn this name down as well; testing it here gives the more precise
  // message.
  if (algorithm == "ssh-rsa") return Error("ssh: certificate signed with SHA-1 RSA (ssh-rsa) is refused");
  if (Error err = signature_key->verify(algorithm, signed_data, signature)) {
    return Error("ssh: certificate signature does not verify (" + err.message() + ")");
  }
  return Error();
}

}  // namespace ostrel::ssh
