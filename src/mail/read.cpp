// Reading a message: the reader's view made from the message's structure and the contents it shows (the whole
// message where that is not possible), fetched without touching \Seen and kept in the body cache, and the
// message marked read once.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "imap/uids.h"
#include "mail/read.h"
#include "mail/session.h"
#include "mail/structure.h"
#include "mime/mime.h"
#include "store/cache.h"
#include "store/store.h"

namespace mail {

namespace {

// The message's whole bytes and flags on the account's connection (see fetch_raw).
asio::awaitable<error::Result<std::vector<imap::Fetched>>> raw_on(imap::Conn& conn,
                                                                  const model::MessageRef& ref) {
  if (auto sel = co_await conn.ensure(ref.folder); !sel) co_return std::move(sel).error();
  auto fetched = co_await conn.fetch(std::to_string(ref.uid), "(UID FLAGS INTERNALDATE BODY.PEEK[])", true);
  if (!fetched) co_return std::move(fetched).error();
  // A message that arrived after the folder was selected on this connection is not in its view until the
  // server has told it of the new messages: a NOOP lets it, then the message is asked for once more.
  const bool found =
      std::any_of(fetched->begin(), fetched->end(), [&](const auto& i) { return i.uid == ref.uid; });
  if (found) co_return std::move(*fetched);
  auto told = co_await conn.noop();
  if (!told) co_return std::move(told).error();
  co_return co_await conn.fetch(std::to_string(ref.uid), "(UID FLAGS INTERNALDATE BODY.PEEK[])", true);
}

}  // namespace

asio::awaitable<error::Result<RawMessage>> fetch_raw(model::MessageRef ref) {
  auto fetched = co_await read_only<std::vector<imap::Fetched>>(
      ref.account_id, [&](imap::Conn& conn) { return raw_on(conn, ref); });
  if (!fetched) co_return std::move(fetched).error();
  std::vector<imap::Fetched> items = std::move(*fetched);  // released: nothing below needs the server
  for (auto& item : items) {
    if (item.uid != ref.uid) continue;
    RawMessage raw;
    if (item.body) raw.bytes = std::move(*item.body);
    raw.flags = std::move(item.flags);
    if (item.internaldate) raw.arrival = mime::internaldate(*item.internaldate);
    co_return raw;
  }
  co_return error::MailError(error::Code::Unknown, "message not found");
}

namespace {

error::MailError cancelled() {
  return error::MailError(error::Code::Unknown, "cancelled");
}

// A reading that waits for the account's connection, whose first FETCH the reading holding it may send
// ahead (see send_ahead). Its fields other than the reference and the ticket are only touched under the
// account's connection, by the holder that sends it or, once it holds it, by the reading itself.
struct Ahead {
  model::MessageRef ref;
  std::uint64_t ticket = 0;            // its ask for the connection
  bool sent = false;                   // its FETCH is on the wire
  std::uint32_t validity = 0;          // the folder's UIDVALIDITY then
  std::vector<structure::Node> nodes;  // the structure the FETCH was made from
  std::optional<std::variant<imap::Done, imap::Failure>> answer;
};

// The readings waiting, by account. Never destroyed (a task may still end after exit began).
struct Waiting {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<Ahead>>, std::less<>> by_account;
};
Waiting& waiting() {
  static Waiting& w = *new Waiting();
  return w;
}

// A reading's place among the waiting ones, given up however its wait ends.
class Queued {
 public:
  explicit Queued(std::shared_ptr<Ahead> ahead) : ahead_(std::move(ahead)) {}
  Queued(const Queued&) = delete;
  Queued& operator=(const Queued&) = delete;
  ~Queued() { leave(); }
  // Called with the ask's number, before the wait starts.
  void join(std::uint64_t ticket) {
    ahead_->ticket = ticket;
    std::lock_guard lock(waiting().mutex);
    waiting().by_account[ahead_->ref.account_id].push_back(ahead_);
    joined_ = true;
  }
  void leave() {
    if (!joined_) return;
    joined_ = false;
    std::lock_guard lock(waiting().mutex);
    auto it = waiting().by_account.find(ahead_->ref.account_id);
    if (it == waiting().by_account.end()) return;
    std::erase(it->second, ahead_);
    if (it->second.empty()) waiting().by_account.erase(it);
  }

