// A failed IMAP command as the core's error: response codes and the client's own failures.
#include <gtest/gtest.h>

#include "imap/failure.h"

namespace {

using error::Code;
using error::MailError;

// Each case is a server refusal's bracketed response code and text. Only the code's first
// space-separated word counts, matched in any ASCII case. So "overquota" and "OVERQUOTA Storage
// 100" both map to TooLarge, while "LIMITED", "ALERT" and a code with a leading blank fall to
// Unknown.
TEST(ErrorFromImap, ServerCodes) {
  struct Case {
    std::string code, text;
    Code want;
    std::string detail;
  };
  const Case cases[] = {
      {"TRYCREATE", "no such mailbox", Code::NoFolder, "[TRYCREATE] no such mailbox"},
      {"NONEXISTENT", "gone", Code::NoFolder, "[NONEXISTENT] gone"},
      {"overquota", "full", Code::TooLarge, "[overquota] full"},
      {"OVERQUOTA Storage 100", "full", Code::TooLarge, "[OVERQUOTA Storage 100] full"},
      {"LIMIT", "x", Code::TooLarge, "[LIMIT] x"},
      {"TooBig", "x", Code::TooLarge, "[TooBig] x"},
      {"LIMITED", "x", Code::Unknown, "[LIMITED] x"},
      {"UNAVAILABLE", "try later", Code::Unreachable, "[UNAVAILABLE] try later"},
      {"", "plain refusal", Code::Unknown, "plain refusal"},
      {" TRYCREATE", "x", Code::Unknown, "[ TRYCREATE] x"},
      {"ALERT", "x", Code::Unknown, "[ALERT] x"},
      {"TRYCREATE\tx", "t", Code::Unknown, "[TRYCREATE\tx] t"},  // only U+0020 separates words
      {"tr\xC4\xB1"
       "create",
       "t", Code::Unknown,
       "[tr\xC4\xB1"
       "create] t"},  // no non-ASCII case mapping
      {"", "", Code::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Every server failure here yields a detail: "[code] text", or the bare text when the code is
    // empty. So the all-empty case gives an empty detail rather than none.
    MailError e = imap::mail_error(imap::Failure(imap::Failure::Server{c.code, c.text}));
    EXPECT_EQ(e.code, c.want);
    ASSERT_TRUE(e.detail);
    EXPECT_EQ(*e.detail, c.detail);
  }
}

// A failure that already carries a core error comes back equal to it, whether or not that error
// has a detail string.
TEST(ErrorFromImap, CarriedErrorPassesUnchanged) {
  EXPECT_EQ(imap::mail_error(imap::Failure(MailError(Code::Timeout, "read timed out"))),
            MailError(Code::Timeout, "read timed out"));
  EXPECT_EQ(imap::mail_error(imap::Failure(MailError(Code::TooLarge))), MailError(Code::TooLarge));
}

}  // namespace
