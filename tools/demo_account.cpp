// Adds a mail account as a successful sign-in on the set-up screen does: the account test against its
// servers, then the password into the secret store, then the account list in the user's data directory.
// scripts/demo runs it inside its session before the program starts, so that the demo opens on the seeded
// inbox. Usage: quenlor-demo-account < input.json
//   input.json: the sign-in's input record, {"name","email","password","server":{"imapHost","imapPort",
//   "imapSecurity","smtpHost","smtpPort","smtpSecurity"}}, read from standard input so that the password
//   never shows in the process list.
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "mail/accounts_add.h"
#include "net/runtime.h"
#include "records/json.h"
#include "records/model.h"
#include "shell/config.h"
#include "store/store.h"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto input = json::read<model::AccountInput>(text);
  if (!input) {
    std::fprintf(stderr, "[demo] the account input cannot be read: %s\n", input.error().c_str());
    return 2;
  }

  // The program's data directory, as the program makes it at start-up.
  const std::string dir = std::string(g_get_user_data_dir()) + "/" + std::string(config::IDENTIFIER);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "[demo] %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  store::ROOT.set(dir);

  auto added = net::block_on(accounts::add(std::move(*input)));
  if (!added) {
    std::fprintf(stderr, "[demo] the account could not be added: %s\n", added.error().text().c_str());
    return 1;
  }
  std::printf("[demo] account %s added (%s)\n", added->email.c_str(), dir.c_str());
  return 0;
}
