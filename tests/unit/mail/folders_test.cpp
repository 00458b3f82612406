// Folder roles, their order, and the listing with unseen counts against the scripted server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "mail/folders.h"

using model::Folder;
using model::SpecialUse;

namespace {

// Builds a LIST entry and converts it with folder_of. An empty delim stands for a NIL delimiter,
// as the listing test shows.
Folder folder(std::string path, std::vector<std::string> attrs = {}, std::string delim = "/") {
  imap::Listed l;
  l.name = std::move(path);
  l.delimiter = std::move(delim);
  l.attrs = std::move(attrs);
  return mail::folder_of(l);
}

std::vector<std::string> paths(const std::vector<Folder>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.path);
  return out;
}

// An absent path records a test failure and returns nothing, so the caller's comparison also
// reports the mismatch.
std::optional<SpecialUse> role_of(const std::vector<Folder>& list, const std::string& path) {
  for (const auto& f : list)
    if (f.path == path) return f.special_use;
  ADD_FAILURE() << "no folder " << path;
  return std::nullopt;
}

}  // namespace

TEST(MailFolders, RolesFromAttributesAndNames) {
  // The decoded path INBOX gets the Inbox role whatever its attributes. Attributes arrive in lower
  // case, and \all or \flagged give no role.
  EXPECT_EQ(mail::use_by_attr("INBOX", {"\\trash"}), SpecialUse::Inbox);
  EXPECT_EQ(mail::use_by_attr("Inbox", {}), std::nullopt);  // only the decoded path INBOX
  EXPECT_EQ(mail::use_by_attr("x", {"\\hasnochildren", "\\junk", "\\sent"}), SpecialUse::Junk);
  EXPECT_EQ(mail::use_by_attr("x", {"\\all", "\\flagged"}), std::nullopt);

  struct Case {
    const char* name;
    std::optional<SpecialUse> role;
  } cases[] = {
      {"ENTWÜRFE", SpecialUse::Drafts},
      {"Deleted Items", SpecialUse::Trash},
      {"Gesendete Objekte", SpecialUse::Sent},
      {"junk e-mail", SpecialUse::Junk},
      {"Junk Email", SpecialUse::Junk},
      {"Archives", SpecialUse::Archive},
      {"INBOX", std::nullopt},
      {"Sent ", std::nullopt},
      {"Spam2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::use_by_name(c.name), c.role) << c.name;
}

TEST(MailFolders, FolderFromListing) {
  // The display name is the part after the last delimiter, and it is empty when the path ends with
  // the delimiter. With a NIL delimiter the whole path is the name, and a multi-character
  // delimiter such as "::" also works. \noselect and \nonexistent both make a folder unselectable,
  // and unseen starts at 0.
  auto f = folder("INBOX/Sub/Leaf", {"\\hasnochildren"});
  EXPECT_EQ(f.name, "Leaf");
  EXPECT_TRUE(f.selectable);
  EXPECT_EQ(f.unseen, 0u);
  EXPECT_EQ(folder("a.b", {}, "").name, "a.b");  // NIL delimiter
  EXPECT_EQ(folder("a/b/", {}).name, "");        // ends with the delimiter
  EXPECT_EQ(folder("Trash", {"\\noselect"}).selectable, false);
  EXPECT_EQ(folder("X", {"\\nonexistent"}).selectable, false);
  EXPECT_EQ(folder("a::b", {}, "::").name, "b");
}

TEST(MailFolders, NamesGiveMissingRolesShortestPathFirst) {
  // arrange fills a role by name only where no attribute gave it, and only on selectable folders.
  // The shortest path wins: "Sent" beats "Gesendet" (4 against 8 characters) and "INBOX/Sent". On
  // equal length the first listed wins, and "Papierkorb/x" gets no role because its name is "x".
  std::vector<Folder> list = {folder("INBOX/Sent"),
                              folder("Sent"),
                              folder("Junk"),
                              folder("Spam"),
                              folder("Trash", {"\\noselect"}),
                              folder("Papierkorb/x"),
                              folder("Gesendet")};
  mail::arrange(list);
  EXPECT_EQ(role_of(list, "Sent"), SpecialUse::Sent);
  EXPECT_EQ(role_of(list, "INBOX/Sent"), std::nullopt);
  EXPECT_EQ(role_of(list, "Gesendet"), std::nullopt);
  EXPECT_EQ(role_of(list, "Junk"), SpecialUse::Junk);  // same length as Spam: the first listed wins
  EXPECT_EQ(role_of(list, "Spam"), std::nullopt);
  EXPECT_EQ(role_of(list, "Trash"), std::nullopt);  // not selectable
  EXPECT_EQ(role_of(list, "Papierkorb/x"), std::nullopt);

  // An attribute role is never given a second time by name.
  std::vector<Folder> attr = {folder("Gesendet"), folder("Outbox", {"\\sent"})};
  mail::arrange(attr);
  EXPECT_EQ(role_of(attr, "Gesendet"), std::nullopt);
  EXPECT_EQ(role_of(attr, "Outbox"), SpecialUse::Sent);
}

TEST(MailFolders, SortOrder) {
  // INBOX comes first, then the roles Drafts, Sent, Archive, Junk and Trash. The two \trash
  // folders both sit in the Trash slot, Bin before Trash. The rest follow by path with case
  // ignored (a, a/b, B, c), and "inbox/sub" among them because it is not the INBOX path.
  std::vector<Folder> list = {folder("c"),
                              folder("Trash", {"\\trash"}),
                              folder("B"),
                              folder("inbox/sub"),
                              folder("Junk", {"\\junk"}),
                              folder("a"),
                              folder("Archive", {"\\archive"}),
                              folder("Sent", {"\\sent"}),
                              folder("Drafts", {"\\drafts"}),
                              folder("INBOX"),
                              folder("a/b"),
                              folder("Bin", {"\\trash"})};
  mail::arrange(list);
  EXPECT_EQ(paths(list), (std::vector<std::string>{"INBOX", "Drafts", "Sent", "Archive", "Junk", "Bin",
                                                   "Trash", "a", "a/b", "B", "c", "inbox/sub"}));
}

namespace {

// Serves CAPABILITY with `caps`, then LIST and STATUS with the given answers; records every command.
struct ListServer {
  // The words after "* CAPABILITY "; the tests decide LIST-STATUS and ESEARCH behaviour through
  // them.
  std::string caps;
  // Untagged lines sent before the tagged OK of LIST.
  std::string list_reply;
  // `nooped`: whether the client has sent NOOP on this connection yet.
  std::function<std::string(const std::string& tag, const std::string& mailbox, bool nooped)> status;
  std::string selected;  // the client selects this mailbox before the listing
};

// The fake server answers each command by prefix. The client sends CAPABILITY, then SELECT if a
// mailbox is given, then lists. The server is joined before its transcript is read, so every
// command it received is in it.
error::Result<std::vector<imap::Listed>> list_against(const ListServer& spec, std::string* transcript) {
  fake::Server srv([&](fake::Peer& p) {
    bool nooped = false;
    fake::serve(p, [&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd.rfind("CAPABILITY", 0) == 0) return "* CAPABILITY " + spec.caps + "\r\n" + tag + " OK done\r\n";
      if (cmd.rfind("LIST", 0) == 0) return spec.list_reply + tag + " OK listed\r\n";
      if (cmd.rfind("SELECT", 0) == 0) return "* 60 EXISTS\r\n" + tag + " OK [READ-WRITE] selected\r\n";
      if (cmd.rfind("NOOP", 0) == 0) {
        nooped = true;
        return "* 61 EXISTS\r\n" + tag + " OK done\r\n";
      }
      if (cmd.rfind("SEARCH RETURN (COUNT) UNSEEN", 0) == 0)
        return "* ESEARCH (TAG \"" + tag + "\") COUNT 54\r\n" + tag + " OK searched\r\n";
      if (cmd.rfind("STATUS ", 0) == 0) {
        // The mailbox is the text between "STATUS " (7 characters) and " (UNSEEN)", quotes
        // included, which is why the status callbacks compare against quoted names such as
        // "\"Refused\"".
        const auto end = cmd.rfind(" (UNSEEN)");
        return spec.status(tag, cmd.substr(7, end - 7), nooped);
      }
      // Any other command is answered with a plain tagged OK.
      return tag + " OK done\r\n";
    });
  });
  auto r = fake::run([&]() -> asio::awaitable<error::Result<std::vector<imap::Listed>>> {
    auto conn = co_await fake::plain_conn(srv.port());
    auto caps = co_await conn.capability();
    if (!caps) co_return caps.error();
    if (!spec.selected.empty()) {
      auto sel = co_await conn.select(spec.selected);
      if (!sel) co_return sel.error();
    }
    co_return co_await mail::list_mailboxes(conn);
  }());
  srv.join();
  *transcript = srv.transcript();
  return r;
}

}  // namespace

// With LIST-STATUS a single extended LIST carries the unseen counts. Any STATUS command would get
// BAD, and the transcript checks confirm none is sent; the attribute \Sent comes back lower-cased.
TEST(MailFolders, ListStatusServerGetsOneListAndNoStatus) {
  ListServer spec;
  spec.caps = "IMAP4rev1 SPECIAL-USE LIST-EXTENDED LIST-STATUS";
  spec.list_reply =
      "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* STATUS INBOX (UNSEEN 4)\r\n"
      "* LIST (\\Sent) \"/\" Sent\r\n* STATUS Sent (UNSEEN 0)\r\n";
  spec.status = [](const std::string& tag, const std::string&, bool) { return tag + " BAD unexpected\r\n"; };
  std::string transcript;
  auto r = list_against(spec, &transcript);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].unseen, 4u);
  EXPECT_EQ((*r)[1].attrs, std::vector<std::string>{"\\sent"});
  EXPECT_NE(transcript.find("LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (UNSEEN))\r\n"), std::string::npos)
      << transcript;
  EXPECT_EQ(transcript.find("STATUS \""), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("STATUS INBOX"), std::string::npos) << transcript;
}

