// The imap part (src/imap/): the IMAP connection, its response parser and the helpers that read its
// values (UID sets, fetched messages, modified UTF-7). It may use records, store and net.
//
// One IMAP connection: the byte stream with its buffered reader, the tagged command loop with quoted strings
// and literals (LITERAL+ when offered), the login over implicit TLS or STARTTLS, and the operations the mail
// code performs (select, fetch, store, search, delete, move, append, list, noop, logout, idle).
//
//   auto conn = co_await imap::Conn::login(host, port, model::Security::Tls, user, password);
//   if (!conn) return conn.error();                          // error::MailError
//   auto sel = co_await conn->select("INBOX");
//   auto msgs = co_await conn->fetch("1:*", "(UID FLAGS)", true);
//   imap::Cmd cmd("UID SEARCH HEADER MESSAGE-ID ");
//   cmd.string(message_id);
//   auto uids = co_await conn->search(std::move(cmd));
//   co_await imap::Conn::logout(std::move(*conn));
//
// A connection is used by one task at a time. A command that failed on the transport, timed out, met a BYE or
// was abandoned mid-way leaves `busy()` set (and a closed stream `closed()`): such a connection is never
// reused. Nothing here logs; login traffic and passwords never leave the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "imap/failure.h"
#include "imap/fetched.h"
#include "imap/parse.h"
#include "net/runtime.h"
#include "net/stream.h"
#include "net/timeout.h"
#include "records/error.h"
#include "records/model.h"

namespace imap {

using net::Clock;
using net::Duration;

// The mailbox selected on a connection.
// Messages flagged \Deleted by this program in one mailbox whose plain EXPUNGE waits because another
// client's \Deleted message stands beside them (servers without UIDPLUS).
struct HeldExpunge {
  std::uint32_t uidvalidity = 0;
  std::vector<std::uint32_t> uids;  // ascending, unique
};
using HeldExpunges = std::map<std::string, HeldExpunge, std::less<>>;  // by mailbox name

struct Selected {
  std::string name;  // exactly as the caller passed it, not encoded
  std::uint32_t exists = 0;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0;
  bool operator==(const Selected&) const = default;
};

// An IMAP command under construction: text, with strings quoted or sent as literals.
struct Cmd {
  // Each pair: text to send, then one literal.
  std::vector<std::pair<std::string, std::string>> chunks;
  // Text after the last literal.
  std::string tail;

  Cmd() = default;
  explicit Cmd(std::string text) : tail(std::move(text)) {}

  // Appends raw command text (atoms, sets, blanks).
  Cmd& text(std::string_view t) {
    tail.append(t);
    return *this;
  }
  // Appends one string argument: quoted when shorter than 512 bytes and all in 0x20..0x7E (with '"' and '\'
  // escaped), otherwise as a literal.
  Cmd& string(std::string_view bytes);
  // Appends one mailbox name: "inbox" in any case as the atom INBOX, any other name in modified UTF-7 through
  // `string`.
  Cmd& mailbox(std::string_view name);
  // A literal, whatever the bytes.
  Cmd& literal(std::string bytes);
};

// The success of one command.
struct Done {
  // Every response received meanwhile (untagged ones and completions with other tags), in arrival order.
  std::vector<parse::Response> responses;
  // The response code of the tagged OK (inside the square brackets; empty when it has none).
  std::string code;
  // The text of the tagged OK after the code.
  std::string text;
  // A flags-only FETCH's records, in arrival order: its FETCH responses are read into these instead of
  // `responses` once no answer to a command sent ahead is due.
  std::vector<Fetched> fetched = {};
};

// One folder of a LIST response.
struct Listed {
  std::string name;                     // decoded ("INBOX" for the inbox in any case)
  std::string delimiter;                // empty for NIL
  std::vector<std::string> attrs;       // ASCII-lower-cased, in the server's order
  std::optional<std::uint32_t> unseen;  // from a STATUS response for this name
  bool operator==(const Listed&) const = default;
};

// Takes the bytes of one FETCH's body literals (the values of "BODY[...]" items) piece by piece as they
// arrive, so that no response holds them, whatever their size. `begin` is asked at each such literal, with
// the response's text before its size ("* 5 FETCH (UID 7 BODY[2] ") and the size, whether to take it; `take`
// then gets its bytes. A literal not taken is read past and dropped. Either way the response keeps an empty
// literal in its place. A failure either returns ends the command with that failure and the connection is
// closed (the rest of the literal is never read).
struct BodySink {
  std::function<error::Result<bool>(std::string_view head, std::uint64_t size)> begin;
  std::function<error::Result<void>(std::string_view chunk)> take;
};

// The "BODY[...]" items a command asks for, read from its text: a partial item ("BODY.PEEK[2]<0.128>") may be
// answered with at most the bytes it asked for.
struct AskedBodies {
  std::map<std::string, std::uint64_t> partial;  // "2<0>" -> 128 (sections ASCII-upper-cased)
  std::set<std::string> whole;                   // "2", "HEADER"
  std::uint64_t most = 0;                        // the largest partial length
  bool any = false;                              // some partial item was asked for

