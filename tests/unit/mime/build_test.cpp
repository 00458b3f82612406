// Built messages, checked by reading them back: headers and their order, encodings, CRLF line ends, Bcc only
// when asked, and no control character from the draft reaching a header line.
#include <gtest/gtest.h>

#include "mime/mime.h"

namespace {

model::Draft draft() {
  model::Draft d;
  d.id = "d1";
  d.account_id = "acc";
  d.to = {"Jürgen Müller <j@x.de>, \"Doe, John\" <john@y.com>", "plain@z.org"};
  d.cc = {"c@z.org"};
  d.bcc = {"hidden@z.org"};
  d.subject = "  Grüße aus Köln ";
  d.html = "<p>Hallo <b>Welt</b> ü</p>";
  d.text = "Hallo Welt ü\r\nZeile 2 " + std::string(1200, 'x');
  d.in_reply_to = "<orig@x.de>";
  d.references = std::vector<std::string>{"<root@x.de>", "<>", "  orig@x.de "};
  return d;
}

const model::Identity kAnna{"Anna Beispiel", "anna@example.org"};

// Uses EXPECT rather than ASSERT because the helper returns a value; on failure it returns an
// empty string so the caller's later checks fail.
std::string built(const model::Draft& d, const model::Identity& id = kAnna,
                  const std::vector<mime::Attachment>& atts = {}, bool bcc = false) {
  auto r = mime::build(d, id, atts, bcc);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

std::string header_block(const std::string& raw) {
  // The +2 keeps the CRLF of the last header line, so each line in the block ends in CRLF, which
  // header_names relies on.
  return raw.substr(0, raw.find("\r\n\r\n") + 2);
}

// Header names of the top-level header block, in order.
std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  const std::string h = header_block(raw);
  std::size_t pos = 0;
  while (pos < h.size()) {
    const std::size_t end = h.find("\r\n", pos);
    const std::string line = h.substr(pos, end - pos);
    // A line starting with a blank or tab continues a folded header and gives no name; a name is
    // the text before the first colon.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  return names;
}

// "<" + a hyphenated lower-case version-4 UUID + "@" + domain + ">".
bool uuid_at(const std::string& id, const std::string& domain) {
  // The length is '<', 36 UUID characters, '@', the domain and '>'; for example.org that is 1 + 36
  // + 1 + 11 + 1 = 50.
  if (id.size() != 1 + 36 + 1 + domain.size() + 1 || id.front() != '<' || id.back() != '>') return false;
  // Offset 37 comes right after '<' and the 36 UUID characters.
  if (id.substr(37, domain.size() + 1) != "@" + domain) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = id[1 + i];
    // Hyphens sit at offsets 8, 13, 18 and 23 of the UUID, the 8-4-4-4-12 grouping.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // id[15] is UUID offset 14, the version digit, which must be 4. id[20] is UUID offset 19, the
  // variant digit, which must be one of 8, 9, a or b.
  return id[15] == '4' && std::string("89ab").find(id[20]) != std::string::npos;
}

// Checks the wire form: only 7-bit bytes, CR and LF only as a CRLF pair, no other control byte but
// tab, and at most 998 octets before each CRLF. An ASSERT inside this helper ends only the helper,
// not the calling test.
void expect_wire_form(const std::string& raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    ASSERT_LT(c, 0x80u) << "8-bit byte at " << i;
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
    }
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\n') << "bare CR at " << i;
    }
    if (c < 0x20 && c != '\r' && c != '\n' && c != '\t') {
      FAIL() << "control byte at " << i;
    }
  }
  std::size_t start = 0;
  // Only stretches that end in CRLF are measured. NoLineOverTheLimit also checks that the message
  // ends in CRLF, so there no stretch is left out.
  for (std::size_t end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2)
    ASSERT_LE(end - start, 998u);
}

