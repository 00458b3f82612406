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

// 50 links of 1 MiB that nobody takes keep at most the newest few, each cut to the limit at a clean place.
TEST(ShellMailto, TheQueueAndEachLinkAreBounded) {
  desktop::take_mailto();
  for (int i = 0; i < 50; ++i) {
    std::string link = "mailto:a@b?subject=" + std::to_string(i) + "&body=";
    link.resize(desktop::MAILTO_MAX_LINK + 10, i % 2 ? 'x' : '%');  // one unbroken word, or escapes
    desktop::mailto_from_args(shell::app(), {"/p", link});
  }
  const Links queued = desktop::take_mailto();
  ASSERT_EQ(queued.size(), desktop::MAILTO_MAX_QUEUED);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const int n = 50 - static_cast<int>(desktop::MAILTO_MAX_QUEUED) + static_cast<int>(i);
    EXPECT_EQ(queued[i].rfind("mailto:a@b?subject=" + std::to_string(n) + "&body=", 0), 0u);
    EXPECT_LE(queued[i].size(), desktop::MAILTO_MAX_LINK);
    EXPECT_GE(queued[i].size(), desktop::MAILTO_MAX_LINK - 2);
  }

  // Never inside a character or an escape.
  struct Case {
    std::string tail;  // what stands right before the limit
    std::string rest;  // what follows it
    std::string kept;  // what of the tail stays
  } cases[] = {{"%2", "0z", ""},
               {"%20", "zz", "%20"},
               {"x%", "41", "x"},
               {"\xC3\xBC", "zz", "\xC3\xBC"},
               {"\xE2\x82", "\xACz", ""}};
  for (const auto& c : cases) {
    std::string link(desktop::MAILTO_MAX_LINK - c.tail.size(), 'a');
    link.replace(0, 7, "mailto:");
    const std::size_t before = link.size();
    link += c.tail + c.rest;
    desktop::push_mailto(shell::app(), link);
    const Links got = desktop::take_mailto();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(before), c.kept) << c.tail;
  }
}

}  // namespace