  static AskedBodies of(const Cmd& cmd);
  // The most bytes the literal that `line` announces may carry: for a partial item its length; for an item
  // the command did not ask for, the largest partial length; none for a whole item, or when the command asked
  // for no partial item.
  std::optional<std::uint64_t> cap(std::string_view line) const;
};

// The time limits of a connection. The defaults are the product's; tests shorten them.
struct Timeouts {
  Duration io = std::chrono::seconds(60);       // each response read, each write
  Duration login = std::chrono::seconds(30);    // the whole login
  Duration connect = std::chrono::seconds(15);  // resolving and connecting, inside the login
  // The server's first answer: its greeting, or its side of the TLS handshake. A server that says nothing
  // within it fails with timeout, "no greeting within N s" (the account test shortens it, so that a port that
  // expects TLS first is found out soon).
  Duration greeting = std::chrono::seconds(60);
  Duration noop = std::chrono::seconds(10);
  Duration logout = std::chrono::seconds(3);
  Duration idle_done = std::chrono::seconds(15);  // reading the completion after DONE
  // The whole of one command: it fails with timeout once a minute passed in which fewer than 1024 bytes
  // went either way and no line came (a server's progress lines, "* OK Searched 40%", keep a long command
  // going), so a server that stalls mid-answer cannot hold the connection, while a large message over a slow
  // but moving link still arrives.
  net::Progress progress;
  // Besides, each command has a bound that fits what it asks: a command that may go through a whole mailbox
  // (SEARCH, SORT, THREAD, SELECT, EXAMINE, STATUS, LIST, EXPUNGE, COPY, MOVE) may take `scan`, any other
  // `command`; either plus one second for every `rate` bytes moved meanwhile. A server that drips its answer
  // just fast enough for the rule above fails with timeout, "no complete answer within N s".
  Duration command = std::chrono::minutes(2);
  Duration scan = std::chrono::minutes(15);
  std::uint64_t rate = 8192;
};

class Conn {
 public:
  // The most one response may hold in memory, literals included: 256 MiB.
  static constexpr std::size_t kResponseBudget = std::size_t{1} << 28;
  // The most the collected responses of one command may hold together in memory: 256 MiB, counted as the
  // larger of their wire size and what their parsed values take (parse::held_bytes). A server that streams
  // untagged responses without end fails the command with tooLarge and the connection is closed.
  static constexpr std::size_t kCommandBudget = std::size_t{1} << 28;
  // Literals are read in steps of at most this many bytes.
  static constexpr std::size_t kLiteralStep = 65536;

  // Wraps the stream; empty capabilities, tag 0, nothing selected, neither busy nor closed.
  explicit Conn(std::unique_ptr<net::Stream> stream, Timeouts limits = {});
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  // ---- connect and login ----