 private:
  std::shared_ptr<Ahead> ahead_;
  bool joined_ = false;
};

// One reading of a message: the account's connection held from its first command until the STORE of \Seen is
// on the wire, so that no operation of the account made meanwhile comes between them.
struct Reading {
  std::string account_id;
  Session& held;
  // The failure after which the connection could not be made again: the session holds none any more.
  std::optional<error::MailError> lost;
  // The first FETCH when the reading before sent it ahead, until it is used.
  std::shared_ptr<Ahead> ahead;

  // Runs `step(conn)`; a step that lost its connection on the way (closed by the server while idle, a dead
  // path) runs once more on a fresh one, as `read_only` does. Work that was called off asks for nothing more.
  template <class T, class Step>
  asio::awaitable<error::Result<T>> step(Step s) {
    if (lost) co_return *lost;
    if (held.called_off()) co_return cancelled();
    auto first = co_await s(held.conn());
    if (first || !lost_connection(held, first.error())) co_return first;
    auto renewed = co_await held.reconnect(account_id);
    if (!renewed) {
      lost = first.error();
      co_return first;
    }
    co_return co_await s(held.conn());
  }
};

// The reader's view of the whole message, fetched and parsed. The parsed message is gone before the caller
// writes the view, so the bytes are held once while the view is made and not at all while it is stored.
asio::awaitable<error::Result<model::MessageDetail>> whole_detail(Reading& reading,
                                                                  const model::MessageRef& ref) {
  auto fetched =
      co_await reading.step<std::vector<imap::Fetched>>([&](imap::Conn& conn) { return raw_on(conn, ref); });
  if (!fetched) co_return std::move(fetched).error();
  std::vector<imap::Fetched> items = std::move(*fetched);
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.uid == ref.uid; });
  if (it == items.end()) co_return error::MailError(error::Code::Unknown, "message not found");
  const std::set<std::string> flags = std::move(it->flags);
  std::optional<std::int64_t> arrival;
  if (it->internaldate) arrival = mime::internaldate(*it->internaldate);
  std::string bytes = it->body ? std::move(*it->body) : std::string();
  items.clear();
  auto parsed = mime::parse(std::move(bytes));
  bytes = std::string();  // whatever the parser left behind
  if (!parsed) co_return error::MailError(error::Code::Unknown, "message not readable");
  co_return mime::detail(ref, *parsed, flags, arrival);
}

// Contents asked for together with the parts' headers, before the parser has said which parts the view
// shows: text bodies up to 1 MiB (a text part that is not marked as an attachment nearly always is a body),
// images up to 1 MiB that the view likely shows (one with a Content-ID, which HTML refers to, or a preview's
// type), quoted-printable or uuencoded contents up to 64 KiB (their decoded size needs them) and any contents
// up to 256 bytes. Of larger contents the last bytes prove where they end, and of base64 the first bytes with
// them tell the decoded size.
constexpr std::uint64_t kEarlyText = 1u << 20;
constexpr std::uint64_t kEarlyImage = 1u << 20;
constexpr std::uint64_t kEarlyEncoded = 64u << 10;
constexpr std::uint64_t kEarlyAny = 256;
constexpr std::uint64_t kProbe = 128;
// Rounds of contents after the first: the bodies, the images the HTML shows, and once more for previews
// that images shown inline left room for. A message that wants more is read whole.
constexpr int kContentRounds = 3;

// What one FETCH of the lazy reading gave: the responses; none when the server refused the command (the
// message is then read whole); the session's, the folder's and the connection's failures as errors.
using Answer = error::Result<std::optional<std::vector<imap::parse::Response>>>;

Answer answer_of(std::variant<imap::Done, imap::Failure> r) {
  if (auto* f = std::get_if<imap::Failure>(&r)) {
    if (std::holds_alternative<imap::Failure::Server>(f->v))
      return std::optional<std::vector<imap::parse::Response>>();
    return imap::mail_error(std::move(*f));
  }
  return std::optional<std::vector<imap::parse::Response>>(std::move(std::get<imap::Done>(r).responses));
}

asio::awaitable<Answer> ask_on(imap::Conn& conn, const model::MessageRef& ref, std::string items) {
  if (auto sel = co_await conn.ensure(ref.folder); !sel) co_return std::move(sel).error();
  co_return answer_of(
      co_await conn.run(imap::Cmd("UID FETCH " + std::to_string(ref.uid) + " " + std::move(items))));
}

