// Mail as many composers write it, through the real reading path against a real IMAP server: the message list
// and the reader agree on subjects, names, dates and the attachment mark, and saves are whole or fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "mail/attach.h"
#include "mail/list.h"
#include "mail/read.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"
#include "store_scratch.h"
#include "test_bytes.h"

namespace {

// Fixture for the tests below: `append` stores raw mail in the fixture's folder through `admin_`,
// `listed` and `opened` read it back through the two reading paths under test, and `ref` names a
// message for the reader and the attachment calls.
class MailRealMailDovecot : public mailtest::FolderAccountTest {
 protected:
  MailRealMailDovecot() : FolderAccountTest("rm") {}

  // Returns the UID that `admin_->append` reports for the stored message; an empty `date` is
  // passed on as is, and the dateless case passes an IMAP date-time with a space-padded day.
  std::uint32_t append(const std::string& raw, const std::string& date = "") {
    return admin_->append(box_->name(), raw, "", date);
  }
  // Every reader, attachment and save call in these tests addresses its message through this
  // reference, so all of them read the same folder that `append` wrote to.
  model::MessageRef ref(std::uint32_t uid) const { return {id_, box_->name(), uid}; }
  // The folder's list, by UID.
  std::map<std::uint32_t, model::MessageSummary> listed() {
    // On failure the EXPECT records the error and the map comes back empty, so callers ASSERT that
    // their UID is present before indexing it.
    auto page = mailtest::run(mail::sync_folder(id_, box_->name()));
    EXPECT_TRUE(page) << page.error().text();
    std::map<std::uint32_t, model::MessageSummary> out;
    if (page)
      for (auto& m : page->messages) out[m.uid] = m;
    return out;
  }
  model::MessageDetail opened(std::uint32_t uid) {
    // On failure this returns a default `MessageDetail` after recording the error, so the field
    // checks that follow fail against empty values instead of dereferencing an error.
    auto d = mailtest::run(mail::get_message(ref(uid)));
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : model::MessageDetail{};
  }
};

// `body` starts with the header lines of the body's part when `blank` is false.
std::string raw_mail(const std::string& headers, const std::string& body, bool blank = true) {
  // The static counter grows with every call in the process, and `unique_name` is added to it, so
  // no two messages share a Message-ID. When `blank` is false, the body must bring its own part
  // headers and the empty line after them.
  static int n = 0;
  return "To: r@example.org\r\nMessage-ID: <real-" + peers::unique_name("m") + "-" + std::to_string(++n) +
         "@example.org>\r\nMIME-Version: 1.0\r\n" + headers + (blank ? "\r\n" : "") + body;
}

// 10:20:30 at +0100 is 09:20:30 UTC, which is why every dated case expects
// "2024-03-05T09:20:30.000Z" from both the list and the reader.
const std::string kDated = "Date: Tue, 05 Mar 2024 10:20:30 +0100\r\n";

}  // namespace

