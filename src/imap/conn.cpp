/*
 * Runs IMAP commands over one connection. Cmd builds a command's text and its literal chunks; Conn
 * tags and writes it, then reads responses until the tagged completion, turning them into a Done
 * of the untagged responses or a Failure. Responses are read line by line together with their
 * literals: a literal larger than the BODY part asked for, or than the response budget, ends the
 * connection, and whole-section body literals can stream to a sink. Commands sent ahead with send
 * wait in unanswered_ until answers(), run or run_all meets their tag. bounded wraps each run in a
 * progress rule, and Running holds the asked body items and the byte budget while the run lasts.
 */
#include "imap/conn.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <openssl/crypto.h>

#include "imap/conn_detail.h"
#include "imap/utf7.h"
#include "net/timeout.h"
#include "records/text.h"

namespace imap {

using error::Code;
using error::MailError;

namespace detail {

bool starts_with_unavailable(const std::string& code) {
  // rfind at position 0 only matches a prefix, in any letter case, so any code that begins with
  // UNAVAILABLE counts.
  return text::ascii_upper(code).rfind("UNAVAILABLE", 0) == 0;
}

// An optional "+", then one or more digits, no overflow beyond 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // An empty string and a lone "+" both give none.
  if (s.empty()) return std::nullopt;
  // Accumulates in 64 bits and checks after every digit, so the value never wraps: "4294967295"
  // parses, "4294967296" gives none.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace detail

namespace {

// The UID item of a FETCH record; none for any other response.
std::optional<std::uint32_t> fetched_uid(const parse::Response& r) {
  const auto* num = r.as<parse::Num>();
  if (!num || num->kind != "FETCH" || num->vals.empty()) return std::nullopt;
  // Only the first value of the FETCH record is read, as the parenthesised item list.
  const parse::List* items = num->vals.front().list();
  if (!items) return std::nullopt;
  // Keys and values alternate, so i steps by two and stops before an unpaired last key.
  for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
    const auto key = (*items)[i].text();
    if (!key || text::ascii_upper(*key) != "UID") continue;
    const auto n = (*items)[i + 1].num();
    // A UID beyond 32 bits ends the search with none instead of looking at later items.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

// The "BODY[...]" item whose value a line's literal announcement starts ("* 5 FETCH (UID 7 BODY[2] {128}");
// none when the literal is not such an item's value.
std::optional<BodyItem> body_item_before(std::string_view line) {
  // The last '{' on the line starts the literal announcement; the text before it must end in a
  // BODY item as body_item_ending reads it.
  const std::size_t brace = line.rfind('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return body_item_ending(line.substr(0, brace));
}

}  // namespace

// Collects the BODY items of a command: those without an origin go into whole by section, those
// with an origin and a byte count into partial by key, with the largest count in most. An item
// with an origin but no count is left out.
AskedBodies AskedBodies::of(const Cmd& cmd) {
  AskedBodies out;
  auto scan = [&out](std::string_view t) {
    const std::string upper = text::ascii_upper(t);
    // The upper-cased copy finds "body" in any case; body_item then parses the original text from
    // that offset.
    for (std::size_t at = 0; (at = upper.find("BODY", at)) != std::string::npos;) {
      std::size_t used = 0;
      const auto item = body_item(std::string_view(t).substr(at), &used);
      // When nothing is parsed, the search skips the four letters of "BODY", so the loop always
      // advances.
      at += used ? used : 4;
      if (!item) continue;
      if (!item->origin) {
        out.whole.insert(item->section);
      } else if (item->count) {
        out.partial[item->key()] = *item->count;
        out.most = std::max(out.most, *item->count);
        out.any = true;
      }
    }
  };
  // Only the text before each literal and the tail are scanned, never a literal's bytes.
  for (const auto& [t, lit] : cmd.chunks) scan(t);
  scan(cmd.tail);
  return out;
}

// The most bytes a literal on this line may hold; none means no limit.
std::optional<std::uint64_t> AskedBodies::cap(std::string_view line) const {
  // With no partial item asked for, no literal is limited here.
  if (!any) return std::nullopt;
  const auto item = body_item_before(line);
  if (!item) return std::nullopt;
  // A partial item that was asked for is held to its own count; a whole section that was asked for
  // is unlimited. With partial counts 100 and 500, a literal for an item not asked for may hold
  // 500 bytes.
  if (auto it = partial.find(item->key()); it != partial.end()) return it->second;
  if (!item->origin && whole.count(item->section)) return std::nullopt;
  return most;  // an item that was not asked for gets no more than the largest part that was
}

namespace detail {

// connection_closed is for a stream that ended while reading; server_closed for a connection that
// closed_ marks after a response was handled, as after BYE.
MailError connection_closed() {
  return MailError(Code::Unreachable, "connection closed");
}
MailError server_closed() {
  return MailError(Code::Unreachable, "server closed the connection");
}

void wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not remove, before the string
  // is emptied.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

error::Result<Done> checked(std::variant<Done, Failure> r) {
  // Done passes through; any Failure becomes its MailError through mail_error.
  if (auto* d = std::get_if<Done>(&r)) return std::move(*d);
  return mail_error(std::move(std::get<Failure>(r)));
}

}  // namespace detail

namespace {
// The greeting's details are the server's words: keep them to a readable length.
constexpr std::size_t kDetailMax = 300;
}  // namespace

using namespace detail;

std::string clip(std::string_view text, std::size_t max) {
  // Cuts to at most max bytes without splitting a UTF-8 sequence: the cut moves back over
  // continuation bytes (10xxxxxx), then the ellipsis is added. For "abcdéf" with max 5, byte 5
  // continues é, so the cut moves to 4 and gives "abcd…".
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// ---- Cmd ----

Cmd& Cmd::string(std::string_view bytes) {
  // A quoted string only for fewer than 512 bytes, all printable ASCII; anything else, CR, LF and
  // 8-bit bytes included, goes as a literal.
  const bool quoted = bytes.size() < 512 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return u >= 0x20 && u <= 0x7E;
                      });
  if (!quoted) return literal(std::string(bytes));
  tail.reserve(tail.size() + bytes.size() + 2);
  tail += '"';
  for (char c : bytes) {
    // Inside the quotes only the double quote and the backslash get a backslash before them.
    if (c == '"' || c == '\\') tail += '\\';
    tail += c;
  }
  tail += '"';
  return *this;
}

Cmd& Cmd::mailbox(std::string_view name) {
  // INBOX in any letter case is sent as the bare word; other names are modified-UTF-7 encoded,
  // then quoted or sent as a literal by string.
  if (text::ascii_upper(name) == "INBOX") {
    tail += "INBOX";
    return *this;
  }
  return string(utf7::encode(name));
}

Cmd& Cmd::literal(std::string bytes) {
  // The text so far becomes the lead-in of a new chunk paired with the literal; later text starts
  // a fresh tail. On the wire a chunk is its lead-in, then {size}, CRLF and the bytes.
  chunks.emplace_back(std::move(tail), std::move(bytes));
  tail.clear();
  return *this;
}

// ---- the connection ----

Conn::Conn(std::unique_ptr<net::Stream> stream, Timeouts limits)
    : reader_(std::make_unique<net::Reader>(std::move(stream))), last_used_(Clock::now()), limits_(limits) {}

Conn::~Conn() = default;

// A BYE status marks the connection closed; with a mailbox selected, EXISTS sets its count and
// each EXPUNGE lowers it, never below zero.
void Conn::track(const parse::Response& r) {
  if (auto* s = r.as<parse::Status>()) {
    if (s->status == "BYE") closed_ = true;
    return;
  }
  if (!selected_) return;
  if (auto* n = r.as<parse::Num>()) {
    if (n->kind == "EXISTS") {
      selected_->exists = n->n;
    } else if (n->kind == "EXPUNGE" && selected_->exists > 0) {
      --selected_->exists;
    }
  }
}

// Takes only complete lines already in the reader's buffer. A line announcing a literal stops it
// without being consumed, since its literal has to be read with waiting. An unparseable line is
// consumed and dropped; bytes gets the length of the line returned.
std::optional<parse::Response> Conn::buffered_response(std::size_t& bytes) {
  while (auto line = reader_->buffered_line()) {
    if (parse::literal_len(*line)) return std::nullopt;
    auto resp = parse::parse(*line);
    const std::size_t length = line->size();
    reader_->take_line(length);
    if (!resp) continue;  // unreadable: skipped
    track(*resp);
    bytes = length;
    return resp;
  }
  return std::nullopt;
}

asio::awaitable<error::Result<parse::Response>> Conn::read_response(Duration limit, std::size_t& bytes) {
  // Most lines of a long answer are in the buffer already: they are taken without a wait and its set-up.
  if (auto r = buffered_response(bytes)) co_return std::move(*r);
  co_return co_await read_response_waiting(limit, bytes);
}

asio::awaitable<error::Result<parse::Response>> Conn::read_response_waiting(Duration limit,
                                                                            std::size_t& bytes) {
  // One response is built in buf: each read appends a line, a line announcing a literal has the
  // literal appended and reading goes on, and the first line without one completes the response.
  // All of buf is held to kResponseBudget.
  std::string buf;
  for (;;) {
    buf.clear();
    for (;;) {
      const std::size_t line_start = buf.size();
      // The line may use only what the response has left of the budget.
      auto got = co_await reader_->read_line(buf, kResponseBudget - buf.size(), limit);
      if (!got) co_return std::move(got).error();
      // A zero read or a line without its final newline means the stream ended.
      if (*got == 0 || buf.empty() || buf.back() != '\n') {
        closed_ = true;
        co_return connection_closed();
      }
      // Only the newly read line is looked at for a literal announcement.
      const auto count = parse::literal_len(std::string_view(buf).substr(line_start));
      if (!count) break;
      if (const auto cap = asked_.cap(std::string_view(buf).substr(line_start)); cap && *count > *cap) {
        // A part of N bytes was asked for: a longer answer is refused before any of it is read.
        closed_ = true;
        reader_->stream().close();
        co_return MailError(Code::TooLarge, "the server sent more than was asked for");
      }
      std::uint64_t need = *count;
      // Only non-empty literals of a body item without an origin go to the sink, and only when a
      // sink is set; all others stay in buf under the budget.
      if (const auto item =
              sink_ && *count > 0 ? body_item_before(std::string_view(buf).substr(line_start)) : std::nullopt;
          item && !item->origin) {
        // The literal goes to the sink (or nowhere); the response keeps an empty one in its place.
        const std::size_t brace = buf.rfind('{');
        // The sink gets the text before the brace and the size, and answers whether it wants the
        // bytes. On its error the connection is closed, since the literal stays unread on the
        // stream.
        auto wanted = sink_->begin(std::string_view(buf).substr(0, brace), *count);
        auto refuse = [&](MailError e) {
          closed_ = true;
          reader_->stream().close();
          return e;
        };
        if (!wanted) co_return refuse(std::move(wanted).error());
        // The parser sees an empty literal; the real bytes are still read off the wire in steps of
        // at most kLiteralStep and handed over only when wanted.
        buf.resize(brace);
        buf += "{0}\r\n";
        std::string chunk;
        while (need > 0) {
          chunk.clear();
          const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(need, kLiteralStep));
          auto r = co_await reader_->read_some(chunk, step, limit);
          if (!r) co_return std::move(r).error();
          if (*r == 0) {
            closed_ = true;
            co_return connection_closed();
          }
          need -= *r;
          if (!*wanted) continue;
          if (auto taken = sink_->take(chunk); !taken) co_return refuse(std::move(taken).error());
        }
        // Goes on with the next line of the same response.
        continue;
      }
      // Checked before any of the literal is read: one that does not fit what is left of the
      // budget marks the connection closed.
      if (*count > kResponseBudget - buf.size()) {
        closed_ = true;
        co_return MailError(Code::TooLarge);
      }
      while (need > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(need, kLiteralStep));
        // read_some appends to buf, at most step bytes each time, until the literal's count is
        // reached.
        auto r = co_await reader_->read_some(buf, step, limit);
        if (!r) co_return std::move(r).error();
        if (*r == 0) {
          closed_ = true;
          co_return connection_closed();
        }
        need -= *r;
      }
    }
    auto resp = parse::parse(buf);
    // An unparseable response is dropped and a new one read into a cleared buf.
    if (!resp) continue;  // unreadable: skipped
    track(*resp);
    bytes = buf.size();
    co_return std::move(*resp);
  }
}

asio::awaitable<error::Result<parse::Response>> Conn::read_within(Duration limit) {
  // The byte count is not passed on.
  std::size_t bytes = 0;
  co_return co_await read_response(limit, bytes);
}

asio::awaitable<error::Result<parse::Response>> Conn::read() {
  // The io limit holds for each single read.
  co_return co_await read_within(limits_.io);
}

asio::awaitable<error::Result<void>> Conn::write(std::string_view bytes) {
  co_return co_await reader_->write_all(bytes, limits_.io);
}

Duration Conn::bound(const Cmd& cmd) const {
  // The command's name: the first word of its text, after "UID".
  std::string_view text =
      cmd.chunks.empty() ? std::string_view(cmd.tail) : std::string_view(cmd.chunks[0].first);
  // Returns the next word, upper-cased; with no blank left, the whole rest is the word, so "uid
  // search" matches too.
  auto word = [&text] {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::string w = text::ascii_upper(text.substr(0, text.find(' ')));
    text.remove_prefix(std::min(text.size(), w.size()));
    return w;
  };
  std::string name = word();
  if (name == "UID") name = word();
  static constexpr std::string_view kScans[] = {"SEARCH", "SORT", "THREAD",  "SELECT", "EXAMINE",
                                                "STATUS", "LIST", "EXPUNGE", "COPY",   "MOVE"};
  for (auto scan : kScans)
    if (name == scan) return limits_.scan;
  return limits_.command;
}

// The set-up every command and burst shares: the progress rule with its bound (`floor`, earning time by
// what moves meanwhile), the body items asked for, and what the answers may hold together.
struct Conn::Running {
  Conn& conn;
  // Untagged responses not claimed by a command sent ahead nor made into records; collected_bytes
  // is their counted size.
  std::vector<parse::Response> collected;
  std::size_t collected_bytes = 0;