TEST(MailFolders, PlainListThenStatusPerSelectableFolder) {
  ListServer spec;
  spec.caps = "IMAP4rev1 SPECIAL-USE";
  spec.list_reply =
      "* LIST () \".\" INBOX\r\n* LIST (\\Noselect) \".\" Parent\r\n* LIST () \".\" \"Caf&AOk-\"\r\n"
      "* LIST () \".\" \"Bad&Jjo\"\r\n* LIST () \".\" Refused\r\n* LIST () \".\" Other\r\n";
  // INBOX is sent unquoted and other names quoted. The \Noselect Parent gets no STATUS and no
  // count, a NO answer leaves the count empty, and "Bad&Jjo" is dropped from the result.
  spec.status = [](const std::string& tag, const std::string& box, bool) -> std::string {
    if (box == "INBOX") return "* STATUS INBOX (MESSAGES 9 UNSEEN 2)\r\n" + tag + " OK\r\n";
    if (box == "\"Caf&AOk-\"") return "* STATUS \"Caf&AOk-\" (UNSEEN 7)\r\n" + tag + " OK\r\n";
    if (box == "\"Refused\"") return tag + " NO no access\r\n";
    // A STATUS response naming another mailbox still counts.
    return "* STATUS elsewhere (UNSEEN 1)\r\n" + tag + " OK\r\n";
  };
  std::string transcript;
  auto r = list_against(spec, &transcript);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> names;
  for (const auto& l : *r) names.push_back(l.name);
  // "Bad&Jjo" does not survive a round trip through the encoding: it could never be selected.
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Parent", "Café", "Refused", "Other"}));
  EXPECT_EQ((*r)[0].unseen, 2u);
  EXPECT_EQ((*r)[1].unseen, std::nullopt);
  EXPECT_EQ((*r)[2].unseen, 7u);
  EXPECT_EQ((*r)[3].unseen, std::nullopt);
  EXPECT_EQ((*r)[4].unseen, 1u);
  EXPECT_NE(transcript.find("LIST \"\" \"*\"\r\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("STATUS \"Parent\""), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("STATUS INBOX (UNSEEN)\r\n"), std::string::npos) << transcript;
}