// The list and the reader read the same subject, sender name, date and file names, as the composer meant
// them.
TEST_F(MailRealMailDovecot, HeadersAndBodiesReadAsWritten) {
  const std::string zip = test_bytes::noise(251141, 3);
  // `text` and `html` are compared as they are in every case, so a `nullopt` html requires the
  // reader to offer no HTML view. `files` is compared as an ordered vector.
  struct Case {
    std::string name;
    std::string raw;
    std::string subject;
    std::string from_name;
    std::optional<std::string> text;  // the reader's text view, when the case is about it
    std::optional<std::string> html;
    std::vector<std::string> files;  // the reader's attachment names
  };
  // Whitespace between adjacent encoded words is not part of the decoded text (RFC 2047), so the
  // expected "café one" must come wholly from the two words' payloads; the same pair also appears
  // inside a quoted filename.
  const std::string padded = "=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IG9uZQ==?=";
  // Used under two Content-Type headers. The case expects both a text and an HTML view, so the
  // first header, multipart/alternative with boundary `a`, must be the one that counts.
  const std::string alternative =
      "--a\r\nContent-Type: text/plain\r\n\r\nText\r\n--a\r\nContent-Type: "
      "text/html\r\n\r\n<p>Html</p>\r\n--a--\r\n";
  // From the expected values: UTF-8 bytes inside words labelled ISO-8859-1 read as UTF-8; bytes
  // such as \x92, \x80, \x93 and \x94 under ISO-8859-1 or US-ASCII labels read as ’, €, “ and ”;
  // bare \xe9 in a name reads as é; a UTF-8 character split across two words with differently
  // cased charset names is joined; a quoted or subtype-less Content-Type still yields a text view.
  const std::vector<Case> cases = {
      {"padded words",
       raw_mail("From: " + padded + " <a@example.org>\r\nSubject: " + padded + " =?utf-8?b?IQ==?=\r\n" +
                    kDated + "Content-Type: multipart/mixed; boundary=b\r\n",
                "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: application/pdf\r\n"
                "Content-Disposition: attachment; filename=\"" +
                    padded + ".pdf\"\r\n\r\n%PDF\r\n--b--\r\n"),
       "café one!",
       "café one",
       "x",
       std::nullopt,
       {"café one.pdf"}},
      {"raw 8-bit in words",
       raw_mail("From: =?iso-8859-1?q?J\xc3\xbcrgen_Schm\xc3\xbcrgen?= <j@example.org>\r\n"
                "Subject: =?iso-8859-1?q?Gr\xc3\xbc\xc3\x9f"
                "e_und_K=FCsse?=\r\n" +
                    kDated + "Content-Type: text/plain; charset=utf-8\r\n",
                "x"),
       "Grüße und Küsse",
       "Jürgen Schmürgen",
       "x",
       std::nullopt,
       {}},
      {"windows-1252 as ISO-8859-1",
       raw_mail("From: Ren\xe9 <r@example.org>\r\nSubject: =?iso-8859-1?q?I=92ve?=\r\n" + kDated +
                    "Content-Type: text/plain; charset=iso-8859-1\r\n",
                "I\x92ve \x80 5"),
       "I’ve",
       "René",
       "I’ve € 5",
       std::nullopt,
       {}},
      {"windows-1252 as US-ASCII",
       raw_mail("From: a@example.org\r\nSubject: =?us-ascii?q?It=92s?=\r\n" + kDated +
                    "Content-Type: text/plain; charset=us-ascii\r\n",
                "It\x92s \x93so\x94"),
       "It’s",
       "",
       "It’s “so”",
       std::nullopt,
       {}},
      {"two Content-Type headers",
       raw_mail("From: a@example.org\r\nSubject: zwei\r\n" + kDated +
                    "Content-Type: multipart/alternative; boundary=a\r\nContent-Type: text/plain\r\n",
                alternative),
       "zwei",
       "",
       "Text",
       "<p>Html</p>",
       {}},
      {"invalid Content-Type",
       raw_mail("From: a@example.org\r\nSubject: ungueltig\r\n" + kDated +
                    "Content-Type: \"text/plain\"; charset=utf-8\r\n",
                "caf\xc3\xa9"),
       "ungueltig",
       "",
       "café",
       std::nullopt,
       {}},
      {"no subtype",
       raw_mail("From: a@example.org\r\nSubject: gzip\r\n" + kDated + "Content-Type: application-x-gzip\r\n",
                "blah blah blah"),
       "gzip",
       "",
       "blah blah blah",
       std::nullopt,
       {}},
      {"one charset in two spellings",
       raw_mail("From: =?UTF-8?Q?Ren=C3?= =?utf-8?Q?=A9?= <r@example.org>\r\nSubject: =?UTF-8?Q?Caf=C3?= "
                "=?utf-8?Q?=A9?=\r\n" +
                    kDated + "Content-Type: text/plain; charset=utf-8\r\n",
                "x"),
       "Café",
       "René",
       "x",
       std::nullopt,
       {}},
      // "\uFEFFAnna Łukasz" little-endian, "Grüße" big-endian without a mark
      {"UTF-16",
       raw_mail("From: =?UTF-16?B?//5BAG4AbgBhACAAQQF1AGsAYQBzAHoA?= <a@example.org>\r\nSubject: "
                "=?utf-16be?b?AEcAcgD8AN8AZQ==?=\r\n" +
                    kDated + "Content-Type: text/plain; charset=utf-8\r\n",
                "x"),
       "Grüße",
       "Anna Łukasz",
       "x",
       std::nullopt,
       {}},
      {"uuencoded binary",
       raw_mail("From: a@example.org\r\nSubject: uu\r\n" + kDated +
                    "Content-Type: multipart/mixed; boundary=b\r\n",
                "--b\r\nContent-Type: text/plain\r\n\r\nanbei\r\n--b\r\nContent-Type: application/zip; "
                "name=daten.zip\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" +
                    test_bytes::uuencode_lines(zip, "daten.zip") + "--b--\r\n"),
       "uu",
       "",
       "anbei",
       std::nullopt,
       {"daten.zip"}},
  };
  std::vector<std::uint32_t> uids;
  // The UIDs are appended in case order, so `uids[i]` belongs to `cases[i]`. `uids.back()` is the
  // uuencoded case, which the size and byte checks below rely on staying last.
  for (const auto& c : cases) uids.push_back(append(c.raw));
  // Without Date: its arrival, in the list and in the reader.
  const std::uint32_t dateless =
      append(raw_mail("From: a@example.org\r\nSubject: ohne Datum\r\n", "x"), " 5-Mar-2024 10:20:30 +0100");

  // One sync after all appends, including the dateless message, serves every check below.
  auto list = listed();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // ASSERT ends the test here, because indexing the map with a missing UID would insert and
    // check a default summary.
    ASSERT_TRUE(list.count(uids[i]));
    const auto& s = list[uids[i]];
    const auto d = opened(uids[i]);
    EXPECT_EQ(s.subject, c.subject);
    EXPECT_EQ(d.subject, c.subject);
    EXPECT_EQ(s.from ? s.from->name.value_or("") : "?", c.from_name);
    EXPECT_EQ(d.from ? d.from->name.value_or("") : "?", c.from_name);
    EXPECT_EQ(s.date, "2024-03-05T09:20:30.000Z");
    // The reader's date is checked against the list's, so the two paths must agree and not just
    // each match the constant.
    EXPECT_EQ(d.date, s.date);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.html, c.html);
    std::vector<std::string> files;
    for (const auto& a : d.attachments) files.push_back(a.filename);
    EXPECT_EQ(files, c.files);
    // The list's mark must be set exactly when the reader names at least one file.
    EXPECT_EQ(s.has_attachments, !c.files.empty());
  }

  // The uuencoded file comes out whole, in the reader's size and in the bytes handed over.
  const auto uu = opened(uids.back());
  ASSERT_EQ(uu.attachments.size(), 1u);
  // The reported size is that of the decoded file, 251141 bytes, not of the uuencoded text.
  EXPECT_EQ(uu.attachments[0].size, zip.size());
  auto got = mailtest::run(mail::get_attachment(ref(uids.back()), 0));
  ASSERT_TRUE(got) << got.error().text();
  // Compared with == so that a failure prints only the size and not both blobs.
  EXPECT_TRUE(got->data == zip) << got->data.size() << " bytes";

  ASSERT_TRUE(list.count(dateless));
  const auto d = opened(dateless);
  // A server may ignore APPEND's date: then the arrival it kept is the date, the same in both.
  EXPECT_EQ(d.date, list[dateless].date);
  admin_->select(box_->name());
  // `at(0)` throws if the FETCH returns no untagged line. The exact UTC date is required only when
  // the server's INTERNALDATE shows the date that was given on APPEND.
  if (admin_->check("UID FETCH " + std::to_string(dateless) + " (INTERNALDATE)")
          .untagged.at(0)
          .find("05-Mar-2024") != std::string::npos) {
    EXPECT_EQ(d.date, "2024-03-05T09:20:30.000Z");
  }
}

