// The queue of mailto links: which command-line arguments are links, and the form in which links that the
// interface or the web view hands over are queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/desktop/desktop.h"

namespace {

using Links = std::vector<std::string>;

TEST(ShellMailto, ArgumentsAfterTheProgramPathThatStartWithMailtoAreQueuedUnchanged) {
  struct Case {
    std::vector<std::string> args;
    Links queued;
  } cases[] = {
      {{"mailto:first@example.org", "--hidden", "MAILTO:Anna@Example.ORG?Subject=Hi"},
       {"MAILTO:Anna@Example.ORG?Subject=Hi"}},
      {{"/usr/bin/quenlor-mail", "mailto:", "mailto", " mailto:x@y", "xmailto:a@b"}, {"mailto:"}},
      {{"/p", "mailto:a@b", "--x", "MailTo:c@d?body=%0A", "mailto:a@b"},
       {"mailto:a@b", "MailTo:c@d?body=%0A", "mailto:a@b"}},
      {{}, {}},
  };
  desktop::take_mailto();
  for (const auto& c : cases) {
    desktop::mailto_from_args(shell::app(), c.args);
    EXPECT_EQ(desktop::take_mailto(), c.queued) << (c.args.empty() ? "(no arguments)" : c.args.back());
  }
  EXPECT_EQ(desktop::take_mailto(), Links{});
}

TEST(ShellMailto, LinksHandedOverAreQueuedInTheirWrittenFormAndOtherSchemesAreNot) {
  struct Case {
    const char* url;
    Links queued;
  } cases[] = {
      {"mailto:a@example.org?subject=Hallo%20du", {"mailto:a@example.org?subject=Hallo%20du"}},
      {"MAILTO:Bob@Example.org", {"mailto:Bob@Example.org"}},
      {"mailto:a@b?subject=Hello World", {"mailto:a@b?subject=Hello%20World"}},
      // Read as a browser reads them rather than dropped.
      {"  mailto:a@b?subject=100%  ", {"mailto:a@b?subject=100%25"}},
      {"tel:+49301234", {}},
      {"file:///etc/passwd", {}},
      {"not an address", {}},
  };
  desktop::take_mailto();
  for (const auto& c : cases) {
    desktop::open_external(shell::app(), c.url);
    EXPECT_EQ(desktop::take_mailto(), c.queued) << c.url;
  }
}

}  // namespace