TEST(MimeBuild, HeadersBodiesAndWireForm) {
  const std::string raw = built(draft());
  expect_wire_form(raw);
  const auto names = header_names(raw);
  // The builder writes these headers first and in this order, From first and References last;
  // headers after them are not checked here.
  const std::vector<std::string> want{"From", "Subject", "Message-Id",  "Date",
                                      "To",   "Cc",      "In-Reply-To", "References"};
  // Asserted first so that begin() + want.size() stays inside names.
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + want.size()), want);
  // Finding Date right after a CRLF shows it starts a header line and is not just text inside
  // another header.
  EXPECT_NE(header_block(raw).find("\r\nDate: "), std::string::npos);

  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  const auto d = mime::detail(model::MessageRef{"acc", "Sent", 1}, *m, {});
  EXPECT_EQ(d.subject, "Grüße aus Köln");
  EXPECT_EQ(d.from, (model::Address{"Anna Beispiel", "anna@example.org"}));
  EXPECT_EQ(d.to,
            (std::vector<model::Address>{
                {"Jürgen Müller", "j@x.de"}, {"Doe, John", "john@y.com"}, {std::nullopt, "plain@z.org"}}));
  EXPECT_EQ(d.cc, (std::vector<model::Address>{{std::nullopt, "c@z.org"}}));
  EXPECT_TRUE(d.bcc.empty());
  // With Bcc not asked for, the hidden address is nowhere in the bytes, not only missing from the
  // Bcc list.
  EXPECT_EQ(raw.find("hidden@z.org"), std::string::npos);
  EXPECT_EQ(d.in_reply_to, "<orig@x.de>");
  EXPECT_EQ(d.references, (std::vector<std::string>{"<root@x.de>", "<orig@x.de>"}));
  ASSERT_TRUE(d.message_id);
  EXPECT_TRUE(uuid_at(*d.message_id, "example.org")) << *d.message_id;
  // The text reads back with LF line ends and its 1200-character line whole, so wrapping done for
  // the wire is undone on reading.
  EXPECT_EQ(d.text, "Hallo Welt ü\nZeile 2 " + std::string(1200, 'x'));
  // The builder wraps the draft's HTML in a full document with a UTF-8 meta tag and a styled body.
  EXPECT_EQ(
      d.html,
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"font-family:-apple-system,"
      "'Segoe UI',Roboto,sans-serif;font-size:14px;line-height:1.5\"><p>Hallo <b>Welt</b> "
      "ü</p></body></html>");
  EXPECT_TRUE(d.attachments.empty());
  EXPECT_NE(raw.find("Content-Type: multipart/alternative"), std::string::npos);
  EXPECT_NE(raw.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(raw.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
}

TEST(MimeBuild, BccOnlyWhenAsked) {
  const std::string with = built(draft(), kAnna, {}, true);
  auto m = mime::parse(with);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(mime::detail({}, *m, {}).bcc, (std::vector<model::Address>{{std::nullopt, "hidden@z.org"}}));
  auto d = draft();
  d.bcc.clear();
  // Even with Bcc asked for, an empty Bcc list writes no Bcc header.
  EXPECT_EQ(header_block(built(d, kAnna, {}, true)).find("Bcc:"), std::string::npos);
}

TEST(MimeBuild, AttachmentsAfterTheBodies) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // Per the types list, the message/rfc822 and multipart types and the type with CRLF in it go out
  // as application/octet-stream, and "Text/Plain" goes out lower-cased.
  const std::vector<mime::Attachment> atts{
      {"Bericht ü.pdf", "application/pdf", binary},
      {"fwd.eml", "message/rfc822", "Subject: x\r\n\r\nhi\r\n"},
      {"parts", "multipart/mixed", "--x--"},
      {"odd", "text/plain\r\nX-Evil: 1", "text"},
      {"CAPS.TXT", "Text/Plain", "ü"},
  };
  const std::string raw = built(draft(), kAnna, atts);
  expect_wire_form(raw);
  // The CRLF in the fourth content type produces no X-Evil header, and the text appears nowhere in
  // the bytes.
  EXPECT_EQ(raw.find("X-Evil"), std::string::npos);
  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  const auto all = mime::all_attachments(*m);
  ASSERT_EQ(all.size(), atts.size());
  const char* types[] = {"application/pdf", "application/octet-stream", "application/octet-stream",
                         "application/octet-stream", "text/plain"};
  for (std::size_t i = 0; i < atts.size(); ++i) {
    SCOPED_TRACE(i);
    auto a = mime::attachment(*m, i);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->filename, atts[i].filename);
    EXPECT_EQ(a->content_type, types[i]);
    EXPECT_EQ(a->data, atts[i].data);
  }
  // A non-ASCII filename goes out in the filename* form with percent-encoded UTF-8: the space
  // becomes %20 and ü becomes %C3%BC.
  EXPECT_NE(raw.find("Content-Disposition: attachment; filename*=UTF-8''Bericht%20%C3%BC.pdf"),
            std::string::npos);
}