  // Connects, secures the stream (implicit TLS or STARTTLS), reads the greeting, learns the capabilities,
  // logs in (AUTHENTICATE PLAIN: in one line with SASL-IR, after the server's "+" where LOGINDISABLED forbids
  // LOGIN; else LOGIN) and learns the capabilities again; all within
  // `limits.login` (code timeout when it passes). The capabilities a greeting over TLS announces in its code,
  // and those the login's answer announces, are taken without a CAPABILITY command.
  static asio::awaitable<error::Result<Conn>> login(std::string host, std::uint16_t port,
                                                    model::Security security, std::string user,
                                                    std::string password, Timeouts limits = {});
  // The same without the overall time-out.
  static asio::awaitable<error::Result<Conn>> login_inner(std::string host, std::uint16_t port,
                                                          model::Security security, std::string user,
                                                          std::string password, Timeouts limits = {});

  // ---- the command loop ----

  // Reads one complete response (with its literals) under a deadline of `limit` per line and per literal
  // step.
  asio::awaitable<error::Result<parse::Response>> read_within(Duration limit);
  // read_within(limits.io).
  asio::awaitable<error::Result<parse::Response>> read();
  // Writes all bytes under one deadline of limits.io.
  asio::awaitable<error::Result<void>> write(std::string_view bytes);
  // Sends one tagged command and collects its responses until its completion, under the progress rule of
  // limits.progress (timeout) besides the deadline of each read and write.
  asio::awaitable<std::variant<Done, Failure>> run(Cmd cmd);
  // Sends the commands in one write without waiting for each other's answers, then collects every answer: one
  // outcome per command, in order. The untagged responses that come before a completion go with that
  // command (a server answers pipelined commands one after another). Commands with literals are only sent
  // together under LITERAL+; otherwise each is run on its own after the one before. A transport failure
  // fails every command not yet completed.
  asio::awaitable<std::vector<std::variant<Done, Failure>>> run_all(std::vector<Cmd> cmds);
  // What becomes of a command written with `send`, once its answer was read.
  using Answered = std::function<void(std::variant<Done, Failure>)>;
  // Writes one command without literals at once and returns without waiting for its answer: for a command
  // whose outcome nothing waits for (a STORE whose failure is ignored). Whatever the connection runs next
  // (a command, a burst, NOOP, IDLE, LOGOUT) goes after it on the wire and reads on past its answer, which
  // goes to `answered` with the untagged responses that came before it; its time bound is added to that
  // command's. When the connection fails or is dropped before the answer came, `answered` is never called. A
  // failed write leaves the connection busy. With `uid`, the FETCH records of that UID that come while it
  // waits are its own wherever they fall (a server may run commands sent together side by side and send the
  // records of one before another's completion).
  asio::awaitable<error::Result<void>> send(Cmd cmd, Answered answered,
                                            std::optional<std::uint32_t> uid = std::nullopt);
  // How many commands written with `send` still wait for their answers.
  std::size_t unanswered() const { return unanswered_.size(); }
  // Reads until every command written with `send` has its answer, sending nothing; under their time bounds
  // and the progress rule, as a command would.
  asio::awaitable<error::Result<void>> answers();
  // Reads and judges the server greeting; takes the capabilities its code announces. A greeting read before
  // TLS (`encrypted` false) is anyone's on the path: a refusal there is told in the connection's own words,
  // none of the server's.
  asio::awaitable<error::Result<void>> greeting(bool encrypted = true);
  // Sends CAPABILITY and replaces the capability set.
  asio::awaitable<error::Result<void>> capability();

  // ---- operations ----

