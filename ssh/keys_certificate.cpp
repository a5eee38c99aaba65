/*
 * Reads the part of a certificate that follows its key fields, from the serial number to the
 * signature, and checks that signature as a separate step. read_certificate_fields takes the
 * fields in wire order, leaves the packed lists to read_principals and read_options, and copies
 * the signed bytes and the signature into the Certificate. verify_signature works from those
 * copies, so a parsed certificate proves nothing until that call has succeeded. An empty Error
 * means success.
 */
#include "ssh/keys_certificate.h"

#include <algorithm>
#include <string>

namespace ostrel::ssh {
namespace {

Error truncated() { return Error("ssh: truncated certificate"); }

// A string holding a packed list of strings.
Error read_principals(Reader& r, std::vector<std::string>& out) {
  std::span<const std::uint8_t> packed;
  if (!r.string(packed)) return truncated();
  Reader list(packed);
  while (!list.at_end()) {
    // Tested before the next entry is read, so a list of exactly 256 names passes and a 257th is
    // refused.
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
    // Critical options and extensions are collected in separate vectors, so a name may appear once
    // in each. The size limit keeps this linear search short.
    const bool duplicate =
        std::any_of(out.begin(), out.end(), [&](const CriticalOption& o) { return o.name == option.name; });
    if (duplicate) return Error("ssh: certificate repeats option " + option.name);
    option.data.assign(data.begin(), data.end());
    out.push_back(std::move(option));
  }
  return Error();
}

}  // namespace

// When an error is returned, out may already be partly filled and must be discarded.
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

  // Has to be worked out before the signature is read, while remaining() still counts its length
  // field and bytes. With a blob of 500 bytes and 104 remaining, the first 396 are signed.
  const std::size_t signed_length = blob.size() - r.remaining();
  std::span<const std::uint8_t> signature;
  if (!r.string(signature)) return truncated();
  if (!r.at_end()) return Error("ssh: trailing bytes after certificate");

  auto [authority, err] = parse_authority_key(signature_key);
  if (err) return err.wrap("certificate authority");
  out.signature_key = std::move(authority);
  out.signed_data.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(signed_length));
  out.signature.assign(signature.begin(), signature.end());
  return Error();
}

Error Certificate::verify_signature() const {
  if (!signature_key) return Error("ssh: certificate has no authority");
  Reader r(signature);
  std::string algorithm;
  if (!r.string(algorithm)) return Error("ssh: malformed certificate signature");
  if (algorithm == "ssh-rsa") return Error("ssh: certificate signed with SHA-1 RSA (ssh-rsa) is refused");
  // The algorithm name comes from the signature itself, as nothing was negotiated for it. The
  // whole signature blob is passed on, name included.
  if (Error err = signature_key->verify(algorithm, signed_data, signature)) {
    return Error("ssh: certificate signature does not verify (" + err.message() + ")");
  }
  return Error();
}

}  // namespace ostrel::ssh