TEST(MimeBuild, NoControlCharacterReachesAHeader) {
  model::Draft d = draft();
  d.subject = "Hi\r\nBcc: evil@x.org\x01\xc2\x85";
  d.to = {"\"Eve\r\nX-Evil: 1\" <eve@x.org>", "bob\r\n@x.org"};
  d.in_reply_to = "<id\r\nX-Evil: 2@x>";
  // A reference with LF or DEL in it is dropped, leaving only "<ok@x>".
  d.references = std::vector<std::string>{"<ok@x>", "<bad\n@x>", "<bad\x7f@x>"};
  const model::Identity id{"Anna\r\nX-Evil: 3", "anna@exa\r\nmple.org"};
  const std::vector<mime::Attachment> atts{{"a\r\nContent-Type: text/html\r\n.pdf", "application/pdf", "x"}};
  const std::string raw = built(d, id, atts, true);
  expect_wire_form(raw);
  // No injected header line anywhere (headers of the parts included).
  for (const char* injected : {"\r\nBcc: evil", "\r\nX-Evil", "\r\nContent-Type: text/html\r\n."})
    EXPECT_EQ(raw.find(injected), std::string::npos) << injected;
  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  const auto v = mime::detail({}, *m, {});
  EXPECT_EQ(v.subject, "Hi  Bcc: evil@x.org");
  EXPECT_EQ(v.in_reply_to, std::nullopt);
  EXPECT_EQ(v.references, std::vector<std::string>{"<ok@x>"});
  ASSERT_TRUE(v.from);
  EXPECT_EQ(v.from->address, "anna@example.org");
  ASSERT_EQ(v.attachments.size(), 1u);
  EXPECT_EQ(v.attachments[0].filename, "a  Content-Type: text/html  .pdf");
}

TEST(MimeBuild, ReplyHeaderEdges) {
  struct Case {
    std::optional<std::string> in_reply_to;
    std::optional<std::vector<std::string>> references;
    const char* want_in_reply_to;  // nullptr: no header
    const char* want_references;
  };
  // "<>" and " <<>> " give empty ids, so no headers are written. "< >" keeps its blank and is
  // written, and only the header's start is checked. An empty list writes no References. "a@b" is
  // bracketed, and the ids are joined by one space.
  const Case cases[] = {
      {"<>", std::vector<std::string>{"<>", " <<>> "}, nullptr, nullptr},
      {"  <>  ", std::nullopt, nullptr, nullptr},
      {"< >", std::vector<std::string>{}, "In-Reply-To: <", nullptr},  // the builder writes the id its way
      {std::nullopt, std::vector<std::string>{"a@b", "<c@d>"}, nullptr, "References: <a@b> <c@d>"},
  };
  for (const auto& c : cases) {
    model::Draft d = draft();
    d.in_reply_to = c.in_reply_to;
    d.references = c.references;
    const std::string h = header_block(built(d));
    SCOPED_TRACE(h);
    if (c.want_in_reply_to)
      EXPECT_NE(h.find(std::string("\r\n") + c.want_in_reply_to), std::string::npos);
    else
      EXPECT_EQ(h.find("In-Reply-To"), std::string::npos);
    if (c.want_references)
      EXPECT_NE(h.find(std::string("\r\n") + c.want_references + "\r\n"), std::string::npos);
    else
      EXPECT_EQ(h.find("References"), std::string::npos);
  }
}

