// The test peers as integration tests see them: where the IMAP and SMTP servers are, with which accounts, and
// a small blocking IMAP client to seed and change mail over IMAP itself (so the tests also run against a
// server the rig did not start). Everything comes from the QM_* variables that tests/peers/start writes into
// its env file; scripts/test exports them for every test.
//
//   auto imap = peers::imap();                 // skips the test when no IMAP server is configured
//   peers::TempMailbox box(imap);              // a fresh mailbox of its own, deleted at the end
//   auto admin = peers::ImapClient::login(imap);
//   admin.append(box.name(), peers::message("Hello"));
//
// Failures of these helpers throw std::runtime_error (GoogleTest reports it as a failed test).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

// An IMAP server and two accounts on it.
struct ImapServer {
  std::string host;
  uint16_t tls_port = 0;       // implicit TLS
  uint16_t starttls_port = 0;  // plain, STARTTLS before login
  std::string user, pass;      // the first account (login name = address)
  std::string user2, pass2;    // a second account on the same server
  std::string mailbox_prefix;  // QM_IMAP_PREFIX: where tests create their mailboxes ("" or e.g. "INBOX.")
  bool rig = false;            // true when it is the rig's own Dovecot (doveadm, maildir seeding, more users)
};

// An SMTP submission server (always the rig's SMTP peer).
struct SmtpServer {
  std::string host;
  uint16_t starttls_port = 0;
  uint16_t tls_port = 0;
  std::string user, pass;
  std::filesystem::path spool;    // every accepted message: NAME.eml + NAME.json (envelope)
  std::filesystem::path scripts;  // LOGIN.json: scripted replies for sessions of that login
};

// Reads an environment variable; empty when unset.
std::string env(const char* name);

// True when scripts/test runs the tests (QM_REQUIRE_PEERS=1): a missing peer is then a failure, not a skip.
bool required();

// The configured servers, or nullopt when their variables are unset.
std::optional<ImapServer> find_imap();
std::optional<ImapServer> find_imap_reduced();  // the rig's reduced-capability Dovecot
std::optional<ImapServer> find_rig_imap();  // the rig's full Dovecot even when QM_IMAP_* name another server
std::optional<ImapServer> find_imap4d();    // the rig's GNU Mailutils imap4d (no UIDPLUS), the rig's accounts
std::optional<SmtpServer> find_smtp();

// A name nobody else uses in this run: PREFIX-<pid>-<counter>-<random>, letters, digits and '-' only.
std::string unique_name(std::string_view prefix);

// A simple RFC 5322 message with CRLF line ends; a unique Message-ID when none is given.
struct MessageSpec {
  std::string subject = "Test message";
  std::string from = "Sender <sender@example.org>";
  std::string to = "Recipient <recipient@example.org>";
  std::string body = "Hello.\r\n";
  std::string message_id;          // "<...>"; generated when empty
  std::vector<std::string> extra;  // more header lines, without CRLF
};
std::string message(const MessageSpec& spec);
std::string message(const std::string& subject,
                    const std::string& message_id = {});  // the other fields default
std::string message_id_of(const std::string& message);    // the Message-ID header value, "" when none

