// The rig's IMAP account for a benchmark: QM_IMAP_HOST, QM_IMAP_TLS_PORT, QM_IMAP_USER and QM_IMAP_PASS saved
// as the only account, its password given by a stand-in secret store. Call after benchroot::make().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/model.h"
#include "store/accounts.h"
#include "store/secrets.h"

namespace benchroot {

// False when accounts.json could not be written.
inline bool use_rig_account(const std::string& id) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  model::Account a;
  a.id = id;
  a.name = "Bench";
  a.email = env("QM_IMAP_USER");
  a.server.imap_host = env("QM_IMAP_HOST");
  a.server.imap_port = static_cast<std::uint16_t>(std::stoi(env("QM_IMAP_TLS_PORT")));
  a.server.imap_security = model::Security::Tls;
  if (!accounts::save({a})) return false;
  secrets::use_backend(
      {.get = [pass = env("QM_IMAP_PASS")](const std::string&) -> error::Result<std::string> { return pass; },
       .set = {},
       .remove = {}});
  return true;
}

}  // namespace benchroot