TEST(MimeBuild, MinimalDraftAndSender) {
  model::Draft d;
  d.id = "d";
  d.account_id = "a";
  // With an empty name, From is the bare address; an empty Subject header is still written, right
  // after From.
  const std::string raw = built(d, model::Identity{"", "solo@host.example"});
  expect_wire_form(raw);
  EXPECT_EQ(raw.rfind("From: solo@host.example\r\nSubject: \r\n", 0), 0u);
  // An account set up without a name is named by its address: the header still says the address once.
  for (const char* name : {"solo@host.example", " Solo@Host.Example "}) {
    const std::string same = built(d, model::Identity{name, "solo@host.example"});
    EXPECT_EQ(same.rfind("From: solo@host.example\r\n", 0), 0u) << name;
  }
  EXPECT_EQ(
      built(d, model::Identity{"Solo", "solo@host.example"}).rfind("From: Solo <solo@host.example>\r\n", 0),
      0u);
  for (const char* absent : {"\r\nTo:", "\r\nCc:", "\r\nBcc:", "\r\nIn-Reply-To:", "\r\nReferences:"})
    EXPECT_EQ(header_block(raw).find(absent), std::string::npos) << absent;
  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  const auto& lists = m->lists();
  ASSERT_EQ(lists.text_body.size(), 1u);
  EXPECT_EQ(mime::body_text(m->parts()[lists.text_body[0]]), "");
  ASSERT_EQ(lists.html_body.size(), 1u);
  EXPECT_EQ(mime::body_text(m->parts()[lists.html_body[0]]), "");
  EXPECT_NE(raw.find("<body style="), std::string::npos);

  // No at sign: the Message-ID falls back to localhost. Two builds never share a Message-ID.
  auto a = mime::parse(built(d, model::Identity{"", "nobody"}));
  auto b = mime::parse(built(d, model::Identity{"", "nobody"}));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->message_id() && b->message_id());
  EXPECT_TRUE(a->message_id()->ends_with("@localhost"));
  // Two builds of the same draft and sender give different ids, which comes from the random UUID
  // part.
  EXPECT_NE(*a->message_id(), *b->message_id());
}

// Every line of the built bytes holds at most 998 octets before its CRLF, the last part's last line and a
// body's last line without a line end included, and every body and attachment reads back unchanged.
// Every attachment reads back with the very bytes it was given, whatever its type and line ends, and goes
// out in base64 (the 7-bit pass would leave text-like files unencoded and the CRLF writing alter them).
TEST(MimeBuild, AttachmentsKeepEveryByte) {
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
  // The (pointer, length) constructor keeps the NUL byte; a plain C string would end at it.
  std::string eight_bit = std::string("a\0b\n", 4);
  for (int c = 0x80; c < 0x100; ++c) eight_bit += static_cast<char>(c);
  // The cases cover LF, CRLF and bare CR line ends, mixed ends, no final line end, a 999-character
  // line, "From " and dot lines, 8-bit bytes, an empty file, and text under non-text types.
  const std::vector<mime::Attachment> atts{
      {"run.sh", "application/x-shellscript", "#!/bin/sh\necho hi\nexit 0\n"},
      {"crlf.txt", "text/plain", "one\r\ntwo\r\n"},
      {"cr.txt", "text/plain", "one\rtwo\r"},
      {"mixed.txt", "text/plain", "a\nb\r\nc\rd\n\r"},
      {"no-end.txt", "text/plain", "no final newline"},
      {"long.txt", "text/plain", std::string(999, 'L') + "\n"},
      {"mbox.txt", "text/plain", "From here\n.\n.dot\nFrom \n"},
      {"bytes.txt", "text/plain", eight_bit},
      {"empty.bin", "application/octet-stream", ""},
      {"table.csv", "application/octet-stream", "a,b\n1,2\n3,4\n"},
      {"doc.pdf", "application/pdf", pdf},
  };
  const std::string raw = built(draft(), kAnna, atts);
  expect_wire_form(raw);
  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  for (std::size_t i = 0; i < atts.size(); ++i) {
    SCOPED_TRACE(atts[i].filename);
    auto a = mime::attachment(*m, i);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->data, atts[i].data);
    // These ASCII names go out unquoted after "filename=", so the plain search finds each part's
    // Content-Disposition.
    const std::size_t at = raw.find("filename=" + atts[i].filename);
    ASSERT_NE(at, std::string::npos);
    // The last "\r\n--" before the filename is the boundary line that opens this part; part_head
    // runs to the blank line that ends the part's headers.
    const std::size_t part_start = raw.rfind("\r\n--", at);
    const std::string part_head = raw.substr(part_start, raw.find("\r\n\r\n", at) - part_start);
    // Every attachment goes out in base64, text-like ones included.
    EXPECT_NE(part_head.find("Content-Transfer-Encoding: base64"), std::string::npos) << part_head;
  }
}