  Running(Conn& c, const std::vector<const Cmd*>& cmds) : conn(c) {
    // The body items asked for, all together: a partial one may be answered with at most its bytes.
    conn.asked_ = AskedBodies();
    auto add = [this](AskedBodies one) {
      conn.asked_.partial.merge(one.partial);
      conn.asked_.whole.merge(one.whole);
      conn.asked_.most = std::max(conn.asked_.most, one.most);
      conn.asked_.any = conn.asked_.any || one.any;
    };
    for (const Cmd* cmd : cmds) add(AskedBodies::of(*cmd));
    // Answers of commands sent ahead come first.
    for (const auto& u : conn.unanswered_) add(u.asked);
    conn.busy_ = true;
  }
  // The asked items are cleared as the run ends, on every way out of the coroutine.
  ~Running() { conn.asked_ = AskedBodies(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Past the budget the connection is given up.
  bool refuse() {
    conn.closed_ = true;
    conn.reader_->stream().close();
    // Returns false, so callers can return its result directly.
    return false;
  }
  // A flags-only FETCH of the command's own (no answer to a command sent ahead is due): its records.
  bool flags_records() const { return conn.flags_only_ && conn.unanswered_.empty(); }

  // Keeps what the command gathers bounded; past the budget the connection is given up (false).
  bool collect(parse::Response r, std::size_t n) {
    // Counts the larger of the line's bytes and parse::held_bytes of the response; past
    // command_budget_ in total the connection is given up.
    const std::size_t size = std::max(n, parse::held_bytes(r));
    collected_bytes += size;
    if (collected_bytes > conn.command_budget_) return refuse();
    // A FETCH of a flags-only run becomes a record through fetched; one that does not convert is
    // dropped, not collected.
    if (flags_records()) {
      if (const auto* num = r.as<parse::Num>(); num && num->kind == "FETCH") {
        if (auto rec = fetched(std::move(r))) records.push_back(std::move(*rec));
        return true;
      }
    }
    if (!conn.unanswered_.empty()) {
      // With commands sent ahead, a FETCH whose UID matches one's uid is kept with that command,
      // counted both in the run's total and in its own claimed_bytes.
      if (const auto uid = fetched_uid(r)) {
        for (auto& u : conn.unanswered_)
          if (u.uid == uid) {
            // Kept until its command's completion: held to the same budget.
            u.claimed_bytes += size;
            if (u.claimed_bytes > conn.command_budget_) return refuse();
            u.claimed.push_back(std::move(r));
            return true;
          }
      }
    }
    collected.push_back(std::move(r));
    return true;
  }
  // The lines of a flags-only FETCH at the head of the read buffer, read straight into records: most of a
  // long answer, without the general parser and its values. False past the budget.
  bool flags_lines() {
    // Does nothing unless the run is flags-only. The first line flags_line refuses stays in the
    // buffer for read_response, and its half-filled record is removed.
    if (!flags_records()) return true;
    while (auto line = conn.reader_->buffered_line()) {
      auto& rec = records.emplace_back();
      if (!flags_line(*line, rec)) {
        records.pop_back();
        break;
      }
      const std::size_t length = line->size();
      conn.reader_->take_line(length);
      // The larger of the line and the record's estimate, sizeof(Fetched) plus 64 per flag: a
      // 40-byte line with three flags counts sizeof(Fetched) + 192.
      collected_bytes += std::max(length, sizeof(Fetched) + 64 * rec.flags.size());
      if (collected_bytes > conn.command_budget_) return refuse();
    }
    return true;
  }
  // The responses gathered so far, handed out; the count starts again.
  std::vector<parse::Response> take() {
    // Each completion takes the responses gathered before it, and its bytes no longer count
    // against the budget.
    collected_bytes = 0;
    return std::exchange(collected, {});
  }
  // The command's completion with everything gathered.
  Done done(std::string code, std::string text) {
    auto responses = take();
    return Done{std::move(responses), std::move(code), std::move(text), std::exchange(records, {})};
  }
  // Records read from flags-only FETCH answers; handed out only by done.
  std::vector<Fetched> records;
};

template <class T>
asio::awaitable<error::Result<T>> Conn::bounded(Duration floor, asio::awaitable<error::Result<T>> inner) {
  // The configured progress rule gets this floor and the configured rate; the reader's byte and
  // line totals are what the bound measures.
  net::Progress rule = limits_.progress;
  rule.floor = floor;
  rule.rate = limits_.rate;
  net::Reader* reader = reader_.get();  // running totals: the bound earns only what moves during the wait
  net::Moved moved{[reader] { return reader->transferred(); }, [reader] { return reader->lines(); }};
  co_return co_await net::with_progress(rule, std::move(moved), "no complete answer", std::move(inner));
}

bool Conn::answer_sent(parse::Response& r, Running* running) {
  // A tagged completion of a command sent ahead: the command leaves unanswered_, and its callback
  // gets its claimed responses followed by everything the current run had gathered. True whenever
  // the tag matched, callback or not, so the response is not collected.
  auto* t = r.as<parse::Tagged>();
  if (!t || unanswered_.empty()) return false;
  const auto it = std::find_if(unanswered_.begin(), unanswered_.end(),
                               [&](const Unanswered& u) { return u.tag == t->tag; });
  if (it == unanswered_.end()) return false;
  Unanswered done = std::move(*it);
  unanswered_.erase(it);
  std::vector<parse::Response> before = std::move(done.claimed);
  if (running)
    for (auto& other : running->take()) before.push_back(std::move(other));
  // Without a callback, the responses taken are dropped.
  if (!done.answered) return true;
  if (t->status == "OK")
    done.answered(Done{std::move(before), std::move(t->code), std::move(t->text)});
  else
    done.answered(Failure(Failure::Server{std::move(t->code), std::move(t->text)}));
  return true;
}

Duration Conn::unanswered_bound() const {
  // Zero when nothing is unanswered.
  Duration sum = Duration::zero();
  for (const auto& u : unanswered_) sum += u.bound;
  return sum;
}

asio::awaitable<error::Result<void>> Conn::send(Cmd cmd, Answered answered,
                                                std::optional<std::uint32_t> uid) {
  // A command sent ahead is written in one piece and must carry no literal. Its tag, "c" and the
  // counter, shares the counter with run.
  if (!cmd.chunks.empty()) co_return MailError(Code::Unknown, "a command sent ahead carries no literal");
  ++tag_;
  const std::string tag = "c" + std::to_string(tag_);
  std::string out;
  // Without chunks wire cannot refuse, so its result is not checked.
  wire(cmd, tag, out);
  busy_ = true;  // until the command is whole on the wire
  auto w = co_await write(out);
  if (!w) co_return std::move(w).error();
  busy_ = false;
  // Queued only after the whole command is written, with its bound, asked items and the optional
  // UID its FETCH records are claimed by.
  unanswered_.push_back(Unanswered{tag, bound(cmd), AskedBodies::of(cmd), std::move(answered), uid, {}, 0});
  co_return error::Result<void>();
}

asio::awaitable<error::Result<void>> Conn::answers() {
  if (unanswered_.empty()) co_return error::Result<void>();
  // Bounded by the sum of the bounds of the commands sent ahead.
  co_return co_await bounded(unanswered_bound(), answers_inner());
}

asio::awaitable<error::Result<void>> Conn::answers_inner() {
  // With no command of its own, Running still merges the unanswered commands' asked items and sets
  // up the byte budget.
  Running running(*this, {});
  while (!unanswered_.empty()) {
    std::size_t n = 0;
    auto r = co_await read_response(limits_.io, n);
    if (!r) co_return std::move(r).error();
    // The loop ends at the completion that empties unanswered_; untagged responses before it are
    // collected and go to the next completion.
    if (answer_sent(*r, &running)) continue;
    // Once closed_ is set, as by BYE, the next response that is not a completion ends with
    // server_closed.
    if (closed_) co_return server_closed();
    if (!running.collect(std::move(*r), n)) co_return MailError(Code::TooLarge);
  }
  busy_ = false;
  last_used_ = Clock::now();
  co_return error::Result<void>();
}

asio::awaitable<std::variant<Done, Failure>> Conn::run(Cmd cmd) {
  // The commands still unanswered count in the floor, since their answers come first. An error of
  // bounded, such as a time-out, becomes a Failure.
  const Duration floor = bound(cmd) + unanswered_bound();
  auto r = co_await bounded(floor, run_inner(std::move(cmd)));
  if (!r) co_return Failure(std::move(r).error());
  co_return std::move(*r);
}

asio::awaitable<error::Result<std::variant<Done, Failure>>> Conn::run_inner(Cmd cmd) {
  using Outcome = std::variant<Done, Failure>;
  Running running(*this, {&cmd});
  ++tag_;
  const std::string tag = "c" + std::to_string(tag_);
  // With LITERAL+ each literal follows its {n+} in the same buffer; without it, the text up to {n}
  // is written and the server's "+" awaited first.
  const bool non_sync = has_cap("LITERAL+");

  std::string out = tag + " ";
  for (auto& [text, lit] : cmd.chunks) {
    out += text;
    out += '{';
    out += std::to_string(lit.size());
    if (non_sync) out += '+';
    out += "}\r\n";
    if (non_sync) {
      out += lit;
      continue;
    }
    auto w = co_await write(out);
    if (!w) co_return Outcome(Failure(std::move(w).error()));
    out.clear();
    for (;;) {
      std::size_t n = 0;
      auto r = co_await read_response(limits_.io, n);
      if (!r) co_return Outcome(Failure(std::move(r).error()));
      if (r->as<parse::Continue>()) break;
      // The command's own tagged reply before the "+" is a refusal of the whole command.
      if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
        busy_ = false;
        co_return Outcome(Failure(Failure::Server{t->code, t->text}));
      }
      if (answer_sent(*r, &running)) continue;
      if (!running.collect(std::move(*r), n)) co_return Outcome(Failure(MailError(Code::TooLarge)));
    }
    // The literal goes out with the next piece of the command.
    out += lit;
  }
  out += cmd.tail;
  out += "\r\n";
  auto w = co_await write(out);
  wipe(out);  // may hold a password
  if (!w) co_return Outcome(Failure(std::move(w).error()));

  for (;;) {
    // Before each read, FETCH lines already buffered go to records without the general parser.
    if (!running.flags_lines()) co_return Outcome(Failure(MailError(Code::TooLarge)));
    std::size_t n = 0;
    auto r = co_await read_response(limits_.io, n);
    if (!r) co_return Outcome(Failure(std::move(r).error()));
    if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
      busy_ = false;
      last_used_ = Clock::now();
      // OK gives a Done with the collected responses and records; any other status a server
      // Failure.
      if (t->status == "OK") co_return Outcome(running.done(std::move(t->code), std::move(t->text)));
      co_return Outcome(Failure(Failure::Server{std::move(t->code), std::move(t->text)}));
    }
    if (answer_sent(*r, &running)) continue;
    if (closed_) co_return Outcome(Failure(server_closed()));
    if (!running.collect(std::move(*r), n)) co_return Outcome(Failure(MailError(Code::TooLarge)));
  }
}

bool Conn::wire(const Cmd& cmd, const std::string& tag, std::string& out) const {
  // Writes the whole command at once, always with non-synchronising {n+} literals; returns false
  // without appending anything when there are literals and no LITERAL+.
  if (!cmd.chunks.empty() && !has_cap("LITERAL+")) return false;
  out += tag;
  out += ' ';
  for (const auto& [text, lit] : cmd.chunks) {
    out += text;
    out += '{';
    out += std::to_string(lit.size());
    out += "+}\r\n";
    out += lit;
  }
  out += cmd.tail;
  out += "\r\n";
  return true;
}

asio::awaitable<std::vector<std::variant<Done, Failure>>> Conn::run_all(std::vector<Cmd> cmds) {
  using Outcome = std::variant<Done, Failure>;
  std::vector<Outcome> out;
  // Without LITERAL+ a literal waits for the server's "+": such a batch goes one command at a time.
  const bool together = std::all_of(cmds.begin(), cmds.end(),
                                    [&](const Cmd& c) { return c.chunks.empty() || has_cap("LITERAL+"); });
  // Pipelined in one write only for two or more commands that can all go that way; otherwise one
  // run after another.
  if (!together || cmds.size() < 2) {
    for (auto& cmd : cmds) {
      // After a failure of the connection itself nothing more is sent.
      if (!out.empty())
        if (auto* f = std::get_if<Failure>(&out.back()); f && std::holds_alternative<Failure::Mail>(f->v)) {
          out.push_back(*f);
          continue;
        }
      out.push_back(co_await run(std::move(cmd)));
    }
    co_return out;
  }
  const std::size_t n = cmds.size();
  // The burst is bounded as its commands one after another would be.
  Duration floor = unanswered_bound();
  for (const auto& cmd : cmds) floor += bound(cmd);
  auto r = co_await bounded(floor, run_all_inner(std::move(cmds)));
  if (!r) {
    // When the burst as a whole fails, for instance on its time bound, every command gets that
    // same error.
    for (std::size_t i = 0; i < n; ++i) out.push_back(Failure(r.error()));
    co_return out;
  }
  co_return std::move(*r);
}

asio::awaitable<error::Result<std::vector<std::variant<Done, Failure>>>> Conn::run_all_inner(
    std::vector<Cmd> cmds) {
  using Outcome = std::variant<Done, Failure>;
  std::vector<const Cmd*> asked;
  for (const auto& cmd : cmds) asked.push_back(&cmd);
  // The asked items of all commands are merged before anything is written, since their answers
  // interleave.
  Running running(*this, asked);
  std::vector<std::string> tags;
  std::string out;
  for (const auto& cmd : cmds) {
    ++tag_;
    tags.push_back("c" + std::to_string(tag_));
    // The result of wire is not checked: run_all comes here only when each command passes wire's
    // check.
    wire(cmd, tags.back(), out);
  }
  std::vector<std::optional<Outcome>> results(cmds.size());
  // The commands are not used after being written out; Running used their pointers only in its
  // constructor.
  cmds.clear();
  auto failed = [&](const MailError& e) {
    // Outcomes already known are kept; the rest get the error.
    std::vector<Outcome> all;
    for (auto& r : results) all.push_back(r ? std::move(*r) : Outcome(Failure(e)));
    return all;
  };
  auto w = co_await write(out);
  wipe(out);
  if (!w) co_return failed(w.error());

  std::size_t open = results.size();
  while (open > 0) {
    std::size_t n = 0;
    auto r = co_await read_response(limits_.io, n);
    if (!r) co_return failed(r.error());
    if (auto* t = r->as<parse::Tagged>()) {
      const auto it = std::find(tags.begin(), tags.end(), t->tag);
      // Only the first completion for each tag fills its slot; a repeated or unknown tag goes on
      // to answer_sent and collection.
      if (it != tags.end() && !results[static_cast<std::size_t>(it - tags.begin())]) {
        auto& slot = results[static_cast<std::size_t>(it - tags.begin())];
        std::vector<parse::Response> before = running.take();  // the answers that came before it
        if (t->status == "OK")
          slot = Outcome(Done{std::move(before), std::move(t->code), std::move(t->text)});
        else
          slot = Outcome(Failure(Failure::Server{std::move(t->code), std::move(t->text)}));
        --open;
        continue;
      }
    }
    if (answer_sent(*r, &running)) continue;
    if (closed_) co_return failed(server_closed());
    if (!running.collect(std::move(*r), n)) co_return failed(MailError(Code::TooLarge));
  }
  busy_ = false;
  last_used_ = Clock::now();
  std::vector<Outcome> all;
  // Every slot is filled once open reaches zero.
  for (auto& r : results) all.push_back(std::move(*r));
  co_return all;
}

asio::awaitable<error::Result<void>> Conn::greeting(bool encrypted) {
  std::size_t bytes = 0;
  // Read under the greeting limit. An OK status takes capabilities from its code; anything else is
  // an Unreachable error whose wording depends on whether the stream is already encrypted.
  auto r = co_await read_response(limits_.greeting, bytes);
  if (!r) {
    // A bare time-out, without detail, is worded as no greeting within the limit.
    if (r.error().code == Code::Timeout && !r.error().detail)
      co_return net::no_answer("no greeting", limits_.greeting);
    co_return std::move(r).error();
  }
  if (auto* s = r->as<parse::Status>()) {
    if (s->status == "OK") {
      learn_caps({}, s->code);
      co_return error::Result<void>();
    }
    if (!encrypted) {
      // PREAUTH leaves no state in which STARTTLS may be asked for.
      if (s->status == "PREAUTH") co_return MailError(Code::Unreachable, std::string(kNotEncrypted));
      // All that is taken from the words: whether they name a connection limit (such a refusal is tried
      // again sooner).
      std::string said = "the server refused the connection before encryption";
      if (too_many_connections(s->code, s->text)) said += " (too many connections)";
      co_return MailError(Code::Unreachable, std::move(said));
    }
    // Over an encrypted stream the server's own text is shown, clipped to kDetailMax.
    co_return MailError(Code::Unreachable, clip(s->text, kDetailMax));
  }
  if (!encrypted) co_return MailError(Code::Unreachable, "unexpected greeting before encryption");
  // The debug form of a huge response is never built: only its kind is shown then.
  std::string shown;
  // Up to 1200 bytes (4 × 300) the debug form is shown; a larger response shows only its kind,
  // found by variant index, so kNames has to follow the order of parse::Response's alternatives.
  if (bytes <= 4 * kDetailMax) {
    shown = r->debug();
  } else {
    static constexpr const char* kNames[] = {"Tagged", "Status", "Num", "Data", "Continue"};
    shown = std::string(kNames[r->v.index()]) + " { ... }";
  }
  co_return MailError(Code::Unreachable, "unexpected greeting: " + clip(shown, kDetailMax));
}

asio::awaitable<error::Result<void>> Conn::capability() {
  auto r = checked(co_await run(Cmd("CAPABILITY")));
  if (!r) co_return std::move(r).error();
  // A reply without CAPABILITY data leaves no capabilities at all, not the earlier ones.
  if (!learn_caps(r->responses, {})) caps_.clear();
  co_return error::Result<void>();
}

// Takes capabilities from untagged CAPABILITY data or, without any, from a response code of the
// form "CAPABILITY a b"; caps_ is replaced, upper-cased, only when one of them was found.
bool Conn::learn_caps(const std::vector<parse::Response>& responses, std::string_view code) {
  std::set<std::string> caps;
  bool found = false;
  for (const auto& resp : responses) {
    auto* d = resp.as<parse::Data>();
    if (!d || d->name != "CAPABILITY") continue;
    found = true;
    for (const auto& v : d->vals)
      if (auto t = v.text()) caps.insert(text::ascii_upper(*t));
  }
  // "CAPABILITY IMAP4rev1 SASL-IR ...": the names after the first blank, one blank apart.
  if (!found && code.size() > 11 && code[10] == ' ' &&
      text::ascii_upper(code.substr(0, 10)) == "CAPABILITY") {
    found = true;
    // code.size() > 11 ensures a name after "CAPABILITY "; "CAPABILITY IMAP4rev1 SASL-IR" gives
    // IMAP4REV1 and SASL-IR.
    for (std::size_t start = 11; start < code.size();) {
      std::size_t blank = code.find(' ', start);
      if (blank == std::string_view::npos) blank = code.size();
      // Repeated blanks give empty names, which are skipped.
      if (blank > start) caps.insert(text::ascii_upper(code.substr(start, blank - start)));
      start = blank + 1;
    }
  }
  if (found) caps_ = std::move(caps);
  return found;
}

}  // namespace imap