asio::awaitable<Answer> ask(Reading& reading, const model::MessageRef& ref, std::string items) {
  co_return co_await reading.step<std::optional<std::vector<imap::parse::Response>>>(
      [&](imap::Conn& conn) { return ask_on(conn, ref, items); });
}

// The message's structure; none when the server refused the command or sent no record of the message that
// could be read. A message that arrived after the folder was selected on this connection is not in its view
// until the server has told it of the new messages: a NOOP lets it, then the message is asked for once more.
asio::awaitable<error::Result<std::optional<imap::parse::Val>>> outline(Reading& reading,
                                                                        const model::MessageRef& ref) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      auto told = co_await reading.step<void>([](imap::Conn& conn) { return conn.noop(); });
      if (!told) co_return std::move(told).error();
    }
    auto answer = co_await ask(reading, ref, "(UID FLAGS BODYSTRUCTURE)");
    if (!answer) co_return std::move(answer).error();
    if (!*answer) co_return std::nullopt;
    for (auto& resp : **answer) {
      if (auto f = imap::fetched(std::move(resp)); f && f->uid == ref.uid)
        co_return std::move(f->bodystructure);
    }
  }
  co_return std::nullopt;  // the whole message is asked for, and the answer tells whether it is there
}

// Fetches the contents of the nodes `which` into `contents`: false when the server refused the command or
// left one of them out (the message is then read whole).
asio::awaitable<error::Result<bool>> fetch_contents(Reading& reading, const model::MessageRef& ref,
                                                    const std::vector<structure::Node>& nodes,
                                                    const std::vector<std::size_t>& which,
                                                    std::map<std::size_t, std::string>& contents) {
  std::string items = "(UID";
  for (std::size_t i : which) items += " BODY.PEEK[" + nodes[i].section + "]";
  items += ")";
  auto answer = co_await ask(reading, ref, std::move(items));
  if (!answer) co_return std::move(answer).error();
  if (!*answer) co_return false;
  auto fetched = structure::bodies(**answer, ref.uid);
  answer->reset();
  for (std::size_t i : which) {
    auto it = fetched.find(nodes[i].section);
    if (it == fetched.end()) co_return false;  // the server did not send it
    contents[i] = std::move(it->second);
  }
  co_return true;
}

// Whether the reader shows a preview of an attached image of this type.
bool previewed(const std::string& type) {
  return type == "image/png" || type == "image/jpg" || type == "image/gif" || type == "image/jpeg" ||
         type == "image/webp";
}

// The first FETCH of the contents: the parts' headers, the contents that are likely shown or small, and the
// probes of the rest.
std::string first_items(const std::vector<structure::Node>& nodes) {
  std::string items = "(UID FLAGS";
  for (const auto& node : nodes) {
    items += " BODY.PEEK[" + node.header + "]";
    if (node.multipart) continue;
    const bool text = (node.type == "text/plain" || node.type == "text/html") && !node.attachment;
    const bool image = node.type.starts_with("image/") && (node.has_id || previewed(node.type)) &&
                       node.octets <= kEarlyImage;
    const bool encoded = node.encoding == "QUOTED-PRINTABLE" || node.encoding == "X-UUENCODE" ||
                         node.encoding == "UUENCODE" || node.encoding == "X-UUE";
    if ((text && node.octets <= kEarlyText) || image || (encoded && node.octets <= kEarlyEncoded) ||
        node.octets <= kEarlyAny) {
      items += " BODY.PEEK[" + node.section + "]";
    } else {
      // The last bytes, asked with one byte more: exactly kProbe of them prove that the contents end where
      // the structure says.
      if (node.encoding == "BASE64")
        items += " BODY.PEEK[" + node.section + "]<0." + std::to_string(kProbe) + ">";
      items += " BODY.PEEK[" + node.section + "]<" + std::to_string(node.octets - kProbe) + "." +
               std::to_string(kProbe + 1) + ">";
    }
  }
  items += " INTERNALDATE)";  // a message without a Date header is dated by its arrival, as in the list
  return items;
}

// What the first FETCH gave: the contents by section and the message's flags; none when the message must be
// read whole (no usable structure, the command refused, no record of the message).
struct First {
  std::vector<structure::Node> nodes;
  std::map<std::string, std::string> got;
  std::set<std::string> flags;
  std::optional<std::int64_t> arrival;
};

