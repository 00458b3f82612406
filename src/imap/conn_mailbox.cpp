// The mailbox commands of a connection: select, fetch, store, search, delete and expunge, move, append, list,
// noop and logout.
#include "imap/conn.h"
#include "imap/conn_detail.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "imap/uids.h"
#include "imap/utf7.h"
#include "net/timeout.h"
#include "records/text.h"

namespace imap {

using error::Code;
using error::MailError;
using namespace detail;

// selected_ is cleared before the command, so a SELECT that fails or breaks off leaves no mailbox
// recorded as selected.
asio::awaitable<error::Result<Selected>> Conn::select(std::string name) {
  selected_.reset();
  Cmd cmd("SELECT ");
  cmd.mailbox(name);
  auto r = co_await run(std::move(cmd));
  co_return selected_by(std::move(name), std::move(r));
}

// A server refusal becomes NoFolder unless its code starts with UNAVAILABLE. That refusal and
// every other failure go through mail_error. On success, UIDVALIDITY and UIDNEXT come from the
// status codes and the count from EXISTS. A later response overwrites an earlier value.
error::Result<Selected> Conn::selected_by(std::string name, std::variant<Done, Failure> r) {
  selected_.reset();
  if (auto* f = std::get_if<Failure>(&r)) {
    if (auto* s = std::get_if<Failure::Server>(&f->v); s && !starts_with_unavailable(s->code))
      return MailError(Code::NoFolder, s->text);
    return mail_error(std::move(*f));
  }
  Selected sel{std::move(name)};
  for (const auto& resp : std::get<Done>(r).responses) {
    if (auto* s = resp.as<parse::Status>(); s && !s->code.empty()) {
      // For the code "UIDVALIDITY 3857529045" the key is "UIDVALIDITY" and the value is
      // 3857529045. A code with no blank, or a number that does not parse or exceeds 32 bits,
      // gives 0.
      const auto blank = s->code.find(' ');
      const std::string key = text::ascii_upper(std::string_view(s->code).substr(0, blank));
      std::uint32_t value = 0;
      if (blank != std::string::npos) {
        std::string_view rest = std::string_view(s->code).substr(blank + 1);
        // Only the word after the key is read: "UIDNEXT 4392 x" gives "4392".
        rest = rest.substr(0, rest.find(' '));
        value = parse_u32(rest).value_or(0);
      }
      if (key == "UIDVALIDITY") sel.uidvalidity = value;
      if (key == "UIDNEXT") sel.uidnext = value;
    } else if (auto* n = resp.as<parse::Num>(); n && n->kind == "EXISTS") {
      sel.exists = n->n;
    }
  }
  selected_ = sel;
  return sel;
}

// A selection made by list_then_select counts only if no command was numbered since (fresh_tag_
// still equals tag_), it names the same mailbox, and the connection was used within
// kFreshSelection. fresh_tag_ is reset in every case, so the selection is handed out at most once.
std::optional<Selected> Conn::take_fresh_selection(std::string_view name) {
  const bool fresh = fresh_tag_ != 0 && fresh_tag_ == tag_ && selected_ && selected_->name == name &&
                     Clock::now() - last_used_ <= kFreshSelection;
  fresh_tag_ = 0;
  if (!fresh) return std::nullopt;
  return selected_;
}

// Only the recorded name is compared. A mailbox already selected is not selected again, so its
// counts are those of its last SELECT.
asio::awaitable<error::Result<void>> Conn::ensure(std::string name) {
  if (selected_ && selected_->name == name) co_return error::Result<void>();
  auto r = co_await select(std::move(name));
  if (!r) co_return std::move(r).error();
  co_return error::Result<void>();
}

asio::awaitable<error::Result<std::vector<Fetched>>> Conn::fetch(std::string set, std::string items,
                                                                 bool by_uid) {
  Cmd cmd(by_uid ? "UID FETCH " : "FETCH ");
  cmd.text(set).text(" ").text(items);
  // UID and FLAGS alone (a refresh of a whole cached range): the answer's lines are read into records as
  // they come.
  flags_only_ =
      !sink_ && (text::ascii_iequal(items, "(UID FLAGS)") || text::ascii_iequal(items, "(FLAGS UID)"));
  // The destructor clears flags_only_ on every way out of this coroutine, including the error
  // return.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{flags_only_};
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  // Records read before the answers to commands sent ahead were all in came as responses: they are first.
  std::vector<Fetched> out;
  out.reserve(r->responses.size() + r->fetched.size());
  // Responses that fetched turns down are dropped from the result.
  for (auto& resp : r->responses)
    if (auto f = fetched(std::move(resp))) out.push_back(std::move(*f));
  std::move(r->fetched.begin(), r->fetched.end(), std::back_inserter(out));
  co_return out;
}

asio::awaitable<error::Result<std::vector<Fetched>>> Conn::fetch(std::string set, std::string items,
                                                                 bool by_uid, BodySink sink) {
  // The answers of commands sent ahead are read first: none of their contents goes to the sink.
  if (auto before = co_await answers(); !before) co_return std::move(before).error();
  // sink_ points at the parameter sink, which lives in this coroutine's frame through the whole
  // inner fetch. Reset clears it afterwards, so no later command writes to it. While sink_ is set,
  // flags_only_ stays false.
  sink_ = &sink;
  struct Reset {
    const BodySink*& s;
    ~Reset() { s = nullptr; }
  } reset{sink_};
  co_return co_await fetch(std::move(set), std::move(items), by_uid);
}

asio::awaitable<error::Result<void>> Conn::store(std::vector<std::uint32_t> uids, bool add,
                                                 std::string flags) {
  // An empty list sends nothing and succeeds. The flags string goes inside the parentheses as
  // given, so "\\Deleted" yields "+FLAGS.SILENT (\Deleted)".
  if (uids.empty()) co_return error::Result<void>();
  Cmd cmd("UID STORE " + uid_set(uids) + (add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (") + flags + ")");
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  co_return error::Result<void>();
}

// Numbers from every SEARCH response are gathered. Values beyond 32 bits are dropped, and the
// result is sorted ascending with duplicates kept.
asio::awaitable<error::Result<std::vector<std::uint32_t>>> Conn::search(Cmd cmd) {
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  std::vector<std::uint32_t> out;
  for (const auto& resp : r->responses) {
    auto* d = resp.as<parse::Data>();
    if (!d || d->name != "SEARCH") continue;
    for (const auto& v : d->vals) {
      auto n = v.num();
      if (n && *n <= std::numeric_limits<std::uint32_t>::max()) out.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

// With no ESEARCH response the count is 0. A COUNT whose value is missing or too large keeps the
// value found before it.
asio::awaitable<error::Result<std::uint32_t>> Conn::count(std::string key) {
  auto r = checked(co_await run(Cmd("SEARCH RETURN (COUNT) " + key)));
  if (!r) co_return std::move(r).error();
  // "* ESEARCH (TAG "a1") COUNT 4950": the values after the correlator come in name-value pairs.
  std::uint32_t out = 0;
  for (const auto& resp : r->responses) {
    auto* d = resp.as<parse::Data>();
    if (!d || d->name != "ESEARCH") continue;
    // Stopping one short of the end leaves a trailing name with no value unread.
    for (std::size_t i = 0; i + 1 < d->vals.size(); ++i) {
      const auto name = d->vals[i].text();
      if (!name || text::ascii_upper(*name) != "COUNT") continue;
      const auto n = d->vals[i + 1].num();
      if (n && *n <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(*n);
    }
  }
  co_return out;
}

// Yields the sequence number of the message with this UID, taken from the FETCH response whose UID
// matches. It yields none when no such response came.
asio::awaitable<error::Result<std::optional<std::uint32_t>>> Conn::position(std::uint32_t uid) {
  auto r = checked(co_await run(Cmd("UID FETCH " + std::to_string(uid) + " (UID)")));
  if (!r) co_return std::move(r).error();
  std::optional<std::uint32_t> out;
  for (const auto& resp : r->responses) {
    auto* n = resp.as<parse::Num>();
    if (!n || n->kind != "FETCH") continue;
    if (auto f = fetched(resp); f && f->uid == uid) out = n->n;
  }
  co_return out;
}

asio::awaitable<error::Result<void>> Conn::delete_uids(std::vector<std::uint32_t> uids) {
  if (uids.empty()) co_return error::Result<void>();
  auto s = co_await store(uids, true, "\\Deleted");
  // A failed STORE returns before any expunge is tried.
  if (!s) co_return s;
  if (has_cap("UIDPLUS") || has_cap("IMAP4REV2")) {
    auto r = checked(co_await run(Cmd("UID EXPUNGE " + uid_set(uids))));
    if (!r) co_return std::move(r).error();
    co_return error::Result<void>();
  }
  // A plain EXPUNGE removes every message flagged \Deleted, also those another client flagged and still
  // means to keep or undelete. It is sent only when the folder holds no \Deleted message but these and the
  // ones held earlier; otherwise all of them stay flagged and held, for `expunge_held` to try again.
  std::sort(uids.begin(), uids.end());
  // set_union here and includes and set_intersection in expunge_if_only need sorted, repeat-free
  // ranges. The held lists are kept sorted because they come from set_intersection.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (selected_) {
    auto it = held_.find(selected_->name);
    // Held UIDs join only while the mailbox keeps the same UIDVALIDITY. For example, ours {4,9}
    // and held {2,4} give {2,4,9}.
    if (it != held_.end() && it->second.uidvalidity == selected_->uidvalidity) {
      std::vector<std::uint32_t> both;
      std::set_union(uids.begin(), uids.end(), it->second.uids.begin(), it->second.uids.end(),
                     std::back_inserter(both));
      uids = std::move(both);
    }
  }
  co_return co_await expunge_if_only(std::move(uids));
}

asio::awaitable<error::Result<void>> Conn::expunge_held() {
  // delete_uids never holds UIDs when UID EXPUNGE is available, so there is nothing to retry then.
  if (!selected_ || has_cap("UIDPLUS") || has_cap("IMAP4REV2")) co_return error::Result<void>();
  auto it = held_.find(selected_->name);
  if (it == held_.end()) co_return error::Result<void>();
  if (it->second.uidvalidity != selected_->uidvalidity) {
    held_.erase(it);  // the mailbox was made anew: those UIDs name nothing of ours
    co_return error::Result<void>();
  }
  co_return co_await expunge_if_only(it->second.uids);
}

// ours must be sorted and repeat-free. The mailbox name is taken before the search.
asio::awaitable<error::Result<void>> Conn::expunge_if_only(std::vector<std::uint32_t> ours) {
  const std::string mailbox = selected_ ? selected_->name : std::string();
  auto flagged = co_await search(Cmd("UID SEARCH DELETED"));
  if (!flagged) co_return std::move(flagged).error();
  flagged->erase(std::unique(flagged->begin(), flagged->end()), flagged->end());
  // This is true when every flagged UID is ours, including when none is flagged. For example, ours
  // {2,4,9} with flagged {4,9} sends EXPUNGE, while flagged {4,7} keeps only {4} held.
  if (std::includes(ours.begin(), ours.end(), flagged->begin(), flagged->end())) {
    auto r = checked(co_await run(Cmd("EXPUNGE")));
    if (!r) co_return std::move(r).error();
    held_.erase(mailbox);
    co_return error::Result<void>();
  }
  // Still blocked: hold those of ours that are still flagged (others expunged or undeleted them meanwhile).
  std::vector<std::uint32_t> still;
  std::set_intersection(ours.begin(), ours.end(), flagged->begin(), flagged->end(),
                        std::back_inserter(still));
  // With no mailbox selected, nothing is held.
  if (!selected_) co_return error::Result<void>();
  if (still.empty()) {
    held_.erase(mailbox);
  } else {
    held_[mailbox] = HeldExpunge{selected_->uidvalidity, std::move(still)};
  }
  co_return error::Result<void>();
}

asio::awaitable<error::Result<void>> Conn::move_to(std::vector<std::uint32_t> uids, std::string target) {
  if (uids.empty()) co_return error::Result<void>();
  // Without MOVE, the messages are copied and then deleted through delete_uids, which may leave
  // the originals flagged and held until expunge_held succeeds.
  const bool move = has_cap("MOVE") || has_cap("IMAP4REV2");
  Cmd cmd((move ? "UID MOVE " : "UID COPY ") + uid_set(uids) + " ");
  cmd.mailbox(target);
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  if (move) co_return error::Result<void>();
  co_return co_await delete_uids(std::move(uids));
}

asio::awaitable<error::Result<std::optional<std::uint32_t>>> Conn::append(std::string mailbox,
                                                                          std::string flags,
                                                                          std::string message) {
  Cmd cmd("APPEND ");
  // The flags go inside the parentheses as given, and the message is sent as a literal.
  cmd.mailbox(mailbox).text(" (" + flags + ") ").literal(std::move(message));
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  // "APPENDUID <uidvalidity> <uid>": the pieces between single blanks.
  std::vector<std::string_view> pieces;
  std::string_view code = r->code;
  // "APPENDUID 38505 3955" splits into {"APPENDUID", "38505", "3955"} and yields 3955. Two blanks
  // in a row give an empty piece, and an answer without APPENDUID or with a non-number yields
  // none.
  for (std::size_t start = 0;;) {
    const auto blank = code.find(' ', start);
    pieces.push_back(
        code.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  std::optional<std::uint32_t> uid;
  if (pieces.size() >= 3 && text::ascii_upper(pieces[0]) == "APPENDUID") uid = parse_u32(pieces[2]);
  co_return uid;
}

// With SPECIAL-USE and LIST-STATUS this builds LIST "" "*" RETURN (SPECIAL-USE STATUS (UNSEEN)).
// With SPECIAL-USE alone and no LIST-EXTENDED, the options are dropped and a plain LIST is sent.
std::string Conn::list_command() const {
  std::vector<std::string> opts;
  if (has_cap("SPECIAL-USE")) opts.push_back("SPECIAL-USE");
  if (has_cap("LIST-STATUS")) opts.push_back("STATUS (UNSEEN)");
  std::string text = "LIST \"\" \"*\"";
  if ((has_cap("LIST-EXTENDED") || has_cap("LIST-STATUS")) && !opts.empty()) {
    text += " RETURN (";
    for (std::size_t i = 0; i < opts.size(); ++i) {
      if (i) text += ' ';
      text += opts[i];
    }
    text += ')';
  }
  return text;
}

asio::awaitable<error::Result<std::vector<Listed>>> Conn::list() {
  auto r = checked(co_await run(Cmd(list_command())));
  if (!r) co_return std::move(r).error();
  co_return listed(std::move(*r));
}

asio::awaitable<error::Result<std::vector<Listed>>> Conn::list_then_select(std::string then) {
  // With a mailbox already selected, only LIST is sent and nothing is marked fresh.
  if (selected_) co_return co_await list();
  std::vector<Cmd> cmds;
  cmds.emplace_back(list_command());
  cmds.emplace_back("SELECT ");
  cmds.back().mailbox(then);
  // Both commands are sent through run_all, and their outcomes come back in the order sent.
  auto outcomes = co_await run_all(std::move(cmds));
  auto r = checked(std::move(outcomes[0]));
  if (!r) co_return std::move(r).error();
  // A failed SELECT is not reported: selected_by leaves selected_ empty and fresh_tag_ stays
  // unset. On success, fresh_tag_ records the tag after both commands, so take_fresh_selection can
  // tell no command followed.
  if (selected_by(std::move(then), std::move(outcomes[1]))) fresh_tag_ = tag_;
  co_return listed(std::move(*r));
}

error::Result<std::vector<Listed>> Conn::listed(Done done) const {
  std::vector<Listed> out;
  auto find = [&](const std::string& name) -> Listed* {
    for (auto& l : out)
      if (l.name == name) return &l;
    return nullptr;
  };
  for (const auto& resp : done.responses) {
    auto* d = resp.as<parse::Data>();
    if (!d) continue;
    // A LIST response carries the attributes, delimiter and name in that order. For example,
    // (\HasNoChildren) "/" "Sent" gives attrs {"\hasnochildren"} and delimiter "/".
    if (d->name == "LIST" && d->vals.size() >= 3) {
      const auto raw = d->vals[2].text();
      // A name that comes as a parenthesized list is skipped.
      if (!raw || d->vals[2].list()) continue;
      std::string name = mailbox_name(*raw);
      // A name that does not come back unchanged when encoded again cannot be decoded, and a SELECT of it
      // would name another mailbox: it is left out.
      if (name != "INBOX" && utf7::encode(name) != *raw) continue;
      if (find(name)) continue;  // the first entry of a name wins
      Listed l;
      l.name = std::move(name);
      // A delimiter without text is stored as empty.
      l.delimiter = d->vals[1].text().value_or("");
      if (const auto* attrs = d->vals[0].list())
        for (const auto& a : *attrs)
          if (auto t = a.text()) l.attrs.push_back(text::ascii_lower(*t));
      out.push_back(std::move(l));
    } else if (d->name == "STATUS" && d->vals.size() >= 2) {
      const auto raw = d->vals[0].text();
      if (!raw) continue;
      // STATUS fills in unseen only for a name already listed by an earlier LIST response. Other
      // STATUS responses are ignored.
      if (Listed* l = find(mailbox_name(*raw))) l->unseen = status_unseen(d->vals[1]);
    }
  }
  return out;
}

asio::awaitable<error::Result<void>> Conn::noop() {
  auto body = [](Conn& c) -> asio::awaitable<error::Result<void>> {
    auto r = checked(co_await c.run(Cmd("NOOP")));
    if (!r) co_return std::move(r).error();
    co_return error::Result<void>();
  };
  // The timeout covers the whole NOOP, sending and reading alike.
  co_return co_await net::with_timeout(limits_.noop, body(*this));
}

asio::awaitable<void> Conn::logout(Conn conn) {
  // The connection is taken by value and ends here. The LOGOUT result is discarded, and its time
  // is bounded by limits_.logout.
  if (conn.busy_ || conn.closed_) co_return;  // dropped without a word
  auto body = [](Conn& c) -> asio::awaitable<error::Result<void>> {
    auto r = checked(co_await c.run(Cmd("LOGOUT")));
    if (!r) co_return std::move(r).error();
    co_return error::Result<void>();
  };
  auto ignored = co_await net::with_timeout(conn.limits_.logout, body(conn));
  (void)ignored;
}

}  // namespace imap
