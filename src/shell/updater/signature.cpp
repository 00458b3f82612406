#include "shell/updater/signature.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater {

namespace {

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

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

Status verify_signature(std::string_view package, std::string_view signature_b64,
                        std::string_view pubkey_b64) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
  // The public key: "untrusted comment: …" then base64("Ed" + key id + key).
  auto key_file = decode_base64(pubkey_b64);
  if (!key_file) return Status::failure("the update public key is not base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() != 2 || key_lines[0].rfind("untrusted comment:", 0) != 0)
    return Status::failure("the update public key is not a minisign public key");
  auto key = decode_base64(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return Status::failure("the update public key is not a minisign public key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  auto sig_file = decode_base64(signature_b64);
  if (!sig_file) return Status::failure("the update's signature is not base64");
  auto lines = lines_of(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return Status::failure("the update's signature is not a minisign signature");
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return Status::failure("the update's signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return Status::failure("the update's signature uses an unknown algorithm");
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return Status::failure("the update was signed with another key (" + key_id_hex(sig->substr(2, 8)) +
                           ", expected " + key_id_hex(key->substr(2, 8)) + ")");

  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int verified;
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk);
  } else {
    verified = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(package.data()),
                                           package.size(), pk);
  }
  if (verified != 0) return Status::failure("the update's signature does not verify");

  std::string signed_comment = sig->substr(10) + lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0)
    return Status::failure("the update's signature comment does not verify");
  return ok();
}

}  // namespace updater