// The server closes right after the first STATUS; the whole listing then fails with Unreachable
// instead of returning the folders read so far.
TEST(MailFolders, LostConnectionDuringStatusFailsTheListing) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 LIST \"\" \"*\"\r\n");
    p.send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Two\r\nc1 OK listed\r\n");
    EXPECT_EQ(p.line(), "c2 STATUS INBOX (UNSEEN)\r\n");
    p.close();
  });
  auto r = fake::run([&]() -> asio::awaitable<error::Result<std::vector<imap::Listed>>> {
    auto conn = co_await fake::plain_conn(srv.port());
    co_return co_await mail::list_mailboxes(conn);
  }());
  srv.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::MailError(error::Code::Unreachable, "connection lost"));
}

// The mailbox selected on the listing's connection is counted after a NOOP (a server may answer STATUS from
// the session's old view: 53 here before the NOOP, 54 after it): by ESEARCH's COUNT where offered, else by
// STATUS, never by a SEARCH UNSEEN that lists every unread message; the other folders keep their counts.
TEST(MailFolders, SelectedMailboxIsCountedAfterNoopWithoutListingItsUnread) {
  // Tags run c1 CAPABILITY, c2 SELECT, c3 LIST, c4 NOOP, so the selected mailbox's count is always
  // c5. Without ESEARCH it is counted by STATUS, otherwise by SEARCH RETURN (COUNT). Either way it
  // reads 54, not the pre-NOOP 53 that the LIST-STATUS reply carried.
  for (const std::string caps :
       {"IMAP4rev1", "IMAP4rev1 LIST-EXTENDED LIST-STATUS", "IMAP4rev1 ESEARCH LIST-EXTENDED LIST-STATUS"}) {
    SCOPED_TRACE(caps);
    const bool ext = caps.find("LIST-STATUS") != std::string::npos;
    const bool esearch = caps.find("ESEARCH") != std::string::npos;
    ListServer spec;
    spec.caps = caps;
    spec.selected = "INBOX";
    spec.list_reply = "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Work\r\n";
    if (ext) spec.list_reply += "* STATUS INBOX (UNSEEN 53)\r\n* STATUS Work (UNSEEN 2)\r\n";
    spec.status = [](const std::string& tag, const std::string& box, bool nooped) -> std::string {
      const std::string n = box == "INBOX" ? (nooped ? "54" : "53") : "2";
      return "* STATUS " + box + " (UNSEEN " + n + ")\r\n" + tag + " OK\r\n";
    };
    std::string transcript;
    auto r = list_against(spec, &transcript);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].unseen, 54u);
    EXPECT_EQ((*r)[1].unseen, 2u);
    EXPECT_EQ(transcript.find("SEARCH UNSEEN"), std::string::npos) << transcript;
    EXPECT_NE(
        transcript.find(esearch ? "NOOP\r\nc5 SEARCH RETURN (COUNT) UNSEEN\r\n" : "NOOP\r\nc5 STATUS INBOX"),
        std::string::npos)
        << transcript;
    // Work needs its own STATUS only when the LIST reply carried no counts.
    EXPECT_EQ(transcript.find("STATUS \"Work\" (UNSEEN)") != std::string::npos, !ext) << transcript;
  }
}