// A blocking line-oriented TCP/TLS connection with certificate and host-name checks against the default trust
// (SSL_CERT_FILE). Every read waits at most `timeout`.
class LineConn {
 public:
  enum class Tls { none, implicit };
  static LineConn open(const std::string& host, uint16_t port, Tls tls,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
  LineConn(LineConn&&) noexcept;
  LineConn& operator=(LineConn&&) noexcept;
  ~LineConn();

  void start_tls();                    // TLS handshake on the open connection (after STARTTLS)
  void write(std::string_view bytes);  // writes everything
  std::string read_line();             // one line without its CRLF; throws on EOF or time-out
  std::string read_bytes(size_t n);    // exactly n bytes
  bool secure() const;
  std::string tls_version() const;  // e.g. "TLSv1.3"

 private:
  struct Impl;
  explicit LineConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of one tagged IMAP command.
struct ImapResponse {
  std::string status;                 // "OK", "NO" or "BAD"
  std::string text;                   // the rest of the tagged line
  std::vector<std::string> untagged;  // "* ..." lines without "* ", literals inlined
  bool ok() const { return status == "OK"; }
};

// A small IMAP client for test set-up: not the client under test. Mailbox names are sent as given (pass names
// in modified UTF-7 when they are not ASCII).
class ImapClient {
 public:
  enum class Security { tls, starttls };
  // Connects and logs in with LOGIN; throws when any step fails.
  static ImapClient login(const ImapServer& server, Security security = Security::tls);
  static ImapClient login(const ImapServer& server, const std::string& user, const std::string& pass,
                          Security security = Security::tls);
  // Connects without logging in (greeting read, STARTTLS done for Security::starttls).
  static ImapClient connect(const ImapServer& server, Security security = Security::tls);

  ImapResponse command(const std::string& command);  // "NOOP", "SELECT INBOX", ... (the tag is added)
  ImapResponse check(const std::string& command);    // same, throws unless OK

  const std::vector<std::string>& capabilities() const { return caps_; }
  bool has(std::string_view capability) const;
  const std::string& greeting() const { return greeting_; }
  LineConn& conn() { return conn_; }

  void create(const std::string& mailbox);
  void delete_mailbox(const std::string& mailbox);  // ignores a missing mailbox
  uint32_t select(const std::string& mailbox);      // returns EXISTS
  // Appends a message; returns its UID (from APPENDUID, else looked up by Message-ID; 0 when unknown).
  // Without APPENDUID the flags are set again with STORE: a server without UIDPLUS may ignore those of the
  // APPEND.
  uint32_t append(const std::string& mailbox, const std::string& message, const std::string& flags = "",
                  const std::string& date = "");
  // UIDs; the mailbox is selected afresh, since some servers tell a selected session of other sessions'
  // changes only then.
  std::vector<uint32_t> search(const std::string& mailbox, const std::string& criteria = "ALL");
  // "+FLAGS (\\Seen)"; the mailbox is left afterwards (UNSELECT where announced): some servers write a
  // session's flag changes for other sessions to see only when it leaves the mailbox.
  void store(const std::string& mailbox, const std::string& uids, const std::string& change);
  void expunge(const std::string& mailbox, const std::string& uids);  // \Deleted + UID EXPUNGE or EXPUNGE
  // Waits until a message with this Message-ID is in the mailbox; returns its UID or 0 after the time-out.
  uint32_t wait_for(const std::string& mailbox, const std::string& message_id,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void logout();

  static std::string quote(std::string_view s);  // an IMAP quoted string

 private:
  explicit ImapClient(LineConn conn) : conn_(std::move(conn)) {}
  void read_capabilities(const ImapResponse& r);
  std::string read_response_line();
  void leave();  // UNSELECT where announced
  LineConn conn_;
  std::string greeting_;
  std::vector<std::string> caps_;
  std::string selected_;
  int tag_ = 0;
};

// A mailbox of the test's own, created at construction and deleted with everything in it at destruction.
class TempMailbox {
 public:
  explicit TempMailbox(const ImapServer& server, std::string_view prefix = "qt");
  ~TempMailbox();
  TempMailbox(const TempMailbox&) = delete;
  TempMailbox& operator=(const TempMailbox&) = delete;
  const std::string& name() const { return name_; }

 private:
  ImapServer server_;
  std::string name_;
};

// A message the SMTP peer accepted.
struct SpooledMessage {
  std::string name;
  std::string envelope_json;  // {"mail_from","rcpt_tos","login","port","delivered","failed","size",...}
  std::string data;           // the bytes as received
};
std::vector<SpooledMessage> smtp_spool(const SmtpServer& smtp);
// Waits until a message whose data contains `needle` (e.g. its Message-ID) is in the spool.
std::optional<SpooledMessage> wait_for_spooled(const SmtpServer& smtp, std::string_view needle,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Writes the scripted replies for sessions of `login` (JSON object, e.g. R"({"noop":"550"})").
void smtp_script(const SmtpServer& smtp, const std::string& login, const std::string& json);

// Adds an account to the rig's users file and returns its login name NAME@domain; when it returns, both
// Dovecots and the SMTP peer know the account (it waits up to a second for Dovecot to re-read the file). Only
// for the rig's own servers: the test must skip when find_rig_imap() is empty.
std::string add_rig_user(std::string_view name, const std::string& password);

}  // namespace peers

// Gives `var` the server or skips the test (fails it under scripts/test, where the peers must be there).
#define QM_PEER_OR_SKIP(var, finder)                                                                \
  auto var##_found = (finder);                                                                      \
  if (!var##_found) {                                                                               \
    if (::peers::required()) FAIL() << #finder " found no server although QM_REQUIRE_PEERS is set"; \
    GTEST_SKIP() << "no test peer: source the env file of tests/peers/start";                       \
  }                                                                                                 \
  const auto& var = *var##_found
