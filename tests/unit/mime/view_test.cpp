// The reader's view of built-up messages: inline images, previews, budgets, the headerless part.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>

#include "mime/mime.h"
#include "test_bytes.h"

namespace {

// One image part to build: cid left empty writes no Content-ID header, size counts raw bytes that
// are all the same letter, and extra_headers is pasted in unchanged after the transfer encoding,
// so it must end in CRLF itself.
struct Img {
  std::string type;
  std::optional<std::string> cid;
  std::size_t size;
  std::string extra_headers;
};

// multipart/related: the HTML, then the images.
std::string related(const std::string& html, const std::vector<Img>& images) {
  std::string m =
      "From: a@b.c\r\nDate: Tue, 05 Mar 2024 10:20:30 +0100\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/related; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/html; "
      "charset=utf-8\r\n\r\n" +
      html + "\r\n";
  // Each image gets the next letter, starting at 'a', so the Base64 text shows which image went
  // into the HTML ("YWFh" is the first image, "YmJi" the second, as the test below notes).
  char fill = 'a';
  for (const auto& img : images) {
    m += "--B\r\nContent-Type: " + img.type + "\r\nContent-Transfer-Encoding: base64\r\n" + img.extra_headers;
    if (img.cid) m += "Content-ID: <" + *img.cid + ">\r\n";
    m += "\r\n" + test_bytes::base64_lines(std::string(img.size, fill++)) + "\r\n";
  }
  return m + "--B--\r\n";
}

// The flags pass straight through to the detail; the headerless test gives "\\draft" to check that
// the draft field follows them.
model::MessageDetail view(const std::string& raw, const std::set<std::string>& flags = {}) {
  auto m = mime::parse(raw);
  EXPECT_TRUE(m.ok());
  return mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, flags);
}

// Sizes on either side of the inline limit: 4,999,999 bytes are turned into a data URI, while
// 5,000,000 bytes stay an attachment. That attachment keeps index 1, the second image, and gets no
// preview.
TEST(MimeDetail, InlineImageSizeLimit) {
  const auto d = view(related("<img src=\"cid:small\"><img src=\"cid:big\">",
                              {{"image/png", "small", 4'999'999, ""}, {"image/png", "big", 5'000'000, ""}}));
  ASSERT_TRUE(d.html);
  // Position 0 shows the first tag itself now starts the HTML with the small image's data.
  EXPECT_EQ(d.html->find("<img src=\"data:image/png;base64,YWFh"), 0u);
  EXPECT_EQ(d.html->find("cid:small"), std::string::npos);
  EXPECT_NE(d.html->find("<img src=\"cid:big\">"), std::string::npos);
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].index, 1u);
  EXPECT_EQ(d.attachments[0].size, 5'000'000u);
  EXPECT_EQ(d.attachments[0].preview, std::nullopt);
}

// "cid:img1" must neither match inside "cid:img10" nor in the bare "cid:img1.y". Both double and
// single quotes around a reference are replaced.
TEST(MimeDetail, CidMatchesWholeReferencesOnly) {
  const auto d = view(related("<img src=\"cid:img10\"><img src='cid:img1'>x cid:img1.y",
                              {{"image/png", "img1", 3, ""}, {"image/gif", "img10", 3, ""}}));
  ASSERT_TRUE(d.html);
  // "aaa" and "bbb" in Base64.
  EXPECT_EQ(*d.html,
            "<img src=\"data:image/gif;base64,YmJi\"><img src='data:image/png;base64,YWFh'>x cid:img1.y");
  EXPECT_TRUE(d.attachments.empty());
}

// The first image with id "dup" (the second part, letter 'b') fills the reference. The third part,
// letter 'c', stays an attachment with index 2.
TEST(MimeDetail, CidIdsWithOtherCharactersAndRepeatedIds) {
  // An id holding a blank is found by a plain scan; a second image with the same id gets no reference.
  const auto d =
      view(related("<img src=\"cid:x y\"><img src=\"cid:dup\">",
                   {{"image/png", "x y", 3, ""}, {"image/png", "dup", 3, ""}, {"image/gif", "dup", 3, ""}}));
  EXPECT_EQ(*d.html, "<img src=\"data:image/png;base64,YWFh\"><img src=\"data:image/png;base64,YmJi\">");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].index, 2u);
}