// A server whose personal namespace is "INBOX." with "." as delimiter (every folder below INBOX) and whose
// special-use attributes come in lower case: roles from the attributes, a role by name for the rest, names
// after the last delimiter, INBOX first.
TEST(MailFolders, FoldersBelowInboxWithLowerCaseSpecialUse) {
  ListServer spec;
  spec.caps = "IMAP4rev1 SPECIAL-USE";
  spec.list_reply =
      "* LIST (\\haschildren) \".\" INBOX\r\n* LIST (\\hasnochildren \\sent) \".\" INBOX.Sent\r\n"
      "* LIST (\\drafts) \".\" INBOX.Entw&APw-rfe\r\n* LIST (\\hasnochildren) \".\" INBOX.Papierkorb\r\n"
      "* LIST (\\junk) \".\" INBOX.spam\r\n* LIST () \".\" INBOX.Work.Deep\r\n";
  // Every STATUS is answered with a count of 1 under the mailbox name x; since a response naming
  // another mailbox still counts, each selectable folder gets 1.
  spec.status = [](const std::string& tag, const std::string&, bool) {
    return "* STATUS x (UNSEEN 1)\r\n" + tag + " OK\r\n";
  };
  std::string transcript;
  auto r = list_against(spec, &transcript);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<Folder> list;
  for (const auto& l : *r) list.push_back(mail::folder_of(l));
  mail::arrange(list);
  // Roles come from the attributes except "Papierkorb", which gets Trash by its name after the
  // last ".". The names are decoded ("Entw&APw-rfe" becomes Entwürfe), and the folder without a
  // role sorts last.
  EXPECT_EQ(paths(list), (std::vector<std::string>{"INBOX", "INBOX.Entwürfe", "INBOX.Sent", "INBOX.spam",
                                                   "INBOX.Papierkorb", "INBOX.Work.Deep"}));
  EXPECT_EQ(role_of(list, "INBOX"), SpecialUse::Inbox);
  EXPECT_EQ(role_of(list, "INBOX.Sent"), SpecialUse::Sent);
  EXPECT_EQ(role_of(list, "INBOX.Entwürfe"), SpecialUse::Drafts);
  EXPECT_EQ(role_of(list, "INBOX.spam"), SpecialUse::Junk);
  EXPECT_EQ(role_of(list, "INBOX.Papierkorb"), SpecialUse::Trash);
  EXPECT_EQ(role_of(list, "INBOX.Work.Deep"), std::nullopt);
  EXPECT_EQ(list.back().name, "Deep");
  EXPECT_EQ(list[1].name, "Entwürfe");
  EXPECT_EQ(list[0].unseen, 1u);
}
