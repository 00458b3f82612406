/*
 * Checks a downloaded package against a minisign signature and public key, each given as base64 of
 * the whole minisign file. parse decodes and splits both files, checks their shapes and that the
 * key ids match. verify_file_signature then checks the Ed25519 signature over either the
 * BLAKE2b-512 hash of the file or, for the "Ed" algorithm, its raw bytes, and finish verifies the
 * global signature that binds the trusted comment. check_signed_version compares the version named
 * in that comment with the manifest's and the running one, so a package passes only after both
 * checks.
 */
#include "shell/updater/signature.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater {

namespace {

std::optional<std::string> decode_base64(std::string_view text) {
  // Room for every 4 characters giving 3 bytes plus slack for a partial group: 8 characters give 9
  // bytes of room and decode to at most 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // CR and LF are skipped, and decoding must consume the whole text, so anything trailing that is
  // not base64 fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on LF, strips one CR per line and drops trailing empty lines: "a\r\nb\n\n" gives "a" and
// "b". Empty lines inside are kept and change the line count.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Bytes are written from last to first as uppercase hex, so the bytes 01 AB give "AB01".
std::string key_id_hex(std::string_view id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

namespace {

// A minisign key and signature read and matched, before the package is looked at.
struct Parsed {
  std::string key;        // "Ed" + key id + Ed25519 public key
  std::string sig;        // algorithm + key id + Ed25519 signature
  std::string global;     // signature over sig's last 64 bytes and the trusted comment
  std::string comment;    // the trusted comment
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 hash of the package
  // Offset 10 skips the two algorithm bytes and the eight key-id bytes.
  const unsigned char* pk() const { return reinterpret_cast<const unsigned char*>(key.data() + 10); }
  const unsigned char* sig_bytes() const { return reinterpret_cast<const unsigned char*>(sig.data() + 10); }
};

Outcome<Parsed> parse(std::string_view signature_b64, std::string_view pubkey_b64) {
  using R = Outcome<Parsed>;
  static std::once_flag once;
  std::call_once(once, [] {
    // libsodium must be initialised before any call; a failed initialisation aborts the process.
    if (sodium_init() < 0) std::abort();
  });
  Parsed p;
  // The public key: "untrusted comment: …" then base64("Ed" + key id + key).
  auto key_file = decode_base64(pubkey_b64);
  if (!key_file) return R::failure("the update public key is not base64");
  auto key_lines = lines_of(*key_file);
  // A public-key file is exactly two lines: the untrusted comment and the encoded key.
  if (key_lines.size() != 2 || key_lines[0].rfind("untrusted comment:", 0) != 0)
    return R::failure("the update public key is not a minisign public key");
  auto key = decode_base64(key_lines[1]);
  // 2 algorithm bytes, 8 key-id bytes and the 32-byte Ed25519 key, starting with "Ed".
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return R::failure("the update public key is not a minisign public key");
  p.key = std::move(*key);

  auto sig_file = decode_base64(signature_b64);
  if (!sig_file) return R::failure("the update's signature is not base64");
  auto lines = lines_of(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // A signature file has four lines: untrusted comment, signature, trusted comment, global
  // signature.
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return R::failure("the update's signature is not a minisign signature");
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The signature is 2 + 8 + 64 bytes; the global signature is 64 bytes.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return R::failure("the update's signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return R::failure("the update's signature uses an unknown algorithm");
  // The key id in the signature must equal the key's; the failure shows both in hex.
  if (sig->compare(2, 8, p.key, 2, 8) != 0)
    return R::failure("the update was signed with another key (" + key_id_hex(sig->substr(2, 8)) +
                      ", expected " + key_id_hex(p.key.substr(2, 8)) + ")");
  p.sig = std::move(*sig);
  p.global = std::move(*global);
  p.comment = lines[2].substr(kTrusted.size());
  p.prehashed = alg == "ED";
  return p;
}

// The package's signature verified (`verified` is the result of the Ed25519 check); then the trusted comment.
Outcome<std::string> finish(const Parsed& p, int verified) {
  using R = Outcome<std::string>;
  if (verified != 0) return R::failure("the update's signature does not verify");
  // The global signature covers the 64 signature bytes after algorithm and key id, followed by the
  // trusted comment, so the comment cannot be moved onto another signature.
  const std::string signed_comment = p.sig.substr(10) + p.comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(p.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), p.pk()) != 0)
    return R::failure("the update's signature comment does not verify");
  return p.comment;
}

}  // namespace

Outcome<std::string> verify_file_signature(int fd, std::string_view signature_b64,
                                           std::string_view pubkey_b64) {
  using R = Outcome<std::string>;
  auto p = parse(signature_b64, pubkey_b64);
  if (!p) return R::failure(p.error());
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return R::failure(std::string("the downloaded update cannot be read: ") + std::strerror(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!p->prehashed) {
    // The legacy signature covers the bytes themselves: the file is mapped, not read into memory.
    if (size == 0) return finish(*p, crypto_sign_verify_detached(p->sig_bytes(), nullptr, 0, p->pk()));
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
      return R::failure(std::string("the downloaded update cannot be read: ") + std::strerror(errno));
    const int verified =
        crypto_sign_verify_detached(p->sig_bytes(), static_cast<const unsigned char*>(map), size, p->pk());
    munmap(map, size);
    return finish(*p, verified);
  }
  crypto_generichash_state state;
  // No key and the 64-byte output: the unkeyed BLAKE2b-512 hash that "ED" signatures cover.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  // Reading with pread from offset 0 hashes the whole file wherever fd's position was left;
  // interrupted reads are retried.
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return R::failure(std::string("the downloaded update cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return finish(*p, crypto_sign_verify_detached(p->sig_bytes(), hash, sizeof hash, p->pk()));
}

Status check_signed_version(std::string_view trusted_comment, const Release& release,
                            const Version& running) {
  constexpr std::string_view kProduct = "quenlor-mail ";
  std::string_view named;
  // The comment must start with the product prefix and a space; any other comment leaves `named`
  // empty, which does not parse as a version.
  if (trusted_comment.rfind(kProduct, 0) == 0) named = trusted_comment.substr(kProduct.size());
  const auto signed_version = parse_version(named);
  if (!signed_version)
    return Status::failure("the update's signature names no version (trusted comment \"" +
                           std::string(trusted_comment) + "\"); nothing was installed");
  // One leading 'v' is ignored on both sides, so a signed "v1.2.0" matches a manifest's "1.2.0".
  auto plain = [](std::string_view v) { return v.substr(!v.empty() && v.front() == 'v' ? 1 : 0); };
  if (plain(named) != plain(release.version))
    return Status::failure("the update's signature is for version " + std::string(plain(named)) + ", not " +
                           std::string(plain(release.version)) + "; nothing was installed");
  // An equal version is refused as well, so the running release is never installed over itself.
  if (compare(*signed_version, running) <= 0)
    return Status::failure("the signed version " + std::string(plain(named)) +
                           " is not newer than the running version; nothing was installed");
  return ok();
}

}  // namespace updater
