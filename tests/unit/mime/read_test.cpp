// The part lists and the reader's view of built-up messages (inline images, previews, budgets, names).
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "deep_mail.h"
#include "mime/mime.h"

namespace {

using mime::Kind;
using mime::PartShape;

// ---- the part lists, on part shapes ----

struct Tree {
  // Part shapes whose positions are the indices the expectations name.
  std::vector<PartShape> shapes;
  // Adds a part with the given type and returns its index. A given parent must be an index that
  // was returned earlier.
  std::size_t add(std::string type, std::optional<std::size_t> parent = std::nullopt, bool attachment = false,
                  bool named = false) {
    PartShape s;
    s.type = type;
    s.attachment = attachment;
    s.named = named;
    // The kind is set from the type string: multipart/, text/html, other text/, message/rfc822.
    // Any other type leaves the default.
    if (type.starts_with("multipart/"))
      s.kind = Kind::Multipart;
    else if (type == "text/html")
      s.kind = Kind::Html;
    else if (type.starts_with("text/"))
      s.kind = Kind::Text;
    else if (type == "message/rfc822")
      s.kind = Kind::Message;
    shapes.push_back(s);
    if (parent) shapes[*parent].children.push_back(shapes.size() - 1);
    return shapes.size() - 1;
  }
};

using L = std::vector<std::size_t>;

TEST(MimePartLists, BodyStructures) {
  struct Case {
    const char* name;
    Tree tree;
    L html, text, attachments;
  };
  std::vector<Case> cases;
  {
    Tree t;
    t.add("text/plain");
    // A single text part is used for both bodies.
    cases.push_back({"single text", t, {0}, {0}, {}});
  }
  {
    Tree t;
    auto a = t.add("multipart/alternative");
    t.add("text/plain", a);
    t.add("text/html", a);
    cases.push_back({"alternative", t, {2}, {1}, {}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    auto a = t.add("multipart/alternative", m);
    t.add("text/plain", a);
    auto r = t.add("multipart/related", a);
    t.add("text/html", r);
    t.add("image/png", r);
    t.add("application/pdf", m, true, true);
    // The PNG at 5 follows the HTML inside related and is listed beside the PDF at 6.
    cases.push_back({"mixed(alternative(text, related(html, image)), pdf)", t, {4}, {2}, {5, 6}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("text/plain", m);
    t.add("image/jpeg", m);
    t.add("text/plain", m);
    // The inline JPEG at 2 is in every list.
    cases.push_back({"inline image between texts", t, {1, 2, 3}, {1, 2, 3}, {2}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("text/plain", m);
    t.add("text/plain", m, false, true);
    t.add("text/plain", m, true, false);
    cases.push_back({"named and attached texts", t, {1}, {1}, {2, 3}});
  }
  {
    Tree t;
    auto a = t.add("multipart/alternative");
    t.add("text/html", a);
    cases.push_back({"alternative with HTML only", t, {1}, {1}, {}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("message/rfc822", m);
    t.add("text/calendar", m);
    t.add("application/octet-stream", m);
    // The message, the calendar and the binary part are attachments only.
    cases.push_back({"embedded message, calendar, binary", t, {}, {}, {1, 2, 3}});
  }
  {
    Tree t;
    auto a = t.add("multipart/alternative");
    t.add("text/plain", a);
    auto m = t.add("multipart/mixed", a);
    t.add("text/html", m);
    t.add("image/gif", m);
    cases.push_back({"alternative(text, mixed(html, image))", t, {3, 4}, {1}, {4}});
  }
  {
    Tree t;
    auto r = t.add("multipart/related");
    t.add("text/html", r);
    t.add("text/plain", r);
    // Only the first child of related is inline. The plain part at 2 becomes an attachment, and
    // the text body falls back to the HTML at 1.
    cases.push_back({"related keeps only its first part inline", t, {1}, {1}, {2}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("text/plain", m, true);
    // The attachment flag alone keeps the text out of both bodies.
    cases.push_back({"a text marked as attachment", t, {}, {}, {1}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lists = mime::part_lists(c.tree.shapes);
    EXPECT_EQ(lists.html_body, c.html);
    EXPECT_EQ(lists.text_body, c.text);
    EXPECT_EQ(lists.attachments, c.attachments);
  }
  // No shapes give empty lists.
  EXPECT_EQ(mime::part_lists({}), mime::PartLists{});
}

// ---- the reader's view ----

std::string base64(const std::string& data) {
  // Encodes with GLib, which returns a NUL-terminated string that must be released with g_free. A
  // CRLF goes after every 76th character. For example, 100 characters come out as 76, CRLF, 24.
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out;
  for (std::size_t i = 0; b[i]; ++i) {
    out += b[i];
    if (i % 76 == 75) out += "\r\n";
  }
  g_free(b);
  return out;
}

// An image part for related(). If cid is empty, no Content-ID header is written. size is the
// number of filler bytes. extra_headers is inserted verbatim and must end in CRLF.
struct Img {
  std::string type;
  std::optional<std::string> cid;
  std::size_t size;
  std::string extra_headers;
};

// multipart/related: the HTML, then the images.
std::string related(const std::string& html, const std::vector<Img>& images) {
  // Fixed From, Date and Subject headers with boundary B. The HTML is always the first part, so
  // the images get indices from 1.
  std::string m =
      "From: a@b.c\r\nDate: Tue, 05 Mar 2024 10:20:30 +0100\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/html; "
      "charset=utf-8\r\n\r\n" +
      html + "\r\n";
  // Each image is filled with the next letter, so the first image holds only 'a' and the second
  // only 'b'. The expected Base64 prefixes YWFh and YmJi follow from this.
  char fill = 'a';
  for (const auto& img : images) {
    m += "--B\r\nContent-Type: " + img.type + "\r\nContent-Transfer-Encoding: base64\r\n" + img.extra_headers;
    if (img.cid) m += "Content-ID: <" + *img.cid + ">\r\n";
    m += "\r\n" + base64(std::string(img.size, fill++)) + "\r\n";
  }
  return m + "--B--\r\n";
}

// Like the helper in the other test files, but with message flags passed through.
model::MessageDetail view(const std::string& raw, const std::set<std::string>& flags = {}) {
  auto m = mime::parse(raw);
  EXPECT_TRUE(m.ok());
  return mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, flags);
}

// 4,999,999 bytes are inlined and 5,000,000 are not, so the limit lies between them. The big image
// keeps its cid reference, stays the only attachment at MIME index 1, and gets no preview.
TEST(MimeDetail, InlineImageSizeLimit) {
  const auto d = view(related("<img src=\"cid:small\"><img src=\"cid:big\">",
                              {{"image/png", "small", 4'999'999, ""}, {"image/png", "big", 5'000'000, ""}}));
  ASSERT_TRUE(d.html);
  // The data URI takes the place of the first reference, at offset 0, and starts with the Base64
  // of "aaa".
  EXPECT_EQ(d.html->find("<img src=\"data:image/png;base64,YWFh"), 0u);
  EXPECT_EQ(d.html->find("cid:small"), std::string::npos);
  EXPECT_NE(d.html->find("<img src=\"cid:big\">"), std::string::npos);
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].index, 1u);
  EXPECT_EQ(d.attachments[0].size, 5'000'000u);
  EXPECT_EQ(d.attachments[0].preview, std::nullopt);
}

// A reference must match a whole id inside a double- or single-quoted value. "cid:img1" must not
// hit inside "cid:img10", and the unquoted cid:img1.y stays as it is.
TEST(MimeDetail, CidMatchesWholeReferencesOnly) {
  const auto d = view(related("<img src=\"cid:img10\"><img src='cid:img1'>x cid:img1.y",
                              {{"image/png", "img1", 3, ""}, {"image/gif", "img10", 3, ""}}));
  ASSERT_TRUE(d.html);
  // "aaa" and "bbb" in Base64.
  EXPECT_EQ(*d.html,
            "<img src=\"data:image/gif;base64,YmJi\"><img src='data:image/png;base64,YWFh'>x cid:img1.y");
  EXPECT_TRUE(d.attachments.empty());
}

TEST(MimeDetail, CidIdsWithOtherCharactersAndRepeatedIds) {
  // An id holding a blank is found by a plain scan; a second image with the same id gets no reference.
  const auto d =
      view(related("<img src=\"cid:x y\"><img src=\"cid:dup\">",
                   {{"image/png", "x y", 3, ""}, {"image/png", "dup", 3, ""}, {"image/gif", "dup", 3, ""}}));
  // The first "dup" image, filled with 'b', answers both references to "dup". The GIF, filled with
  // 'c', stays unused.
  EXPECT_EQ(*d.html, "<img src=\"data:image/png;base64,YWFh\"><img src=\"data:image/png;base64,YmJi\">");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].index, 2u);
}

TEST(MimeDetail, InlineGrowthIsBounded) {
  // 4,999,999 bytes are 6,666,668 Base64 characters; six references exceed the budget of 32 MiB, so the image
  // stays an attachment and the HTML keeps its references. (Big texts are compared with EXPECT_TRUE so that a
  // failure does not print megabytes.)
  auto refs = [](int n) {
    // Builds n identical references to one image.
    std::string h;
    for (int i = 0; i < n; ++i) h += "<img src=\"cid:x\">";
    return h;
  };
  // 6 × 6,666,668 = 40,000,008 characters, which is more than 33,554,432 (32 MiB).
  const auto d = view(related(refs(6), {{"image/png", "x", 4'999'999, ""}}));
  ASSERT_TRUE(d.html);
  EXPECT_TRUE(*d.html == refs(6));
  ASSERT_EQ(d.attachments.size(), 1u);

  // 4 × 6,666,668 = 26,666,672 characters fit within 33,554,432, so all four references are
  // inlined and no attachment is left.
  const auto e = view(related(refs(4), {{"image/png", "x", 4'999'999, ""}}));
  EXPECT_TRUE(e.attachments.empty());
  EXPECT_EQ(e.html->find("cid:x"), std::string::npos);
  EXPECT_LE(e.html->size(), refs(4).size() + mime::INLINE_BUDGET);
}

// The images have no Content-ID, so all five are plain attachments. Only their preview differs: by
// size, with 3,000,000 bytes already too many, and by type, where SVG and BMP get none.
TEST(MimeDetail, PreviewLimitsAndTypes) {
  const auto d = view(related("<p>hi</p>", {{"image/png", std::nullopt, 2'999'999, ""},
                                            {"image/png", std::nullopt, 3'000'000, ""},
                                            {"image/svg+xml", std::nullopt, 10, ""},
                                            {"image/bmp", std::nullopt, 10, ""},
                                            {"IMAGE/JPG", std::nullopt, 3, ""}}));
  ASSERT_EQ(d.attachments.size(), 5u);
  ASSERT_TRUE(d.attachments[0].preview);
  EXPECT_EQ(d.attachments[0].preview->substr(0, 26), "data:image/png;base64,YWFh");
  EXPECT_EQ(d.attachments[1].preview, std::nullopt);
  EXPECT_EQ(d.attachments[2].preview, std::nullopt);
  EXPECT_EQ(d.attachments[3].preview, std::nullopt);
  // The fifth image is filled with 'e', so its Base64 is "ZWVl". The upper-case type appears
  // lower-cased in both the preview and content_type.
  EXPECT_EQ(d.attachments[4].preview, "data:image/jpg;base64,ZWVl");
  EXPECT_EQ(d.attachments[4].content_type, "image/jpg");
}

TEST(MimeDetail, ThousandsOfImagePartsAreBounded) {
  // Every image referenced: the first INLINE_IMAGES go into the HTML, the rest stay attachments and keep
  // their references. Images listed only: the first PREVIEWS have a preview.
  std::vector<Img> images;
  // One image more than INLINE_IMAGES, each with a reference to it. The last image has index
  // INLINE_IMAGES among the images but MIME index INLINE_IMAGES + 1.
  std::string html;
  for (std::size_t i = 0; i <= mime::INLINE_IMAGES; ++i) {
    images.push_back({"image/png", "i" + std::to_string(i), 3, ""});
    html += "<img src=\"cid:i" + std::to_string(i) + "\">";
  }
  const auto d = view(related(html, images));
  ASSERT_EQ(d.attachments.size(), 1u);
  // Attachment indices here count the images without the HTML part. The one left over is image
  // number INLINE_IMAGES.
  EXPECT_EQ(d.attachments[0].index, mime::INLINE_IMAGES);
  // The closing quote in the search string keeps "cid:i1" from matching inside "cid:i10".
  EXPECT_NE(d.html->find("cid:i" + std::to_string(mime::INLINE_IMAGES) + "\""), std::string::npos);
  EXPECT_EQ(d.html->find("cid:i0\""), std::string::npos);

  // The same images without any reference: all stay attachments, and only the first PREVIEWS of
  // them get a preview.
  const auto e = view(related("<p>hi</p>", images));
  ASSERT_EQ(e.attachments.size(), images.size());
  const auto with = std::count_if(e.attachments.begin(), e.attachments.end(),
                                  [](const model::AttachmentInfo& a) { return a.preview.has_value(); });
  EXPECT_EQ(static_cast<std::size_t>(with), mime::PREVIEWS);
  EXPECT_TRUE(e.attachments[mime::PREVIEWS - 1].preview);
  EXPECT_FALSE(e.attachments[mime::PREVIEWS].preview);
}

TEST(MimeDetail, ImagesReferencedByNonImagesOrWithoutIdStay) {
  // A PDF that is referenced from a link is not inlined. "Content-ID: <>" gives an empty id, which
  // is not matched by a bare "cid:".
  const auto d = view(related("<a href=\"cid:doc\">doc</a><img src=\"cid:\">",
                              {{"application/pdf", "doc", 4, ""}, {"image/png", "", 4, ""}}));
  EXPECT_EQ(*d.html, "<a href=\"cid:doc\">doc</a><img src=\"cid:\">");
  EXPECT_EQ(d.attachments.size(), 2u);
}

TEST(MimeDetail, NamesFallBackToNumbers) {
  const std::string raw =
      "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"\"\r\nContent-Disposition: attachment; "
      "filename=\"\"\r\n\r\nx\r\n"
      "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhi\r\n"
      "--B\r\nContent-Type: application/zip; name=\" z\tip.zip \"\r\n\r\nx\r\n"
      "--B--\r\n";
  const auto d = view(raw);
  ASSERT_EQ(d.attachments.size(), 3u);
  EXPECT_EQ(d.attachments[0].filename, "anhang-1");
  EXPECT_EQ(d.attachments[1].filename, "nachricht-2.eml");
  EXPECT_EQ(d.attachments[2].filename, "z ip.zip");
}

// A part without headers is read as text, so it becomes the text body.
TEST(MimeDetail, HeaderlessPartsAndMissingDate) {
  const std::string raw =
      "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\n\r\nno headers at all\r\n"
      "--B--\r\n";
  const auto before = mime::date_text(std::chrono::system_clock::now());
  const auto d = view(raw, {"\\draft"});
  EXPECT_EQ(d.text, "no headers at all");
  EXPECT_EQ(d.html, std::nullopt);
  EXPECT_FALSE(d.has_remote_content);
  // date_text gives a fixed-width text of 24 characters, so comparing the strings compares the
  // times. A view taken after "before" cannot come out earlier.
  EXPECT_GE(d.date, before);  // no Date header: the current time
  // The "\\draft" flag alone sets draft and leaves flagged false.
  EXPECT_TRUE(d.draft);
  EXPECT_FALSE(d.flagged);
}

// Expected part counts: ten nested multiparts give 11 parts, 3000 give 64, and 2000 nested
// messages give only 3. In every case From and Date are read from the outer headers.
TEST(MimeDetail, DeepNestingKeepsHeadersAndWhatLiesWithin) {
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

// An empty input is an error with exactly this code and text, not an empty message.
TEST(MimeDetail, EmptyInputFailsToParse) {
  auto m = mime::parse("");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), error::MailError(error::Code::Unknown, "message not readable"));
}

// Reads the whole file in binary mode, so line ends are kept byte for byte. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Malformed messages as real servers hand them out: each opens with its text, byte for byte as stored in
// <name>.txt beside it, and nothing of it turns into an attachment.
TEST(MimeDetail, MalformedMessagesOpenWithTheirText) {
  // QUENLOR_FIXTURES must be defined by the build as the fixture root.
  const auto dir = std::filesystem::path(QUENLOR_FIXTURES) / "mime" / "malformed";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  // The directory listing has no set order. Sorting fixes the order in which failures are
  // reported.
  std::sort(files.begin(), files.end());
  // The exact count makes the test fail if fixtures go missing, instead of passing with fewer
  // files.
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
    // The fixture named no_header has no headers at all. Every other fixture must keep its
    // subject, date, sender and one recipient.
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
TEST(MimeDetail, HeadersWithoutEmptyLine) {
  struct Case {
    std::string raw;
    std::string subject;
    std::optional<std::string> text;
  };
  // In turn: a line without a colon starts the body, and the later "To:" line goes with it. A
  // folded subject is joined and "X-Odd :" still counts as a header. The mbox "From " line is
  // skipped. A first line that starts with a blank makes everything body. A message made only of
  // headers has no text.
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

namespace {

TEST(MimeAttachments, EmbeddedMessageKeepsItsLineEnds) {
  // The fixture's attachments are an embedded message, then a binary part, then one more, since
  // all_attachments lists three.
  std::ifstream in(std::string(QUENLOR_FIXTURES) + "/mime/nested_rfc822.eml", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = mime::parse(raw);
  ASSERT_TRUE(m.ok());
  auto a = mime::attachment(*m, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->filename, "nachricht-1.eml");
  EXPECT_EQ(a->content_type, "message/rfc822");
  // The embedded message is handed out with its CRLFs intact and is parsed again on its own.
  EXPECT_EQ(a->data.rfind("Date: Mon, 04 Mar 2024 12:00:00 +0000\r\nFrom: Inner Sender", 0), 0u);
  EXPECT_NE(a->data.find("\r\n\r\nThis is the forwarded message.\r\n"), std::string::npos);
  auto inner = mime::parse(a->data);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->subject(), "The original");

  const auto all = mime::all_attachments(*m);
  ASSERT_EQ(all.size(), 3u);
  // The second entry has the fallback name for attachment two and 256 bytes.
  EXPECT_EQ(all[1], (mime::AttachmentEntry{"anhang-2", 256}));
  auto bin = mime::attachment(*m, 1);
  ASSERT_TRUE(bin.ok());
  // Byte i must equal i, which shows the decoding passes every byte value from 0 to 255 through.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<unsigned char>(bin->data[i]), i);
  // Index 3 is one past the last of the three attachments.
  EXPECT_EQ(mime::attachment(*m, 3).error(), error::MailError(error::Code::Unknown, "attachment not found"));
}

}  // namespace

namespace {

// Here a bare or damaged major type keeps that type with octet-stream as subtype. Input that gives
// no type at all yields application/octet-stream, and a missing header yields text/plain.
TEST(MimeAttachments, ContentTypesAsTheHeaderNamesThem) {
  struct Case {
    const char* header;  // nullptr: no Content-Type header
    const char* type;
  };
  const Case cases[] = {
      {"IMAGE/PNG; name=a.png", "image/png"}, {"image", "image/octet-stream"},     {"Text", "text/plain"},
      {"Image/ ; x=y", "image/octet-stream"}, {";;;", "application/octet-stream"}, {nullptr, "text/plain"},
      {"Message/RFC822", "message/rfc822"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    std::string raw =
        "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: "
        "text/plain\r\n\r\nx\r\n"
        "--B\r\nContent-Disposition: attachment\r\n";
    if (c.header) raw += std::string("Content-Type: ") + c.header + "\r\n";
    raw += "\r\nSubject: y\r\n\r\nz\r\n--B--\r\n";
    auto m = mime::parse(raw);
    ASSERT_TRUE(m.ok());
    auto a = mime::attachment(*m, 0);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->content_type, c.type);
  }
}

}  // namespace
