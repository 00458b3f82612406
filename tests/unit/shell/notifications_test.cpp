// New-mail notes: which notes a batch gives, their titles and bodies in both languages, and the body's
// escaping for the notification service's markup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/desktop/notifications.h"

namespace {

using notifications::Note;

// The account's email is the title when a message has no sender, and the body of the summary note.
model::Account account() {
  model::Account a;
  a.id = "acc-1";
  a.email = "anna@quenlor.test";
  return a;
}

// Every summary lies in INBOX of acc-1, so the expected references are acc-1, INBOX and the uid.
model::MessageSummary summary(std::uint32_t uid, std::string subject, std::optional<model::Address> from) {
  model::MessageSummary s;
  s.account_id = "acc-1";
  s.folder = "INBOX";
  s.uid = uid;
  s.subject = std::move(subject);
  s.from = std::move(from);
  return s;
}

// LC_ALL is set for one test's scope and unset at its end; an earlier value is not restored.
struct Locale {
  explicit Locale(const char* lc_all) { ::setenv("LC_ALL", lc_all, 1); }
  ~Locale() { ::unsetenv("LC_ALL"); }
};

TEST(ShellNotifications, OneNotePerMessageUpToThreeWithSenderAndSubject) {
  Locale de("de_DE.UTF-8");
  // The title is the sender's name, else the sender's address, else the account's email. Only an
  // empty subject becomes the no-subject text; one of blanks stays as written. Markup characters
  // stay unescaped in the note.
  const std::vector<model::MessageSummary> batch = {
      summary(7, "Hallo & <Welt>", model::Address{"Bea & Co", "bea@example.org"}),
      summary(8, "", model::Address{std::nullopt, "carl@example.org"}),
      summary(9, "   ", std::nullopt),
  };
  const auto notes = notifications::notes_for(account(), batch);
  const std::vector<Note> want = {
      {"Bea & Co", "Hallo & <Welt>", model::MessageRef{"acc-1", "INBOX", 7}},
      {"carl@example.org", "(kein Betreff)", model::MessageRef{"acc-1", "INBOX", 8}},
      {"anna@quenlor.test", "   ", model::MessageRef{"acc-1", "INBOX", 9}},
  };
  EXPECT_EQ(notes, want);

  // A name that is present but empty is still the name.
  const auto empty_name = notifications::notes_for(account(), {summary(1, "x", model::Address{"", "d@e.f"})});
  ASSERT_EQ(empty_name.size(), 1u);
  EXPECT_EQ(empty_name[0].title, "");
}

TEST(ShellNotifications, NameAndSubjectThatReorderThemselvesAreShownWithoutTheirControls) {
  // "bank-service" and "... ist eingegangen" once the override turns them round.
  const auto notes = notifications::notes_for(
      account(), {summary(3, "Ihre Zahlung \u202Enegnagegnie tsi\u2069",
                          model::Address{"\u2067\u202Eecivres-knab", "ops@attacker.example"})});
  // Title and body keep their characters in stored order, with the override and isolate marks
  // removed.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "ecivres-knab");
  EXPECT_EQ(notes[0].body, "Ihre Zahlung negnagegnie tsi");
}

// Four messages, more than three, give a single note titled with the count, with the account's
// email as body and no message reference.
TEST(ShellNotifications, MoreThanThreeGiveOneSummaryNoteWithoutReference) {
  std::vector<model::MessageSummary> batch;
  for (std::uint32_t uid = 1; uid <= 4; ++uid) batch.push_back(summary(uid, "s", std::nullopt));
  struct Case {
    const char* locale;  // nullptr: none set
    const char* title;
    const char* no_subject;
  } cases[] = {{"de_AT.UTF-8", "4 neue E-Mails", "(kein Betreff)"},
               {nullptr, "4 neue E-Mails", "(kein Betreff)"},
               {"en_US.UTF-8", "4 new emails", "(no subject)"},
               {"C", "4 new emails", "(no subject)"}};
  // LANG is saved because each case unsets LANG and LC_MESSAGES so that only LC_ALL decides; with
  // none set the text is German.
  const char* saved_lang = std::getenv("LANG");
  const std::string lang = saved_lang ? saved_lang : "";
  for (const auto& c : cases) {
    ::unsetenv("LANG");
    ::unsetenv("LC_MESSAGES");
    if (c.locale)
      ::setenv("LC_ALL", c.locale, 1);
    else
      ::unsetenv("LC_ALL");
    const auto notes = notifications::notes_for(account(), batch);
    ASSERT_EQ(notes.size(), 1u) << c.title;
    EXPECT_EQ(notes[0], (Note{c.title, "anna@quenlor.test", std::nullopt}));
    // Each locale also gets its own no-subject text.
    EXPECT_EQ(notifications::notes_for(account(), {summary(1, "", std::nullopt)})[0].body, c.no_subject);
  }
  ::unsetenv("LC_ALL");
  if (saved_lang) ::setenv("LANG", lang.c_str(), 1);
}

// & is replaced first, so the entities inserted for <, >, " and ' are not escaped again. An
// existing "&lt;" therefore becomes "&amp;lt;", while non-ASCII letters pass through unchanged.
TEST(ShellNotifications, BodyEscapesEveryAmpersandThenAngleBrackets) {
  EXPECT_EQ(notifications::escape_body("a & b < c > d"), "a &amp; b &lt; c &gt; d");
  // An ampersand that already begins an entity is escaped too; inserted entities are not escaped again.
  EXPECT_EQ(notifications::escape_body("&amp; <&lt;>"), "&amp;amp; &lt;&amp;lt;&gt;");
  EXPECT_EQ(notifications::escape_body("Grüße"), "Grüße");
  EXPECT_EQ(notifications::escape_body(R"(Re: "Angebot" & 'Preis')"),
            "Re: &quot;Angebot&quot; &amp; &apos;Preis&apos;");
}

}  // namespace