// The first FETCH, from the structure the message's list fetched where it is known (else asked for first).
asio::awaitable<error::Result<std::optional<First>>> first_fetch(Reading& reading,
                                                                 const model::MessageRef& ref) {
  using Lazy = std::optional<First>;
  std::optional<std::vector<structure::Node>> nodes;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!nodes && attempt == 1) {
      auto shape = co_await outline(reading, ref);
      if (!shape) co_return std::move(shape).error();
      if (!*shape) co_return Lazy();
      nodes.emplace();
      if (!structure::walk(**shape, *nodes)) co_return Lazy();
    }
    // The FETCH on the account's connection; none when the message's structure must be asked for first.
    using Fetch = std::optional<std::optional<std::vector<imap::parse::Response>>>;
    auto fetch_first = [&](imap::Conn& conn) -> asio::awaitable<error::Result<Fetch>> {
      if (auto sel = co_await conn.ensure(ref.folder); !sel) co_return std::move(sel).error();
      if (!nodes) {
        const std::uint32_t validity = conn.selected() ? conn.selected()->uidvalidity : 0;
        // Sent ahead by the reading before, on this connection and for this folder: its answer is the one.
        if (auto ahead = std::exchange(reading.ahead, nullptr);
            ahead && ahead->answer && ahead->validity == validity) {
          nodes = std::move(ahead->nodes);
          auto r = answer_of(std::move(*ahead->answer));
          if (!r) co_return std::move(r).error();
          co_return Fetch(std::move(*r));
        }
        nodes = structure::recall(ref.account_id, ref.folder, validity, ref.uid);
        if (!nodes) co_return Fetch();  // not listed here
      }
      auto r = answer_of(
          co_await conn.run(imap::Cmd("UID FETCH " + std::to_string(ref.uid) + " " + first_items(*nodes))));
      if (!r) co_return std::move(r).error();
      co_return Fetch(std::move(*r));
    };
    auto fetched = co_await reading.step<Fetch>(fetch_first);
    if (!fetched) co_return std::move(fetched).error();
    if (!*fetched) continue;  // its structure is asked for first
    auto answer = std::move(**fetched);
    if (!answer) co_return Lazy();
    First first;
    first.got = structure::bodies(*answer, ref.uid);
    bool found = false;
    for (const auto& resp : *answer)
      if (auto f = imap::fetched(resp); f && f->uid == ref.uid) {
        found = true;
        first.flags.insert(f->flags.begin(), f->flags.end());
        if (f->internaldate) first.arrival = mime::internaldate(*f->internaldate);
      }
    if (!found) {
      // Not in this connection's view (or gone): the structure's own request tells it the news first.
      if (attempt == 0) {
        nodes.reset();
        continue;
      }
      co_return Lazy();
    }
    first.nodes = std::move(*nodes);
    co_return Lazy(std::move(first));
  }
  co_return Lazy();
}

// Whether the parts' headers alone read as the structure says: a multipart header over contents without its
// boundary reads as text once the contents are in. A part with neither header nor contents is how the server
// describes what the parser reads otherwise.
bool headers_read_as_structure(const std::vector<structure::Node>& nodes,
                               const std::map<std::string, std::string>& got) {
  if (structure::hollow(nodes, got)) return false;
  std::string skeleton;
  if (!structure::rebuild(nodes, got, {}, skeleton)) return false;
  auto parsed = mime::parse(std::move(skeleton));
  return parsed && structure::matches(*parsed, nodes);
}

// The decoded sizes of the parts left out (neither multipart nor in `contents`) that their bytes tell, put
// into `absent`: the contents end where the structure says (the last bytes prove it) and are not encoded, or
// are base64 in lines whose first and last bytes tell the size. Returns the parts whose size they do not
// tell: their contents are fetched to count them (a structure's sizes are the server's word, and a lying one
// must not show as a size).
std::vector<std::size_t> sizes_from_bytes(const std::vector<structure::Node>& nodes,
                                          const std::map<std::string, std::string>& got,
                                          const std::map<std::size_t, std::string>& contents,
                                          mime::Absent& absent) {
  std::vector<std::size_t> unsized;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (node.multipart || contents.count(i)) continue;
    std::optional<std::uint64_t> exact;
    const auto tail = got.find(node.section + "<" + std::to_string(node.octets - kProbe) + ">");
    if (tail != got.end() && tail->second.size() == kProbe) {
      if (node.encoding == "BASE64") {
        if (const auto head = got.find(node.section + "<0>"); head != got.end())
          exact = structure::base64_size(node.octets, head->second, tail->second);
      } else if (structure::unencoded(node.encoding)) {
        exact = node.octets;
      }
    }
    if (exact) {
      absent.sizes[i] = *exact;
    } else {
      unsized.push_back(i);
    }
  }
  return unsized;
}