  // SELECT; a NO fails with noFolder (unreachable for the code UNAVAILABLE).
  asio::awaitable<error::Result<Selected>> select(std::string name);
  // The selection as the outcome of a SELECT command that the caller sent last in a burst of `run_all`.
  error::Result<Selected> selected_by(std::string name, std::variant<Done, Failure> outcome);
  // The selection that `list_then_select` made, handed out once while nothing was sent after it and for
  // kFreshSelection after its answer: its counts are as current as a new SELECT would make them.
  std::optional<Selected> take_fresh_selection(std::string_view name);
  static constexpr Duration kFreshSelection = std::chrono::seconds(5);
  // SELECT only when `name` is not the selected mailbox.
  asio::awaitable<error::Result<void>> ensure(std::string name);
  // "UID FETCH " or "FETCH ", the set, a blank, the item list; the FETCH records in response order.
  asio::awaitable<error::Result<std::vector<Fetched>>> fetch(std::string set, std::string items, bool by_uid);
  // The same, with every body literal of the answer handed to `sink` as it arrives instead of being kept
  // (the answers of commands sent ahead are read before, without it):
  // each record that carried one has an empty `body` (absent for NIL; a quoted string stays in it), so a part
  // of any size costs the connection no more than one read step of memory and meets no response budget.
  asio::awaitable<error::Result<std::vector<Fetched>>> fetch(std::string set, std::string items, bool by_uid,
                                                             BodySink sink);
  // "UID STORE set +FLAGS.SILENT (flags)" (or -FLAGS.SILENT); nothing sent for no UIDs.
  asio::awaitable<error::Result<void>> store(std::vector<std::uint32_t> uids, bool add, std::string flags);
  // Runs a prepared SEARCH command; the numbers of every SEARCH response, ascending.
  asio::awaitable<error::Result<std::vector<std::uint32_t>>> search(Cmd cmd);
  // "SEARCH RETURN (COUNT) " and the key (ESEARCH, which the caller checks is offered): how many messages
  // match, without listing them; 0 when the answer holds no COUNT.
  asio::awaitable<error::Result<std::uint32_t>> count(std::string key);
  // The sequence number of the message with this UID ("UID FETCH uid (UID)"); none when there is no such
  // message.
  asio::awaitable<error::Result<std::optional<std::uint32_t>>> position(std::uint32_t uid);
  // Flags the UIDs \Deleted and expunges them: UID EXPUNGE with UIDPLUS; without it a plain EXPUNGE, sent
  // only when UID SEARCH DELETED finds no other message flagged \Deleted but these and those this connection
  // holds for the mailbox (else they stay flagged and are held, see `expunge_held`).
  asio::awaitable<error::Result<void>> delete_uids(std::vector<std::uint32_t> uids);
  // Without UIDPLUS: the plain EXPUNGE held back for the selected mailbox, sent now when every message
  // flagged \Deleted there is one this connection deleted. Held UIDs that are gone or no longer flagged are
  // dropped. Nothing is sent when nothing is held for the mailbox.
  asio::awaitable<error::Result<void>> expunge_held();
  // The deletions held per mailbox: handed from a dropped connection to its successor.
  HeldExpunges take_held_expunges() { return std::move(held_); }
  void adopt_held_expunges(HeldExpunges held) { held_ = std::move(held); }
  const HeldExpunges& held_expunges() const { return held_; }
  // UID MOVE, or UID COPY followed by delete_uids when the server lacks MOVE.
  asio::awaitable<error::Result<void>> move_to(std::vector<std::uint32_t> uids, std::string target);
  // APPEND mailbox (flags) {literal}; the UID of an APPENDUID code when the server sent one.
  asio::awaitable<error::Result<std::optional<std::uint32_t>>> append(std::string mailbox, std::string flags,
                                                                      std::string message);
  // LIST "" "*", with RETURN (SPECIAL-USE STATUS (UNSEEN)) where offered.
  asio::awaitable<error::Result<std::vector<Listed>>> list();
  // The same, with a SELECT of `then` sent in the same burst when nothing is selected yet (its outcome is
  // only kept, see take_fresh_selection: a failure leaves nothing selected).
  asio::awaitable<error::Result<std::vector<Listed>>> list_then_select(std::string then);
  // NOOP within limits.noop.
  asio::awaitable<error::Result<void>> noop();
  // LOGOUT within limits.logout unless the connection is busy or closed; never fails; the connection is
  // dropped.
  static asio::awaitable<void> logout(Conn conn);
  // IDLE for at most `wait`, then DONE; whether the mailbox changed.
  asio::awaitable<error::Result<bool>> idle(Duration wait);

  // ---- state ----

  const std::set<std::string>& caps() const { return caps_; }
  bool has_cap(std::string_view name) const { return caps_.count(std::string(name)) > 0; }
  const std::optional<Selected>& selected() const { return selected_; }
  Clock::time_point last_used() const { return last_used_; }
  std::uint32_t tag() const { return tag_; }
  bool busy() const { return busy_; }
  bool closed() const { return closed_; }
  Timeouts& limits() { return limits_; }
  // Lowers the budget of one command's collected responses (tests).
  void set_command_budget(std::size_t bytes) { command_budget_ = bytes; }
  // Every byte that has crossed the connection so far, both ways.
  std::uint64_t transferred() const { return reader_ ? reader_->transferred() : 0; }
  // Bytes the reader holds that no response has consumed yet.
  std::size_t buffered() const { return reader_ ? reader_->buffered() : 0; }