// The list's attachment mark and the reader's attachments over the shapes mail comes in.
TEST_F(MailRealMailDovecot, TheAttachmentMarkIsTheReadersRule) {
  // One base64 line ending in CRLF, placed directly before each closing boundary.
  const std::string gif = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\r\n";
  struct Case {
    std::string name;
    std::string body;  // Content-Type header and body
    bool attachments;
  };
  // From the expectations, the reader's rule is as follows. An inline image with a filename counts
  // as an attachment, and so do a forwarded message/rfc822, a text/calendar inside
  // multipart/alternative, the parts of a delivery report and a PDF marked inline. An image
  // referenced by cid from the HTML of a multipart/related does not count, and neither does plain
  // text.
  const std::vector<Case> cases = {
      {"plain text", "Content-Type: text/plain\r\n\r\nHallo\r\n", false},
      {"a phone's photo",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "Foto\r\n--b\r\nContent-Type: image/gif; name=IMG_0001.gif\r\nContent-Disposition: inline; "
       "filename=IMG_0001.gif\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           gif + "--b--\r\n",
       true},
      {"an image the HTML shows",
       "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
       "<p><img src=\"cid:bild@x\"></p>\r\n--r\r\nContent-Type: image/gif\r\nContent-ID: <bild@x>\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" +
           gif + "--r--\r\n",
       false},
      {"a forwarded message",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "weiter\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@example.org\r\nSubject: alt\r\n\r\n"
       "innen\r\n--b--\r\n",
       true},
      {"a calendar invitation",
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\n"
       "Termin\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>Termin</p>\r\n--a\r\nContent-Type: "
       "text/calendar; method=REQUEST; charset=utf-8\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n--a--\r\n",
       true},
      {"a bounce",
       "Content-Type: multipart/report; report-type=delivery-status; boundary=r\r\n\r\n--r\r\n"
       "Content-Type: text/plain\r\n\r\nNicht zustellbar\r\n--r\r\nContent-Type: "
       "message/delivery-status\r\n\r\n"
       "Reporting-MTA: dns; mx.example.org\r\n\r\nFinal-Recipient: rfc822; x@example.org\r\nAction: "
       "failed\r\n"
       "--r\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: a@example.org\r\nSubject: weg\r\n--r--\r\n",
       true},
      {"a PDF marked inline",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nPDF\r\n"
       "--b\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Disposition: "
       "inline\r\n\r\n%PDF\r\n--b--\r\n",
       true},
  };
  std::vector<std::uint32_t> uids;
  for (const auto& c : cases)
    uids.push_back(
        append(raw_mail("From: a@example.org\r\nSubject: " + c.name + "\r\n" + kDated, c.body, false)));
  auto list = listed();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(list.count(uids[i]));
    const auto d = opened(uids[i]);
    EXPECT_EQ(!d.attachments.empty(), cases[i].attachments);
    // Holding both against the same expectation makes the list's mark follow the reader's rule.
    EXPECT_EQ(list[uids[i]].has_attachments, cases[i].attachments);
  }
}