// The reader's view from the message's structure: the parts' headers, then only the contents the view shows
// (text bodies, inline images, previews). Attachments are known by their headers and their decoded sizes
// (see kProbe; else their contents are fetched to count them). None when the message must be read whole: no
// usable structure, a structure the parser reads differently, a command the server refused, contents it did
// not send.
asio::awaitable<error::Result<std::optional<model::MessageDetail>>> lazy_detail(
    Reading& reading, const model::MessageRef& ref) {
  using Lazy = std::optional<model::MessageDetail>;
  auto fetched_first = co_await first_fetch(reading, ref);
  if (!fetched_first) co_return std::move(fetched_first).error();
  if (!*fetched_first) co_return Lazy();
  const std::vector<structure::Node> nodes = std::move((*fetched_first)->nodes);
  const std::set<std::string> flags = std::move((*fetched_first)->flags);
  const std::optional<std::int64_t> arrival = (*fetched_first)->arrival;
  std::map<std::string, std::string> got = std::move((*fetched_first)->got);
  fetched_first->reset();
  if (!headers_read_as_structure(nodes, got)) co_return Lazy();

  // Contents by node, and the decoded sizes of the parts left out that their bytes tell.
  std::map<std::size_t, std::string> contents;
  auto take = [&](std::map<std::string, std::string>& fetched) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].multipart || contents.count(i)) continue;
      auto it = fetched.find(nodes[i].section);
      if (it != fetched.end()) contents.emplace(i, std::move(it->second));
    }
  };
  take(got);
  mime::Absent absent;
  const std::vector<std::size_t> unsized = sizes_from_bytes(nodes, got, contents, absent);
  if (!unsized.empty()) {
    auto sent = co_await fetch_contents(reading, ref, nodes, unsized, contents);
    if (!sent) co_return std::move(sent).error();
    if (!*sent) co_return Lazy();
  }

  for (int round = 0;; ++round) {
    std::string bytes;
    if (!structure::rebuild(nodes, got, contents, bytes)) co_return Lazy();
    auto parsed = mime::parse(std::move(bytes));
    if (!parsed || !structure::matches(*parsed, nodes)) co_return Lazy();
    model::MessageDetail view = mime::detail(ref, *parsed, flags, absent, arrival);
    if (absent.wanted.empty()) co_return Lazy(std::move(view));
    if (round == kContentRounds) co_return Lazy();
    const std::vector<std::size_t> wanted(absent.wanted.begin(), absent.wanted.end());
    auto sent = co_await fetch_contents(reading, ref, nodes, wanted, contents);
    if (!sent) co_return std::move(sent).error();
    if (!*sent) co_return Lazy();
    for (std::size_t i : wanted) absent.sizes.erase(i);
    absent.wanted.clear();
  }
}

// Fetches and makes the reader's view: from the message's structure, else from the whole message.
asio::awaitable<error::Result<model::MessageDetail>> fetch_detail(Reading& reading,
                                                                  const model::MessageRef& ref) {
  auto lazy = co_await lazy_detail(reading, ref);
  if (!lazy) co_return std::move(lazy).error();
  std::optional<model::MessageDetail> detail = std::move(*lazy);
  if (!detail) {
    auto whole = co_await whole_detail(reading, ref);
    if (!whole) co_return std::move(whole).error();
    detail = std::move(*whole);
  }
  co_return std::move(*detail);
}

// Marks the message \Seen on the held connection without waiting for the answer: the STORE goes on the wire
// now, ahead of every later operation's command, and the folder cache shows the message read at once. Its
// answer is read with the connection's next command; a refusal puts the cache back. Failures are ignored.
asio::awaitable<void> mark_seen(Session& held, const model::MessageRef& ref) {
  if (held.called_off()) co_return;
  imap::Conn& conn = held.conn();
  if (auto sel = co_await conn.ensure(ref.folder); !sel || held.called_off()) co_return;
  const std::vector<std::uint32_t> uids(1, ref.uid);
  const std::set<std::uint32_t> marked(uids.begin(), uids.end());
  imap::Cmd cmd("UID STORE " + imap::uid_set(uids) + " +FLAGS.SILENT (\\Seen)");
  auto refused = [account = ref.account_id, folder = ref.folder,
                  marked](std::variant<imap::Done, imap::Failure> answer) {
    if (std::holds_alternative<imap::Failure>(answer))
      cache::update(account, folder, cache::flag_change(marked, "\\Seen", false));
  };
  if (auto sent = co_await conn.send(std::move(cmd), std::move(refused)); !sent) co_return;
  cache::update(ref.account_id, ref.folder, cache::flag_change(marked, "\\Seen", true));
}