 private:
  asio::awaitable<error::Result<parse::Response>> read_response(Duration limit, std::size_t& bytes);
  asio::awaitable<error::Result<parse::Response>> read_response_waiting(Duration limit, std::size_t& bytes);
  // A response that is whole in the read buffer (one line with no literal), parsed without waiting; none
  // when the buffer holds no such line.
  std::optional<parse::Response> buffered_response(std::size_t& bytes);
  asio::awaitable<error::Result<std::variant<Done, Failure>>> run_inner(Cmd cmd);
  // AUTHENTICATE PLAIN without an initial response: the command, the server's "+", then `response` (the
  // Base64 SASL message) on a line of its own.
  asio::awaitable<std::variant<Done, Failure>> authenticate_plain(std::string response);
  asio::awaitable<error::Result<void>> answers_inner();
  struct Running;
  // Runs a command's (or a burst's) inner half under the progress rule, bounded by `floor` plus what moves.
  template <class T>
  asio::awaitable<error::Result<T>> bounded(Duration floor, asio::awaitable<error::Result<T>> inner);
  // The bound of a command: limits_.scan or limits_.command, by its name.
  Duration bound(const Cmd& cmd) const;
  void track(const parse::Response& r);
  // The command's line(s) as they go on the wire, with the tag; false when a literal needs the server's "+".
  bool wire(const Cmd& cmd, const std::string& tag, std::string& out) const;
  asio::awaitable<error::Result<std::vector<std::variant<Done, Failure>>>> run_all_inner(
      std::vector<Cmd> cmds);
  // When `r` is the completion of a command written with `send`: hands it, with the responses collected
  // before it (taken from `running`, none without), to that command's `answered` and returns true.
  bool answer_sent(parse::Response& r, Running* running);
  // The time bounds of the commands written with `send` whose answers are still to be read.
  Duration unanswered_bound() const;
  // Takes the capabilities a response announces: an untagged CAPABILITY, or the code "CAPABILITY ..." of a
  // status; false when it announces none.
  bool learn_caps(const std::vector<parse::Response>& responses, std::string_view code);
  error::Result<std::vector<Listed>> listed(Done done) const;
  std::string list_command() const;
  // The plain EXPUNGE when every \Deleted message of the selected mailbox is among `ours` (ascending,
  // unique); otherwise `ours` still flagged are held for the mailbox.
  asio::awaitable<error::Result<void>> expunge_if_only(std::vector<std::uint32_t> ours);

  std::unique_ptr<net::Reader> reader_;
  std::optional<Selected> selected_;
  Clock::time_point last_used_;
  std::set<std::string> caps_;
  std::uint32_t tag_ = 0;
  std::uint32_t fresh_tag_ = 0;  // the tag of list_then_select's SELECT, until taken
  bool busy_ = false;
  bool closed_ = false;
  Timeouts limits_;
  std::size_t command_budget_ = kCommandBudget;
  HeldExpunges held_;
  struct Unanswered {
    std::string tag;
    Duration bound;
    AskedBodies asked;  // its answer is read within later commands: their caps allow for it
    Answered answered;
    std::optional<std::uint32_t> uid;      // whose FETCH records are its own
    std::vector<parse::Response> claimed;  // those records so far
    std::size_t claimed_bytes = 0;
  };
  std::vector<Unanswered> unanswered_;  // written with `send`, in the order they went
  const BodySink* sink_ = nullptr;      // set while a fetch streams its body literals
  bool flags_only_ = false;             // set while a fetch asks for UID and FLAGS alone
  AskedBodies asked_;                   // the body items of the command running
};

// The text with at most `max` bytes, cut at a UTF-8 character boundary, "…" appended when cut.
std::string clip(std::string_view text, std::size_t max);

}  // namespace imap
