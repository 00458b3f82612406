#include "imap/conn.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "imap/uids.h"
#include "imap/utf7.h"
#include "net/timeout.h"
#include "net/tls.h"
#include "records/text.h"

namespace imap {

namespace {

using error::Code;
using error::MailError;

bool starts_with_unavailable(const std::string& code) {
  return text::ascii_upper(code).rfind("UNAVAILABLE", 0) == 0;
}

// An optional "+", then one or more digits, no overflow beyond 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The "BODY[...]" item whose value a line's literal announcement starts ("* 5 FETCH (UID 7 BODY[2] {128}");
// none when the literal is not such an item's value.
std::optional<BodyItem> body_item_before(std::string_view line) {
  const std::size_t brace = line.rfind('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return body_item_ending(line.substr(0, brace));
}

}  // namespace

AskedBodies AskedBodies::of(const Cmd& cmd) {
  AskedBodies out;
  auto scan = [&out](std::string_view t) {
    const std::string upper = text::ascii_upper(t);
    for (std::size_t at = 0; (at = upper.find("BODY", at)) != std::string::npos;) {
      std::size_t used = 0;
      const auto item = body_item(std::string_view(t).substr(at), &used);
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
  for (const auto& [t, lit] : cmd.chunks) scan(t);
  scan(cmd.tail);
  return out;
}

std::optional<std::uint64_t> AskedBodies::cap(std::string_view line) const {
  if (!any) return std::nullopt;
  const auto item = body_item_before(line);
  if (!item) return std::nullopt;
  if (auto it = partial.find(item->key()); it != partial.end()) return it->second;
  if (!item->origin && whole.count(item->section)) return std::nullopt;
  return most;  // an item that was not asked for gets no more than the largest part that was
}

namespace {

MailError connection_closed() {
  return MailError(Code::Unreachable, "connection closed");
}
MailError server_closed() {
  return MailError(Code::Unreachable, "server closed the connection");
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The greeting's details are the server's words: keep them to a readable length.
constexpr std::size_t kDetailMax = 300;

// A command's result as Done or a converted error.
error::Result<Done> checked(std::variant<Done, Failure> r) {
  if (auto* d = std::get_if<Done>(&r)) return std::move(*d);
  return mail_error(std::move(std::get<Failure>(r)));
}

}  // namespace

std::string clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// ---- Cmd ----

Cmd& Cmd::string(std::string_view bytes) {
  const bool quoted = bytes.size() < 512 && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return u >= 0x20 && u <= 0x7E;
                      });
  if (!quoted) return literal(std::string(bytes));
  tail.reserve(tail.size() + bytes.size() + 2);
  tail += '"';
  for (char c : bytes) {
    if (c == '"' || c == '\\') tail += '\\';
    tail += c;
  }
  tail += '"';
  return *this;
}

Cmd& Cmd::mailbox(std::string_view name) {
  if (text::ascii_upper(name) == "INBOX") {
    tail += "INBOX";
    return *this;
  }
  return string(utf7::encode(name));
}

Cmd& Cmd::literal(std::string bytes) {
  chunks.emplace_back(std::move(tail), std::move(bytes));
  tail.clear();
  return *this;
}

// ---- the connection ----

Conn::Conn(std::unique_ptr<net::Stream> stream, Timeouts limits)
    : reader_(std::make_unique<net::Reader>(std::move(stream))), last_used_(Clock::now()), limits_(limits) {}

Conn::~Conn() = default;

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

asio::awaitable<error::Result<parse::Response>> Conn::read_response(Duration limit, std::size_t& bytes) {
  std::string buf;
  for (;;) {
    buf.clear();
    for (;;) {
      const std::size_t line_start = buf.size();
      auto got = co_await reader_->read_line(buf, kResponseBudget - buf.size(), limit);
      if (!got) co_return std::move(got).error();
      if (*got == 0 || buf.empty() || buf.back() != '\n') {
        closed_ = true;
        co_return connection_closed();
      }
      const auto count = parse::literal_len(std::string_view(buf).substr(line_start));
      if (!count) break;
      if (const auto cap = asked_.cap(std::string_view(buf).substr(line_start)); cap && *count > *cap) {
        // A part of N bytes was asked for: a longer answer is refused before any of it is read.
        closed_ = true;
        reader_->stream().close();
        co_return MailError(Code::TooLarge, "the server sent more than was asked for");
      }
      std::uint64_t need = *count;
      if (const auto item =
              sink_ && *count > 0 ? body_item_before(std::string_view(buf).substr(line_start)) : std::nullopt;
          item && !item->origin) {
        // The literal goes to the sink (or nowhere); the response keeps an empty one in its place.
        const std::size_t brace = buf.rfind('{');
        auto wanted = sink_->begin(std::string_view(buf).substr(0, brace), *count);
        auto refuse = [&](MailError e) {
          closed_ = true;
          reader_->stream().close();
          return e;
        };
        if (!wanted) co_return refuse(std::move(wanted).error());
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
        continue;
      }
      if (*count > kResponseBudget - buf.size()) {
        closed_ = true;
        co_return MailError(Code::TooLarge);
      }
      while (need > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(need, kLiteralStep));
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
    if (!resp) continue;  // unreadable: skipped
    track(*resp);
    bytes = buf.size();
    co_return std::move(*resp);
  }
}

asio::awaitable<error::Result<parse::Response>> Conn::read_within(Duration limit) {
  std::size_t bytes = 0;
  co_return co_await read_response(limit, bytes);
}

asio::awaitable<error::Result<parse::Response>> Conn::read() {
  co_return co_await read_within(limits_.io);
}

asio::awaitable<error::Result<void>> Conn::write(std::string_view bytes) {
  co_return co_await reader_->write_all(bytes, limits_.io);
}

Duration Conn::bound(const Cmd& cmd) const {
  // The command's name: the first word of its text, after "UID".
  std::string_view text =
      cmd.chunks.empty() ? std::string_view(cmd.tail) : std::string_view(cmd.chunks[0].first);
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

net::Moved Conn::moved_since_now() const {
  // The bound earns time by what this command moves, not by what the connection moved before it.
  net::Reader* reader = reader_.get();
  const std::uint64_t bytes = reader->transferred(), lines = reader->lines();
  return net::Moved{[reader, bytes] { return reader->transferred() - bytes; },
                    [reader, lines] { return reader->lines() - lines; }};
}

// The set-up every command and burst shares: the progress rule with its bound (`floor`, earning time by
// what moves meanwhile), the body items asked for, and what the answers may hold together.
struct Conn::Running {
  Conn& conn;
  std::vector<parse::Response> collected;
  std::size_t collected_bytes = 0;

  Running(Conn& c, const std::vector<const Cmd*>& cmds) : conn(c) {
    // The body items asked for, all together: a partial one may be answered with at most its bytes.
    conn.asked_ = AskedBodies();
    for (const Cmd* cmd : cmds) {
      AskedBodies one = AskedBodies::of(*cmd);
      conn.asked_.partial.merge(one.partial);
      conn.asked_.whole.merge(one.whole);
      conn.asked_.most = std::max(conn.asked_.most, one.most);
      conn.asked_.any = conn.asked_.any || one.any;
    }
    conn.busy_ = true;
  }
  ~Running() { conn.asked_ = AskedBodies(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Keeps what the command gathers bounded; past the budget the connection is given up (false).
  bool collect(parse::Response r, std::size_t n) {
    collected_bytes += std::max(n, parse::held_bytes(r));
    if (collected_bytes > conn.command_budget_) {
      conn.closed_ = true;
      conn.reader_->stream().close();
      return false;
    }
    collected.push_back(std::move(r));
    return true;
  }
  // The responses gathered so far, handed out; the count starts again.
  std::vector<parse::Response> take() {
    collected_bytes = 0;
    return std::exchange(collected, {});
  }
};

template <class T>
asio::awaitable<error::Result<T>> Conn::bounded(Duration floor, asio::awaitable<error::Result<T>> inner) {
  net::Progress rule = limits_.progress;
  rule.floor = floor;
  rule.rate = limits_.rate;
  co_return co_await net::with_progress(rule, moved_since_now(), "no complete answer", std::move(inner));
}

asio::awaitable<std::variant<Done, Failure>> Conn::run(Cmd cmd) {
  const Duration floor = bound(cmd);
  auto r = co_await bounded(floor, run_inner(std::move(cmd)));
  if (!r) co_return Failure(std::move(r).error());
  co_return std::move(*r);
}

asio::awaitable<error::Result<std::variant<Done, Failure>>> Conn::run_inner(Cmd cmd) {
  using Outcome = std::variant<Done, Failure>;
  Running running(*this, {&cmd});
  ++tag_;
  const std::string tag = "c" + std::to_string(tag_);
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
      if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
        busy_ = false;
        co_return Outcome(Failure(Failure::Server{t->code, t->text}));
      }
      if (!running.collect(std::move(*r), n)) co_return Outcome(Failure(MailError(Code::TooLarge)));
    }
    out += lit;
  }
  out += cmd.tail;
  out += "\r\n";
  auto w = co_await write(out);
  wipe(out);  // may hold a password
  if (!w) co_return Outcome(Failure(std::move(w).error()));

  for (;;) {
    std::size_t n = 0;
    auto r = co_await read_response(limits_.io, n);
    if (!r) co_return Outcome(Failure(std::move(r).error()));
    if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
      busy_ = false;
      last_used_ = Clock::now();
      if (t->status == "OK") co_return Outcome(Done{running.take(), std::move(t->code), std::move(t->text)});
      co_return Outcome(Failure(Failure::Server{std::move(t->code), std::move(t->text)}));
    }
    if (closed_) co_return Outcome(Failure(server_closed()));
    if (!running.collect(std::move(*r), n)) co_return Outcome(Failure(MailError(Code::TooLarge)));
  }
}

bool Conn::wire(const Cmd& cmd, const std::string& tag, std::string& out) const {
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
  Duration floor = Duration::zero();
  for (const auto& cmd : cmds) floor += bound(cmd);
  auto r = co_await bounded(floor, run_all_inner(std::move(cmds)));
  if (!r) {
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
  Running running(*this, asked);
  std::vector<std::string> tags;
  std::string out;
  for (const auto& cmd : cmds) {
    ++tag_;
    tags.push_back("c" + std::to_string(tag_));
    wire(cmd, tags.back(), out);
  }
  std::vector<std::optional<Outcome>> results(cmds.size());
  cmds.clear();
  auto failed = [&](const MailError& e) {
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
    if (closed_) co_return failed(server_closed());
    if (!running.collect(std::move(*r), n)) co_return failed(MailError(Code::TooLarge));
  }
  busy_ = false;
  last_used_ = Clock::now();
  std::vector<Outcome> all;
  for (auto& r : results) all.push_back(std::move(*r));
  co_return all;
}

asio::awaitable<error::Result<void>> Conn::greeting() {
  std::size_t bytes = 0;
  auto r = co_await read_response(limits_.greeting, bytes);
  if (!r) {
    if (r.error().code == Code::Timeout && !r.error().detail)
      co_return net::no_answer("no greeting", limits_.greeting);
    co_return std::move(r).error();
  }
  if (auto* s = r->as<parse::Status>()) {
    if (s->status == "OK") {
      learn_caps({}, s->code);
      co_return error::Result<void>();
    }
    co_return MailError(Code::Unreachable, clip(s->text, kDetailMax));
  }
  // The debug form of a huge response is never built: only its kind is shown then.
  std::string shown;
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
  if (!learn_caps(r->responses, {})) caps_.clear();
  co_return error::Result<void>();
}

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
    for (std::size_t start = 11; start < code.size();) {
      std::size_t blank = code.find(' ', start);
      if (blank == std::string_view::npos) blank = code.size();
      if (blank > start) caps.insert(text::ascii_upper(code.substr(start, blank - start)));
      start = blank + 1;
    }
  }
  if (found) caps_ = std::move(caps);
  return found;
}

// ---- login ----

asio::awaitable<error::Result<Conn>> Conn::login(std::string host, std::uint16_t port,
                                                 model::Security security, std::string user,
                                                 std::string password, Timeouts limits) {
  co_return co_await net::with_timeout(
      limits.login,
      login_inner(std::move(host), port, security, std::move(user), std::move(password), limits));
}

asio::awaitable<error::Result<Conn>> Conn::login_inner(std::string host, std::uint16_t port,
                                                       model::Security security, std::string user,
                                                       std::string password, Timeouts limits) {
  // Trimmed once here: the same name is connected to and checked against the certificate.
  {
    auto sp = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t b = 0, e = host.size();
    while (b < e && sp(host[b])) ++b;
    while (e > b && sp(host[e - 1])) --e;
    host = host.substr(b, e - b);
  }
  auto sock = co_await net::with_timeout(limits.connect, net::connect(host, port));
  if (!sock) co_return std::move(sock).error();

  std::optional<Conn> conn;
  if (security == model::Security::Tls) {
    auto stream = co_await net::tls_handshake(std::move(*sock), host, limits.greeting);
    if (!stream) co_return std::move(stream).error();
    conn.emplace(std::move(*stream), limits);
    auto g = co_await conn->greeting();
    if (!g) co_return std::move(g).error();
  } else {
    Conn plain(net::plain_stream(std::move(*sock)), limits);
    auto g = co_await plain.greeting();
    if (!g) co_return std::move(g).error();
    auto r = co_await plain.run(Cmd("STARTTLS"));
    if (auto* f = std::get_if<Failure>(&r)) {
      if (auto* s = std::get_if<Failure::Server>(&f->v)) co_return MailError(Code::Tls, s->text);
      co_return mail_error(std::move(*f));
    }
    // The plain connection's capabilities and state are discarded with it; its tags are not reused.
    auto stream = co_await net::starttls(std::move(*plain.reader_), host);
    if (!stream) co_return std::move(stream).error();
    conn.emplace(std::move(*stream), limits);
    conn->tag_ = plain.tag_;
  }

  // Over TLS a greeting that names the capabilities spares the command; the plain connection's are never
  // trusted after STARTTLS.
  if (conn->caps_.empty()) {
    auto caps = co_await conn->capability();
    if (!caps) co_return std::move(caps).error();
  }

  Cmd auth;
  if (conn->has_cap("AUTH=PLAIN") && conn->has_cap("SASL-IR") && password.find('\0') == std::string::npos) {
    std::string message;
    message += '\0';
    message += user;
    message += '\0';
    message += password;
    auth = Cmd("AUTHENTICATE PLAIN " + base64(message));
    wipe(message);
  } else {
    auth = Cmd("LOGIN ");
    auth.string(user).text(" ").string(password);
  }
  wipe(password);
  auto r = co_await conn->run(std::move(auth));
  if (auto* f = std::get_if<Failure>(&r)) {
    if (auto* s = std::get_if<Failure::Server>(&f->v)) {
      // A server that takes no more connections of the user refused no password.
      if (too_many_connections(s->code, s->text)) co_return connection_limit(s->code, s->text);
      co_return MailError(starts_with_unavailable(s->code) ? Code::Unreachable : Code::Auth, s->text);
    }
    co_return mail_error(std::move(*f));
  }
  // The capabilities change with the login; most servers name the new ones in their answer.
  auto& done = std::get<Done>(r);
  if (!conn->learn_caps(done.responses, done.code)) {
    auto caps = co_await conn->capability();
    if (!caps) co_return std::move(caps).error();
  }
  co_return std::move(*conn);
}

// ---- operations ----

asio::awaitable<error::Result<Selected>> Conn::select(std::string name) {
  selected_.reset();
  Cmd cmd("SELECT ");
  cmd.mailbox(name);
  auto r = co_await run(std::move(cmd));
  co_return selected_by(std::move(name), std::move(r));
}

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
      const auto blank = s->code.find(' ');
      const std::string key = text::ascii_upper(std::string_view(s->code).substr(0, blank));
      std::uint32_t value = 0;
      if (blank != std::string::npos) {
        std::string_view rest = std::string_view(s->code).substr(blank + 1);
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

std::optional<Selected> Conn::take_fresh_selection(std::string_view name) {
  const bool fresh = fresh_tag_ != 0 && fresh_tag_ == tag_ && selected_ && selected_->name == name &&
                     Clock::now() - last_used_ <= kFreshSelection;
  fresh_tag_ = 0;
  if (!fresh) return std::nullopt;
  return selected_;
}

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
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  std::vector<Fetched> out;
  for (auto& resp : r->responses)
    if (auto f = fetched(std::move(resp))) out.push_back(std::move(*f));
  co_return out;
}

asio::awaitable<error::Result<std::vector<Fetched>>> Conn::fetch(std::string set, std::string items,
                                                                 bool by_uid, BodySink sink) {
  sink_ = &sink;
  struct Reset {
    const BodySink*& s;
    ~Reset() { s = nullptr; }
  } reset{sink_};
  co_return co_await fetch(std::move(set), std::move(items), by_uid);
}

asio::awaitable<error::Result<void>> Conn::store(std::vector<std::uint32_t> uids, bool add,
                                                 std::string flags) {
  if (uids.empty()) co_return error::Result<void>();
  Cmd cmd("UID STORE " + uid_set(uids) + (add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (") + flags + ")");
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  co_return error::Result<void>();
}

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

asio::awaitable<error::Result<std::uint32_t>> Conn::count(std::string key) {
  auto r = checked(co_await run(Cmd("SEARCH RETURN (COUNT) " + key)));
  if (!r) co_return std::move(r).error();
  // "* ESEARCH (TAG "a1") COUNT 4950": the values after the correlator come in name-value pairs.
  std::uint32_t out = 0;
  for (const auto& resp : r->responses) {
    auto* d = resp.as<parse::Data>();
    if (!d || d->name != "ESEARCH") continue;
    for (std::size_t i = 0; i + 1 < d->vals.size(); ++i) {
      const auto name = d->vals[i].text();
      if (!name || text::ascii_upper(*name) != "COUNT") continue;
      const auto n = d->vals[i + 1].num();
      if (n && *n <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(*n);
    }
  }
  co_return out;
}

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
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (selected_) {
    auto it = held_.find(selected_->name);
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
  if (!selected_ || has_cap("UIDPLUS") || has_cap("IMAP4REV2")) co_return error::Result<void>();
  auto it = held_.find(selected_->name);
  if (it == held_.end()) co_return error::Result<void>();
  if (it->second.uidvalidity != selected_->uidvalidity) {
    held_.erase(it);  // the mailbox was made anew: those UIDs name nothing of ours
    co_return error::Result<void>();
  }
  co_return co_await expunge_if_only(it->second.uids);
}

asio::awaitable<error::Result<void>> Conn::expunge_if_only(std::vector<std::uint32_t> ours) {
  const std::string mailbox = selected_ ? selected_->name : std::string();
  auto flagged = co_await search(Cmd("UID SEARCH DELETED"));
  if (!flagged) co_return std::move(flagged).error();
  flagged->erase(std::unique(flagged->begin(), flagged->end()), flagged->end());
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
  cmd.mailbox(mailbox).text(" (" + flags + ") ").literal(std::move(message));
  auto r = checked(co_await run(std::move(cmd)));
  if (!r) co_return std::move(r).error();
  // "APPENDUID <uidvalidity> <uid>": the pieces between single blanks.
  std::vector<std::string_view> pieces;
  std::string_view code = r->code;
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
  if (selected_) co_return co_await list();
  std::vector<Cmd> cmds;
  cmds.emplace_back(list_command());
  cmds.emplace_back("SELECT ");
  cmds.back().mailbox(then);
  auto outcomes = co_await run_all(std::move(cmds));
  auto r = checked(std::move(outcomes[0]));
  if (!r) co_return std::move(r).error();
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
    if (d->name == "LIST" && d->vals.size() >= 3) {
      const auto raw = d->vals[2].text();
      if (!raw || d->vals[2].list()) continue;
      std::string name = mailbox_name(*raw);
      // A name that does not come back unchanged when encoded again cannot be decoded, and a SELECT of it
      // would name another mailbox: it is left out.
      if (name != "INBOX" && utf7::encode(name) != *raw) continue;
      if (find(name)) continue;  // the first entry of a name wins
      Listed l;
      l.name = std::move(name);
      l.delimiter = d->vals[1].text().value_or("");
      if (const auto* attrs = d->vals[0].list())
        for (const auto& a : *attrs)
          if (auto t = a.text()) l.attrs.push_back(text::ascii_lower(*t));
      out.push_back(std::move(l));
    } else if (d->name == "STATUS" && d->vals.size() >= 2) {
      const auto raw = d->vals[0].text();
      if (!raw) continue;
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
  co_return co_await net::with_timeout(limits_.noop, body(*this));
}

asio::awaitable<void> Conn::logout(Conn conn) {
  if (conn.busy_ || conn.closed_) co_return;  // dropped without a word
  auto body = [](Conn& c) -> asio::awaitable<error::Result<void>> {
    auto r = checked(co_await c.run(Cmd("LOGOUT")));
    if (!r) co_return std::move(r).error();
    co_return error::Result<void>();
  };
  auto ignored = co_await net::with_timeout(conn.limits_.logout, body(conn));
  (void)ignored;
}

asio::awaitable<error::Result<bool>> Conn::idle(Duration wait) {
  busy_ = true;
  ++tag_;
  const std::string tag = "c" + std::to_string(tag_);
  auto w = co_await write(tag + " IDLE\r\n");
  if (!w) co_return std::move(w).error();

  bool changed = false;
  for (;;) {
    auto r = co_await read_within(limits_.io);
    if (!r) co_return std::move(r).error();
    if (r->as<parse::Continue>()) break;
    if (r->as<parse::Num>()) {
      changed = true;
    } else if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
      busy_ = false;  // the server refused IDLE
      co_return MailError(Code::Unknown, t->text);
    }
  }

  const auto deadline = Clock::now() + wait;
  while (!changed) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto ready = co_await reader_->fill(deadline - now);
    if (!ready) {
      if (ready.error().code == Code::Timeout && !ready.error().detail) break;  // the wait is over
      co_return std::move(ready).error();
    }
    if (!*ready) {
      closed_ = true;
      co_return connection_closed();
    }
    auto r = co_await read_within(limits_.io);
    if (!r) co_return std::move(r).error();
    if (closed_) co_return server_closed();
    changed = r->as<parse::Num>() != nullptr;
  }

  w = co_await write("DONE\r\n");
  if (!w) co_return std::move(w).error();
  for (;;) {
    auto r = co_await read_within(limits_.idle_done);
    if (!r) co_return std::move(r).error();
    if (r->as<parse::Num>()) {
      changed = true;
    } else if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
      busy_ = false;
      break;
    }
  }
  co_return changed;
}

}  // namespace imap
