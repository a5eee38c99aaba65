/*
 * Parses an SSH public key or certificate blob into an immutable key object and decides which
 * signature algorithm names that key may be used with. Both entry points share one parser, which
 * reads the fields in wire order from a single Reader, and differ only in whether a certificate is
 * accepted. The resulting key keeps the whole blob and checks the algorithm name before it
 * verifies a signature.
 */
#include "ssh/public_key.h"

#include "ssh/keys_certificate.h"
#include "ssh/keys_plain.h"
#include "ssh/wire.h"

namespace ostrel::ssh {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

std::string_view without_cert_suffix(std::string_view name) {
  if (name.ends_with(kCertSuffix)) name.remove_suffix(kCertSuffix.size());
  return name;
}

class ParsedKey final : public PublicKey {
 public:
  ParsedKey(std::string type, Bytes wire, KeyMaterial material, std::unique_ptr<Certificate> cert)
      : type_(std::move(type)), wire_(std::move(wire)), material_(std::move(material)), cert_(std::move(cert)) {}

  const std::string& type() const override { return type_; }
  const Bytes& wire() const override { return wire_; }
  const Certificate* certificate() const override { return cert_.get(); }

  Error verify(std::string_view algorithm, std::span<const std::uint8_t> data,
               std::span<const std::uint8_t> signature) const override {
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

std::pair<std::shared_ptr<const PublicKey>, Error> parse(std::span<const std::uint8_t> wire, bool allow_certificate) {
  Reader r(wire);
  std::string type;
  if (!r.string(type)) return {nullptr, Error("ssh: truncated public key")};
  // This is a view into type, so type must stay untouched until key_type has had its last use; it
  // is moved away only in the final return.
  const std::string_view key_type = without_cert_suffix(type);
  const bool is_certificate = key_type.size() != type.size();
  if (!is_plain_key_type(key_type)) return {nullptr, Error("ssh: unsupported key type " + type)};
  if (is_certificate && !allow_certificate) return {nullptr, Error("ssh: a certificate cannot sign a certificate")};

  std::span<const std::uint8_t> nonce;
  // In a certificate the nonce lies between the type name and the key material. It has to be read,
  // though not used here, to bring the reader to the key.
  if (is_certificate && !r.string(nonce)) return {nullptr, Error("ssh: truncated certificate")};
  auto [material, err] = read_key_material(key_type, r);
  if (err) return {nullptr, err};

  std::unique_ptr<Certificate> cert;
  if (is_certificate) {
    cert = std::make_unique<Certificate>();
    if (Error cert_err = read_certificate_fields(wire, r, *cert)) return {nullptr, cert_err};
  } else if (!r.at_end()) {
    return {nullptr, Error("ssh: trailing bytes after public key")};
  }
  return {std::make_shared<ParsedKey>(std::move(type), Bytes(wire.begin(), wire.end()), std::move(material),
                                      std::move(cert)),
          Error()};
}

}  // namespace

std::pair<std::shared_ptr<const PublicKey>, Error> parse_public_key(std::span<const std::uint8_t> wire) {
  return parse(wire, true);
}

std::pair<std::shared_ptr<const PublicKey>, Error> parse_authority_key(std::span<const std::uint8_t> wire) {
  return parse(wire, false);
}

bool key_fits_algorithm(const PublicKey& key, std::string_view algorithm) {
  const std::string_view key_type = without_cert_suffix(key.type());
  const bool key_is_certificate = key_type.size() != key.type().size();
  const std::string_view signature_algorithm = without_cert_suffix(algorithm);
  // Key and algorithm must both be certificate forms or both be plain: a certificate key does not
  // fit "ssh-ed25519", nor a plain key the suffixed name.
  if (key_is_certificate != (signature_algorithm.size() != algorithm.size())) return false;
  // For RSA the key type is not itself an accepted signature algorithm; only the two SHA-2 names
  // are.
  if (key_type == "ssh-rsa") return signature_algorithm == "rsa-sha2-256" || signature_algorithm == "rsa-sha2-512";
  return signature_algorithm == key_type;
}

}  // namespace ostrel::ssh