// A save under a name as long as file systems allow replaces the file there; base64 with characters that are
// not base64 fails the save and leaves the chosen place as it was.
TEST_F(MailRealMailDovecot, SavesAreWholeOrFail) {
  const std::string pdf = test_bytes::noise(150000, 5);
  std::string damaged = test_bytes::base64_lines(test_bytes::noise(150000, 9));
  for (std::size_t i = 0; i < 8000; ++i)
    if (damaged[i] != '\r' && damaged[i] != '\n') damaged[i] = '*';
  auto message = [&](const std::string& part_body) {
    return raw_mail(
        "From: a@example.org\r\nSubject: Datei\r\n" + kDated +
            "Content-Type: multipart/mixed; boundary=b\r\n",
        "--b\r\nContent-Type: text/plain\r\n\r\nanbei\r\n--b\r\nContent-Type: application/pdf; name=x.pdf\r\n"
        "Content-Disposition: attachment; filename=x.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            part_body + "--b--\r\n");
  };
  const std::uint32_t good = append(message(test_bytes::base64_lines(pdf)));
  const std::uint32_t bad = append(message(damaged));

  const auto dir = mailtest::data_root() / ("save-" + id_);
  std::filesystem::create_directories(dir);
  // The three-byte UTF-8 character repeats while it fits in 246 bytes: 82 copies make exactly 246
  // bytes, so no 'x' is added. Adding ".pdf" gives 250 bytes, a few bytes under the 255-byte name
  // limit of common Linux file systems.
  std::string name;
  while (name.size() + 3 <= 246) name += "\xe6\x96\x87";  // 文
  name += std::string(246 - name.size(), 'x') + ".pdf";
  ASSERT_EQ(name.size(), 250u);
  const std::string chosen = (dir / name).string();
  // The old content lets the test tell an untouched file from a replaced or truncated one.
  scratch::write_raw(chosen, "the old file");
  // Ignores the suggested name and always fills `chosen`. It passes the fill's error on, so
  // `save_attachment` reports the damaged base64 rather than success.
  mail::SaveAs save_as = [&](std::string, mail::FillFile fill) -> asio::awaitable<error::Result<bool>> {
    auto filled = co_await fill(chosen);
    if (!filled) co_return std::move(filled).error();
    co_return true;
  };

  auto failed = mailtest::run(mail::save_attachment(ref(bad), 0, save_as));
  ASSERT_FALSE(failed);
  const auto stars = std::count(damaged.begin(), damaged.end(), '*');
  EXPECT_EQ(failed.error(), error::MailError(error::Code::Unknown,
                                             "the attachment's base64 is damaged: " + std::to_string(stars) +
                                                 " characters are not base64"));
  // The failed save must leave the existing file byte for byte as it was.
  EXPECT_EQ(scratch::read_raw(chosen), "the old file");

  auto saved = mailtest::run(mail::save_attachment(ref(good), 0, save_as));
  ASSERT_TRUE(saved) << saved.error().text();
  // The good save replaces the old content entirely with the decoded 150000 bytes.
  EXPECT_TRUE(scratch::read_raw(chosen) == pdf);

  std::filesystem::remove(chosen);
  // With no file at `chosen`, a failed save must leave nothing in the directory: neither the
  // chosen name nor any other file.
  failed = mailtest::run(mail::save_attachment(ref(bad), 0, save_as));
  ASSERT_FALSE(failed);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // gtest evaluates the streamed message only when the check fails, so `front()` is reached only
  // when `left` is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
  std::filesystem::remove_all(dir);
}