// Sends the first FETCH of the readings that asked for the connection right after this one, one after another
// with nothing else between, without waiting for the answers: each finds its answer read, or on the way,
// when its turn comes. They go after this reading's own commands and before anything asked for later. A
// reading in another folder (a SELECT would come first), of the message this one marked (it reads the flags
// the STORE changes) or whose structure is not known ends the run.
asio::awaitable<void> send_ahead(Session& held, const model::MessageRef& own, bool marked) {
  imap::Conn& conn = held.conn();
  if (held.called_off() || conn.busy() || conn.closed() || !conn.selected()) co_return;
  std::vector<std::shared_ptr<Ahead>> next;
  {
    std::lock_guard lock(waiting().mutex);
    auto it = waiting().by_account.find(own.account_id);
    if (it == waiting().by_account.end()) co_return;
    for (std::uint64_t ticket = held.ticket() + 1;; ++ticket) {
      auto found = std::find_if(it->second.begin(), it->second.end(),
                                [&](const auto& a) { return a->ticket == ticket; });
      if (found == it->second.end()) break;
      next.push_back(*found);
    }
  }
  const imap::Selected selected = *conn.selected();
  for (auto& ahead : next) {
    if (ahead->sent) continue;  // sent by a reading before
    if (ahead->ref.folder != selected.name || (marked && ahead->ref.uid == own.uid)) break;
    auto nodes = structure::recall(own.account_id, selected.name, selected.uidvalidity, ahead->ref.uid);
    if (!nodes) break;
    imap::Cmd cmd("UID FETCH " + std::to_string(ahead->ref.uid) + " " + first_items(*nodes));
    auto keep = [ahead](std::variant<imap::Done, imap::Failure> answer) {
      ahead->answer = std::move(answer);
    };
    if (auto sent = co_await conn.send(std::move(cmd), std::move(keep), ahead->ref.uid); !sent) co_return;
    ahead->sent = true;
    ahead->validity = selected.uidvalidity;
    ahead->nodes = std::move(*nodes);
  }
}

}  // namespace

asio::awaitable<error::Result<model::MessageDetail>> get_message(model::MessageRef ref) {
  const std::optional<model::MessageSummary> summary = cache::find(ref.account_id, ref.folder, ref.uid);

  const bool unread = !summary || !summary->seen;
  auto detail = cache::load_body(ref.account_id, ref.folder, ref.uid);
  const bool fetched = !detail;
  if (fetched || unread) {
    // While it waits for the connection, the reading before may send its first FETCH ahead.
    auto ahead = std::make_shared<Ahead>();
    ahead->ref = ref;
    Queued queued(ahead);
    auto held = co_await session(ref.account_id, [&](std::uint64_t ticket) {
      if (fetched) queued.join(ticket);
    });
    queued.leave();
    if (!held && fetched) co_return std::move(held).error();
    if (held) {
      Reading reading{ref.account_id, *held, std::nullopt, nullptr};
      if (ahead->sent) {
        if (!ahead->answer && held->conn().unanswered() > 0) (void)co_await held->conn().answers();
        reading.ahead = ahead;
      }
      if (fetched) {
        auto fresh = co_await fetch_detail(reading, ref);
        if (!fresh) co_return std::move(fresh).error();
        detail = std::move(*fresh);
      }
      // Marked read only once its whole view is there (fetched, which also brought the message into this
      // connection's view, or cached), before any later operation of the account: a read that fails or is
      // called off leaves it unread, and a change the user makes right after lands after it. The answer is
      // not waited for: the message stays unread on the server when it fails, and reading it still worked.
      if (unread && !reading.lost) co_await mark_seen(*held, ref);
      if (!reading.lost) co_await send_ahead(*held, ref, unread);
    }
  }  // the session is let go before the body cache is written
  if (fetched) cache::save_body(*detail);
  if (summary) detail->flagged = summary->flagged;
  co_return std::move(*detail);
}

}  // namespace mail
