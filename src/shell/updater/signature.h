// The signature check of a downloaded package.
//
// Keys and signatures are those of minisign: the public key is the base64 text of the two-line public-key
// file ("untrusted comment: …" and the key line "Ed" + 8-byte key id + 32-byte Ed25519 key, base64), and a
// package's "signature" is the base64 text of its four-line signature file (untrusted comment; "ED" or the
// legacy "Ed" + key id + Ed25519 signature over the BLAKE2b-512 hash of the package, resp. over the package
// itself; "trusted comment: …"; the Ed25519 signature over the first signature followed by the trusted
// comment). Both signatures must verify and the key ids must match. Sign a release with
//   minisign -S -s release.key -m quenlor-mail.AppImage -t "quenlor-mail 1.0.0"
// The trusted comment binds the package to its version: it must read "quenlor-mail " and exactly the version
// the manifest offers, so that an older package signed for its own version cannot pass for a newer one.
//   base64 -w0 quenlor-mail.AppImage.minisig      # -> "signature" in the manifest
#pragma once

#include <string_view>

#include <string>

#include "shell/updater/manifest.h"
#include "shell/updater/outcome.h"
#include "shell/updater/version.h"

namespace updater {

// Verifies a package in an open file, read piece by piece (the legacy unhashed form is mapped), against the
// minisign signature (base64 of the signature file) with the public key (base64 of the public-key file). The
// signed trusted comment on success.
Outcome<std::string> verify_file_signature(int fd, std::string_view signature_b64,
                                           std::string_view pubkey_b64);

// The version binding: the trusted comment must be "quenlor-mail " and the release's version (one leading "v"
// on either side ignored), and that version must be newer than the running one.
Status check_signed_version(std::string_view trusted_comment, const Release& release, const Version& running);

}  // namespace updater