TEST(MimeDetail, InlineGrowthIsBounded) {
  // 4,999,999 bytes are 6,666,668 Base64 characters; six references exceed the budget of 32 MiB, so the image
  // stays an attachment and the HTML keeps its references. (Big texts are compared with EXPECT_TRUE so that a
  // failure does not print megabytes.)
  auto refs = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "<img src=\"cid:x\">";
    return h;
  };
  // Worked numbers: six copies take 6 × 6,666,668 = 40,000,008 characters, more than 32 MiB
  // (33,554,432). Four copies take 26,666,672 characters, which fit the budget.
  const auto d = view(related(refs(6), {{"image/png", "x", 4'999'999, ""}}));
  ASSERT_TRUE(d.html);
  EXPECT_TRUE(*d.html == refs(6));
  ASSERT_EQ(d.attachments.size(), 1u);

  const auto e = view(related(refs(4), {{"image/png", "x", 4'999'999, ""}}));
  EXPECT_TRUE(e.attachments.empty());
  EXPECT_EQ(e.html->find("cid:x"), std::string::npos);
  // Inlining may grow the HTML by at most INLINE_BUDGET over its source size.
  EXPECT_LE(e.html->size(), refs(4).size() + mime::INLINE_BUDGET);
}

TEST(MimeDetail, PreviewLimitsAndTypes) {
  // Previews are expected only for png and jpg under 3,000,000 bytes; svg and bmp get none. The
  // fifth part uses letter 'e' and has its upper-case type lowered.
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
  EXPECT_EQ(d.attachments[4].preview, "data:image/jpg;base64,ZWVl");
  EXPECT_EQ(d.attachments[4].content_type, "image/jpg");
}

TEST(MimeDetail, ThousandsOfImagePartsAreBounded) {
  // Every image referenced: the first INLINE_IMAGES go into the HTML, the rest stay attachments and keep
  // their references. Images listed only: the first PREVIEWS have a preview.
  std::vector<Img> images;
  std::string html;
  // The "<=" makes INLINE_IMAGES + 1 images, exactly one over the cap, so only the last one (index
  // INLINE_IMAGES) keeps its reference.
  for (std::size_t i = 0; i <= mime::INLINE_IMAGES; ++i) {
    images.push_back({"image/png", "i" + std::to_string(i), 3, ""});
    html += "<img src=\"cid:i" + std::to_string(i) + "\">";
  }
  const auto d = view(related(html, images));
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].index, mime::INLINE_IMAGES);
  EXPECT_NE(d.html->find("cid:i" + std::to_string(mime::INLINE_IMAGES) + "\""), std::string::npos);
  EXPECT_EQ(d.html->find("cid:i0\""), std::string::npos);

  // The same images with no references all stay attachments. Indexing at PREVIEWS below needs
  // INLINE_IMAGES to be at least PREVIEWS.
  const auto e = view(related("<p>hi</p>", images));
  ASSERT_EQ(e.attachments.size(), images.size());
  const auto with = std::count_if(e.attachments.begin(), e.attachments.end(),
                                  [](const model::AttachmentInfo& a) { return a.preview.has_value(); });
  EXPECT_EQ(static_cast<std::size_t>(with), mime::PREVIEWS);
  EXPECT_TRUE(e.attachments[mime::PREVIEWS - 1].preview);
  EXPECT_FALSE(e.attachments[mime::PREVIEWS].preview);
}

TEST(MimeDetail, ImagesReferencedByNonImagesOrWithoutIdStay) {
  // A pdf referenced from a link is not inlined. An image whose Content-ID is "<>" leaves the
  // empty "cid:" untouched, so both parts stay attachments.
  const auto d = view(related("<a href=\"cid:doc\">doc</a><img src=\"cid:\">",
                              {{"application/pdf", "doc", 4, ""}, {"image/png", "", 4, ""}}));
  EXPECT_EQ(*d.html, "<a href=\"cid:doc\">doc</a><img src=\"cid:\">");
  EXPECT_EQ(d.attachments.size(), 2u);
}

TEST(MimeDetail, HeaderlessPartsAndMissingDate) {
  // The blank line right after the boundary gives a part with no headers, which is read as plain
  // text.
  const std::string raw =
      "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\n\r\nno headers at all\r\n"
      "--B--\r\n";
  // The time is taken before parsing, so a date filled in from the clock can be no earlier.
  const auto before = mime::date_text(std::chrono::system_clock::now());
  const auto d = view(raw, {"\\draft"});
  EXPECT_EQ(d.text, "no headers at all");
  EXPECT_EQ(d.html, std::nullopt);
  EXPECT_FALSE(d.has_remote_content);
  EXPECT_GE(d.date, before);  // no Date header: the current time
  EXPECT_TRUE(d.draft);
  EXPECT_FALSE(d.flagged);
}

}  // namespace