TEST(MimeBuild, NoLineOverTheLimit) {
  const std::string image(4000, 'Q');
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> text;
    std::vector<mime::Attachment> atts;
  };
  // The cases cover a 5000-character HTML paragraph, a 4000-character inline image, a
  // 2000-character last text line with no line end, a text line of exactly 998 octets, and ASCII
  // attachments with long lines.
  const std::vector<Case> cases{
      {"one html paragraph", "<p>" + std::string(5000, 'x') + "</p>", "short", {}},
      {"inline image in the html",
       "<p>Bild:</p><img src=\"data:image/png;base64," + image + "\">",
       "Bild:",
       {}},
      {"long last text line without line end", "<p>x</p>", "first line\n" + std::string(2000, 'y'), {}},
      {"text line of exactly 998 octets", "<p>x</p>", std::string(998, 'z'), {}},
      {"long lines in ascii attachments",
       "<p>x</p>",
       "see attached",
       {{"data.csv", "text/csv", "a;b\r\n" + std::string(3000, 'c')},
        {"data.json", "application/json", "{\"k\":\"" + std::string(1500, 'v') + "\"}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Draft d;
    d.id = "d";
    d.account_id = "a";
    d.to = {"bob@example.org"};
    d.html = c.html;
    d.text = c.text;
    const std::string raw = built(d, kAnna, c.atts);
    ASSERT_GE(raw.size(), 2u);
    // With the message ending in CRLF, the loop below measures every line, the last included.
    ASSERT_EQ(raw.substr(raw.size() - 2), "\r\n");
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2)
      ASSERT_LE(end - start, 998u) << "line at " << start;
    expect_wire_form(raw);

    auto m = mime::parse(raw);
    ASSERT_TRUE(m.ok());
    const auto v = mime::detail({}, *m, {});
    // A draft without text reads back as an empty text.
    EXPECT_EQ(v.text, c.text.value_or(""));
    // Only the tail is compared, because the builder adds its document wrapper in front.
    EXPECT_TRUE(v.html.value_or("").ends_with(">" + c.html + "</body></html>"));
    for (std::size_t i = 0; i < c.atts.size(); ++i) {
      auto a = mime::attachment(*m, i);
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a->data, c.atts[i].data);
    }
  }
}

// The list is split at commas and semicolons outside quotes, and the empty string gives no
// address. "broken <" still gives an entry: the name "broken" and the address "broken<".
TEST(MimeBuild, OutList) {
  EXPECT_EQ(mime::out_list({"Anna <a@x.org>, \"B, C\" <b@y.org>; c@z.org", "", "broken <"}),
            (std::vector<model::Address>{
                {"Anna", "a@x.org"}, {"B, C", "b@y.org"}, {std::nullopt, "c@z.org"}, {"broken", "broken<"}}));
}

}  // namespace
