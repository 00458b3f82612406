// Parsing: deep nesting within its limit, empty input, malformed messages as servers hand them out, headers
// without the empty line that ends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "deep_mail.h"
#include "mime/mime.h"

namespace {

model::MessageDetail view(const std::string& raw) {
  auto m = mime::parse(raw);
  EXPECT_TRUE(m.ok());
  return mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, {});
}

TEST(MimeParse, DeepNestingKeepsHeadersAndWhatLiesWithin) {
  // Multipart containers below the 64th level are left out with everything in them; the headers and the parts
  // above stay. Embedded messages are attachments and their insides are never walked.
  struct Case {
    std::string raw;
    std::size_t parts;
    std::optional<std::string> html, text;
  };
  const Case cases[] = {
      {deepmail::nested_multiparts(10, "shallow"), 11, std::nullopt, "at the bottom"},
      {deepmail::nested_multiparts(3000, "deep"), 64, std::nullopt, std::nullopt},
      {deepmail::nested_messages(2000, "messages"), 3, "<p>The readable part</p>", "The readable part"},
  };
  for (const auto& c : cases) {
    auto m = mime::parse(c.raw);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->parts().size(), c.parts);
    const auto d = mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, {});
    SCOPED_TRACE(d.subject);
    ASSERT_TRUE(d.from);
    EXPECT_EQ(d.from->address, "deep@example.org");
    EXPECT_EQ(d.date, "2024-03-05T09:20:30.000Z");
    EXPECT_EQ(d.html, c.html);
    EXPECT_EQ(d.text, c.text);
  }
}

TEST(MimeParse, EmptyInputFailsToParse) {
  auto m = mime::parse("");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), error::MailError(error::Code::Unknown, "message not readable"));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Malformed messages as real servers hand them out: each opens with its text, byte for byte as stored in
// <name>.txt beside it, and nothing of it turns into an attachment.
TEST(MimeParse, MalformedMessagesOpenWithTheirText) {
  const auto dir = std::filesystem::path(QUENLOR_FIXTURES) / "mime" / "malformed";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 6u);
  for (const auto& eml : files) {
    SCOPED_TRACE(eml.filename().string());
    const std::string stem = eml.stem().string();
    const auto d = view(slurp(eml));
    auto want = eml;
    want.replace_extension(".txt");
    EXPECT_EQ(d.text, slurp(want));
    EXPECT_EQ(d.html, std::nullopt);
    EXPECT_TRUE(d.attachments.empty());
    if (stem == "no_header") {
      EXPECT_EQ(d.subject, "");
      EXPECT_EQ(d.from, std::nullopt);
      EXPECT_TRUE(d.to.empty());
    } else {
      EXPECT_NE(d.subject, "");
      EXPECT_EQ(d.date, "2024-03-05T09:20:30.000Z");
      ASSERT_TRUE(d.from);
      EXPECT_EQ(d.to.size(), 1u);
    }
  }
}

// Where the headers end without an empty line: the lines before it stay headers, the rest is the body, with
// the message's own line ends; a mailbox separator line is not taken for the body.
TEST(MimeParse, HeadersWithoutEmptyLine) {
  struct Case {
    std::string raw;
    std::string subject;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Subject: a\nbody at once\nTo: b@c.d\n", "a", "body at once\nTo: b@c.d\n"},
      {"Subject: a\r\n folded\r\nX-Odd :  spaced\r\nbody\r\n", "a folded", "body\n"},
      {"From x@y.z Tue Mar  5 10:20:30 2024\nSubject: mbox\n\nbody\n", "mbox", "body\n"},
      {" starts with a blank\nSubject: x\n", "", " starts with a blank\nSubject: x\n"},
      {"Subject: only headers\r\n", "only headers", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto d = view(c.raw);
    EXPECT_EQ(d.subject, c.subject);
    if (c.text)
      EXPECT_EQ(d.text, c.text);
    else
      EXPECT_TRUE(!d.text || d.text->empty());
  }
}

}  // namespace

// A message of more parts than the reader lists is read up to its part number kMaxParts, whichever
// multipart the parts stand in: the first attachments keep their numbers; one part fewer reads whole.
TEST(MimeParse, AMessageOfMorePartsThanTheReaderListsKeepsItsFirstParts) {
  auto message = [](std::size_t attachments, bool nested) {
    std::string m =
        "From: a@example.org\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: text/plain\r\n\r\nHallo\r\n";
    if (nested) m += "--outer\r\nContent-Type: multipart/mixed;\r\n\tBOUNDARY=inner\r\n\r\n";
    const std::string sep = nested ? "--inner" : "--outer";
    for (std::size_t i = 0; i < attachments; ++i)
      m += sep +
           "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f" +
           std::to_string(i) + ".bin\"\r\n\r\nxyz\r\n";
    if (nested) m += "--inner--\r\n";
    return m + "--outer--\r\n";
  };
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    const std::size_t containers = nested ? 2 : 1;  // the multiparts before the attachments
    const std::size_t fits = mime::kMaxParts - containers - 1;
    auto whole = mime::parse(message(fits, nested));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->parts().size(), mime::kMaxParts);
    EXPECT_EQ(whole->lists().attachments.size(), fits);
    auto cut = mime::parse(message(mime::kMaxParts + 500, nested));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->parts().size(), mime::kMaxParts);
    const auto view = mime::detail(model::MessageRef{"a", "INBOX", 1}, *cut, {});
    ASSERT_EQ(view.attachments.size(), fits);
    EXPECT_EQ(view.attachments.front().filename, "f0.bin");
    EXPECT_EQ(view.attachments.back().filename, "f" + std::to_string(fits - 1) + ".bin");
    EXPECT_EQ(view.text, "Hallo");
  }
}
