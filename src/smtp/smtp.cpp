#include "smtp/smtp.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <glib.h>

#include "net/stream.h"
#include "net/timeout.h"
#include "net/tls.h"
#include "records/text.h"

namespace smtp {

namespace {

using Kind = Failure::Kind;

// Thrown inside this file only: one failure of the dialogue, caught at the top of deliver and probe.
struct Fail {
  Failure failure;
};

[[noreturn]] void fail(Kind kind, std::string text) {
  throw Fail{Failure::of(kind, std::move(text))};
}

// The most one reply line may hold, and the most lines of one reply.
constexpr std::size_t kMaxLine = 16384;
constexpr std::size_t kMaxLines = 1000;
// Data is written in pieces of this size, each under its own deadline.
constexpr std::size_t kWriteStep = 65536;
// QUIT is only a courtesy: its answer is awaited this long at most.
constexpr net::Duration kQuitWait = std::chrono::seconds(3);

Failure from_net(const error::MailError& e) {
  switch (e.code) {
    case error::Code::Timeout:
      return Failure::of(Kind::Timeout, e.detail.value_or("timed out waiting for the server"));
    case error::Code::Tls:
      return Failure::of(Kind::Tls, e.detail.value_or("TLS failure"));
    default:
      return Failure::of(Kind::Io, e.detail.value_or("connection failed"));
  }
}

std::string base64(std::string_view bytes) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(enc);
  g_free(enc);
  return out;
}

// Overwrites a buffer that held a secret before it is freed.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and its separator

  std::string text() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines) {
      if (l.empty()) continue;
      out += ' ';
      out += l;
    }
    return out;
  }
  bool positive() const { return code >= 200 && code < 300; }
};

// What EHLO announced.
struct Caps {
  bool starttls = false;
  bool size = false;
  bool eight_bit = false;
  bool utf8 = false;
  bool pipelining = false;        // RFC 2920: the envelope and DATA go in one write
  std::vector<std::string> auth;  // upper-cased mechanism names
};

Caps parse_caps(const Reply& ehlo) {
  Caps caps;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {  // the first line is the greeting
    std::string line = text::ascii_upper(ehlo.lines[i]);
    std::string keyword = line.substr(0, line.find_first_of(" ="));
    std::string rest = keyword.size() < line.size() ? line.substr(keyword.size() + 1) : std::string();
    if (keyword == "STARTTLS")
      caps.starttls = true;
    else if (keyword == "SIZE")
      caps.size = true;
    else if (keyword == "8BITMIME")
      caps.eight_bit = true;
    else if (keyword == "SMTPUTF8")
      caps.utf8 = true;
    else if (keyword == "PIPELINING")
      caps.pipelining = true;
    else if (keyword == "AUTH") {
      std::size_t p = 0;
      while (p < rest.size()) {
        std::size_t e = rest.find(' ', p);
        if (e == std::string::npos) e = rest.size();
        if (e > p) caps.auth.push_back(rest.substr(p, e - p));
        p = e + 1;
      }
    }
  }
  return caps;
}

// An envelope address for a server without SMTPUTF8: the domain in its ASCII (IDNA) form; an address whose
// user part is not ASCII, or whose domain has no ASCII form, cannot be sent and fails naming it.
std::string ascii_address(const std::string& address) {
  if (is_ascii(address)) return address;
  const auto at = address.rfind('@');
  const std::string user = address.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  if (at == std::string::npos || !is_ascii(user))
    fail(Kind::Address, address +
                            ": the server does not accept addresses with non-ASCII characters before "
                            "the @ (no SMTPUTF8)");
  gchar* ace = g_hostname_to_ascii(domain.c_str());
  if (!ace) fail(Kind::Address, address + ": the domain has no ASCII (IDNA) form");
  std::string out = user + "@" + ace;
  g_free(ace);
  return out;
}

class Client {
 public:
  explicit Client(const Transport& t) : t_(t) {}
  ~Client() { close(); }

  // Connects, reads the greeting, greets, secures the connection as configured and logs in.
  asio::awaitable<void> open() {
    // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
    auto connecting = net::with_timeout(t_.timeout, net::connect(t_.host, t_.port));
    auto sock = co_await std::move(connecting);
    if (!sock) throw Fail{from_net(sock.error())};
    hello_name_ = t_.hello;
    if (hello_name_.empty()) {
      std::error_code ec;
      const auto local = sock->local_endpoint(ec);
      if (ec) fail(Kind::Io, "connection failed: " + ec.message());
      hello_name_ = address_literal(local.address());
    }
    if (t_.security == model::Security::Tls) {
      auto handshake = net::tls_handshake(std::move(*sock), t_.host, std::min(t_.timeout, t_.greeting));
      auto stream = co_await std::move(handshake);
      if (!stream) throw Fail{from_net(stream.error())};
      reader_.emplace(std::move(*stream));
    } else {
      reader_.emplace(net::plain_stream(std::move(*sock)));
      clear_ = true;
    }
    Reply greeting = co_await read_reply(std::min(t_.timeout, t_.greeting), "no greeting");
    expect(greeting, 220);
    co_await hello();
    if (t_.security == model::Security::Starttls) {
      if (!caps_.starttls) fail(Kind::Tls, "the server does not offer STARTTLS");
      Reply r = co_await command("STARTTLS");
      if (r.code != 220) fail(Kind::Tls, "the server did not start encryption");
      auto upgrade = net::with_timeout(t_.timeout, net::starttls(std::move(*reader_), t_.host));
      auto stream = co_await std::move(upgrade);
      reader_.reset();
      if (!stream) throw Fail{from_net(stream.error())};
      reader_.emplace(std::move(*stream));
      clear_ = false;
      co_await hello();
    }
    co_await login();
  }

  asio::awaitable<void> send(const Envelope& given, const std::string& message) {
    bool utf8 = !is_ascii(given.from);
    for (const auto& r : given.to) utf8 = utf8 || !is_ascii(r);
    // Without SMTPUTF8 every address goes out in ASCII, or the send ends here, before MAIL.
    Envelope env = given;
    if (utf8 && !caps_.utf8) {
      env.from = ascii_address(given.from);
      for (auto& to : env.to) to = ascii_address(to);
    }
    std::string mail = "MAIL FROM:<" + env.from + ">";
    if (caps_.size) mail += " SIZE=" + std::to_string(message.size());
    if (caps_.eight_bit && !is_ascii(message)) mail += " BODY=8BITMIME";
    if (utf8 && caps_.utf8) mail += " SMTPUTF8";
    if (caps_.pipelining) {
      co_await send_pipelined(env, mail, message);
      co_return;
    }
    Reply r = co_await command(mail);
    expect_positive(r, "MAIL FROM:<" + env.from + ">");
    for (const auto& to : env.to) {
      const std::string rcpt = "RCPT TO:<" + to + ">";
      r = co_await command(rcpt);
      expect_positive(r, rcpt);
    }
    r = co_await command("DATA");
    expect(r, 354, std::string(kDataStage));
    const std::string block = data_block(message);
    for (std::size_t off = 0; off < block.size(); off += kWriteStep)
      co_await write(std::string_view(block).substr(off, kWriteStep));
    r = co_await final_reply();
    expect_positive(r, std::string(kEndOfDataStage));
  }

  // The reply to the end of the data. Once the final "." is out the server may have taken the message: a
  // reply that does not come (the connection ends, the wait runs out, the reply cannot be read) leaves the
  // outcome unknown, and the failure says so through its stage.
  asio::awaitable<Reply> final_reply() {
    try {
      co_return co_await read_reply();
    } catch (Fail& f) {
      f.failure.stage = std::string(kUnconfirmedStage);
      throw;
    }
  }

  // With PIPELINING: MAIL, every RCPT and DATA in one write, then their replies in order; the message with
  // QUIT after it in one write. A refusal before the data is what the send reports, also when the server
  // closes the connection after it (a 421 always does). When DATA was accepted anyway: without an accepted
  // sender or any accepted recipient the data is a lone "." (there is nothing the server could deliver);
  // otherwise the connection ends without the message, so that the accepted recipients get nothing.
  asio::awaitable<void> send_pipelined(const Envelope& env, const std::string& mail,
                                       const std::string& message) {
    std::string group = mail + "\r\n";
    for (const auto& to : env.to) group += "RCPT TO:<" + to + ">\r\n";
    group += "DATA\r\n";
    co_await write(group);
    std::optional<Failure> refused_first;
    auto note = [&](const Reply& r, bool ok, std::string stage) {
      if (ok || refused_first) return;
      Failure f = Failure::reply(r.code, r.text());
      if (f.kind == Kind::Reply) f.stage = std::move(stage);
      refused_first = std::move(f);
    };
    // A reply that cannot be read after a refusal: the refusal is what counts.
    auto next = [&]() -> asio::awaitable<Reply> {
      try {
        co_return co_await read_reply();
      } catch (Fail&) {
        if (refused_first) throw Fail{std::move(*refused_first)};
        throw;
      }
    };
    Reply r = co_await next();
    const bool sender_taken = r.positive();
    note(r, sender_taken, "MAIL FROM:<" + env.from + ">");
    bool recipient_taken = false;
    for (const auto& to : env.to) {
      r = co_await next();
      recipient_taken = recipient_taken || r.positive();
      note(r, r.positive(), "RCPT TO:<" + to + ">");
    }
    r = co_await next();
    note(r, r.code == 354, std::string(kDataStage));
    if (refused_first) {
      if (r.code == 354) {
        if (sender_taken && recipient_taken) {
          close();  // the transaction ends with the connection
        } else {
          // Nothing to deliver: the empty data ends the transaction, and the session stays usable for QUIT.
          try {
            co_await write(".\r\n");
            (void)co_await read_reply();
          } catch (Fail&) {
            close();
          }
        }
      }
      throw Fail{std::move(*refused_first)};
    }
    std::string block = data_block(message);
    block += "QUIT\r\n";
    for (std::size_t off = 0; off < block.size(); off += kWriteStep)
      co_await write(std::string_view(block).substr(off, kWriteStep));
    quit_sent_ = true;
    r = co_await final_reply();
    expect_positive(r, std::string(kEndOfDataStage));
  }

  // NOOP: whether the server answered it positively, and its reply; any failure counts as no.
  asio::awaitable<Probed> noop() {
    try {
      Reply r = co_await command("NOOP");
      co_return Probed{r.positive(), r.text()};
    } catch (const Fail&) {
      co_return Probed{};
    }
  }

  // QUIT without caring for the outcome, then closes the connection. Sent already with the message, it is
  // not waited for.
  asio::awaitable<void> quit() {
    if (reader_ && !quit_sent_) {
      auto w = co_await reader_->write_all("QUIT\r\n", kQuitWait);
      if (w) {
        std::string line;
        (void)co_await reader_->read_line(line, kMaxLine, kQuitWait);
      }
    }
    close();
  }

  void close() {
    if (reader_) reader_->stream().close();
    reader_.reset();
  }

 private:
  asio::awaitable<void> hello() {
    const std::string ehlo = "EHLO " + hello_name_;
    Reply r = co_await command(ehlo);
    if (r.code >= 500 && r.code < 600) {
      // An old server without extensions.
      const std::string helo = "HELO " + hello_name_;
      r = co_await command(helo);
      expect_positive(r);
      caps_ = Caps{};
      co_return;
    }
    expect_positive(r);
    caps_ = parse_caps(r);
  }

  asio::awaitable<void> login() {
    const bool has_plain = std::count(caps_.auth.begin(), caps_.auth.end(), "PLAIN") > 0;
    const bool has_login = std::count(caps_.auth.begin(), caps_.auth.end(), "LOGIN") > 0;
    const bool nul = t_.user.find('\0') != std::string::npos || t_.password.find('\0') != std::string::npos;
    if (has_plain && !nul) {
      std::string message;
      message += '\0';
      message += t_.user;
      message += '\0';
      message += t_.password;
      std::string encoded = base64(message);
      wipe(message);
      std::string line = "AUTH PLAIN " + encoded;
      Reply r = co_await command(line);
      wipe(line);
      if (r.code == 334) r = co_await command(encoded);  // a server that ignores the initial response
      wipe(encoded);
      expect(r, 235);
      co_return;
    }
    if (has_login) {
      Reply r = co_await command("AUTH LOGIN");
      expect(r, 334);
      const std::string user = base64(t_.user);
      r = co_await command(user);
      expect(r, 334);
      std::string pass = base64(t_.password);
      r = co_await command(pass);
      wipe(pass);
      expect(r, 235);
      co_return;
    }
    if (caps_.auth.empty()) fail(Kind::Auth, "the server does not offer authentication");
    fail(Kind::Auth, "the server offers no supported authentication mechanism");
  }

  // A reply other than the one awaited fails; `stage` names the refused step for the user.
  void expect(const Reply& r, std::uint16_t code, std::string stage = {}) const {
    if (r.code != code) refused(r, std::move(stage));
  }
  void expect_positive(const Reply& r, std::string stage = {}) const {
    if (!r.positive()) refused(r, std::move(stage));
  }
  [[noreturn]] void refused(const Reply& r, std::string stage) const {
    Failure f = Failure::reply(r.code, clear_ ? heard_in_clear(r) : r.text());
    if (f.kind == Kind::Reply) f.stage = std::move(stage);
    throw Fail{std::move(f)};
  }

  asio::awaitable<Reply> command(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line).append("\r\n");
    co_await write(out);
    wipe(out);
    co_return co_await read_reply();
  }

  asio::awaitable<void> write(std::string_view bytes) {
    auto r = co_await reader_->write_all(bytes, t_.timeout);
    if (!r) throw Fail{from_net(r.error())};
  }

  // One reply, each line within `limit` (the transport's time-out unless given); a reply that does not come
  // in time is said as `silence` " within N s" when given.
  asio::awaitable<Reply> read_reply(std::optional<net::Duration> limit = std::nullopt,
                                    const char* silence = nullptr) {
    const net::Duration wait = limit.value_or(t_.timeout);
    Reply reply;
    for (std::size_t n = 0;; ++n) {
      if (n == kMaxLines) fail(Kind::Io, "unreadable reply: too many lines");
      std::string line;
      auto got = co_await reader_->read_line(line, kMaxLine, wait);
      if (!got && silence && got.error().code == error::Code::Timeout && !got.error().detail)
        throw Fail{from_net(net::no_answer(silence, wait))};
      if (!got) throw Fail{from_net(got.error())};
      if (line.empty() || line.back() != '\n') {
        if (line.size() >= kMaxLine) fail(Kind::Io, "unreadable reply: line too long");
        fail(Kind::Io, "connection closed by the server");
      }
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const bool digits = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
                          line[1] <= '9' && line[2] >= '0' && line[2] <= '9';
      if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        fail(Kind::Io, clear_ ? std::string("unreadable reply before encryption")
                              : "unreadable reply: " + line.substr(0, 200));
      const auto code =
          static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
      if (n == 0) reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') co_return reply;
    }
  }

  // A reply that came before TLS, as a failure tells it: its code alone. Its words are anyone's on the path.
  static std::string heard_in_clear(const Reply& r) {
    return "the server answered " + std::to_string(r.code) + " before encryption";
  }

  const Transport& t_;
  std::string hello_name_;
  std::optional<net::Reader> reader_;
  Caps caps_;
  bool quit_sent_ = false;
  bool clear_ = false;  // not yet encrypted: the server's words stay out of every failure
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (checked as a whole elsewhere)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool dot_atom(std::string_view s, bool (*allowed)(unsigned char)) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || contains(s, "..")) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return c == '.' || allowed(static_cast<unsigned char>(c)); });
}

bool label_char(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

bool quoted_local(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return false;
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;  // the escape would take the closing quote
      continue;
    }
  }
  return true;
}

}  // namespace

Failure Failure::reply(std::uint16_t code, std::string text) {
  if (code >= 400 && code < 600) return Failure{Kind::Reply, code, std::move(text), {}};
  return Failure::of(Kind::Io, "unexpected reply: " + text);
}

std::string address_literal(const asio::ip::address& local) {
  asio::ip::address a = local;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return "[" + a.to_string() + "]";
  asio::ip::address_v6 v6 = a.to_v6();
  v6.scope_id(0);
  return "[IPv6:" + v6.to_string() + "]";
}

std::string detail(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kDetailMax) + 3);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* bad = nullptr;
    g_utf8_validate(p, end - p, &bad);
    for (; p < bad; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      out += c < 0x20 || c == 0x7f ? ' ' : *p;
    }
    if (p < end) {
      out += *p == '\0' ? " " : "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      ++p;
    }
  }
  if (out.size() <= kDetailMax) return out;
  std::size_t cut = kDetailMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "\u2026";
}

error::MailError classify(const Failure& f) {
  using error::Code;
  const std::string shown = detail(f.stage.empty() ? f.text : f.stage + ": " + f.text);
  if (f.code) {
    const std::uint16_t c = *f.code;
    if (c == 530 || c == 534 || c == 535 || c == 538 || c == 454)
      return error::MailError(Code::SmtpAuth, shown);
    if (c == 552) return error::MailError(Code::TooLarge, shown);
    const std::string low = text::lower(f.text);
    if (c >= 500 && c < 600 &&
        (contains(low, "size") || contains(low, "too big") || contains(low, "too large")))
      return error::MailError(Code::TooLarge, shown);
    if (c >= 400 && c < 600) return error::MailError(Code::SmtpRejected, shown);
  }
  switch (f.kind) {
    case Kind::Timeout:
      return error::MailError(Code::Timeout, shown);
    case Kind::Tls:
      return error::MailError(Code::Tls, shown);
    default:
      break;
  }
  if (f.kind == Kind::Address) return error::MailError(Code::SmtpRejected, shown);
  if (contains(text::lower(f.text), "certificate")) return error::MailError(Code::Tls, shown);
  if (f.kind == Kind::Auth) return error::MailError(Code::SmtpAuth, shown);
  if (f.kind == Kind::Internal) return error::MailError(Code::Unknown, shown);
  return error::MailError(Code::Unreachable, shown);
}

error::Result<Transport> transport(const model::ServerSettings& server, std::string user,
                                   std::string password) {
  Transport t;
  t.host = net::server_host(std::string(text::trim(server.smtp_host)));
  if (!tls::valid_server_name(t.host))
    return error::MailError(error::Code::Tls, "invalid server name: " + t.host);
  auto cfg = tls::client_config();
  if (!cfg) return std::move(cfg).error();
  t.port = server.smtp_port;
  t.security = server.smtp_security;
  t.user = std::move(user);
  t.password = std::move(password);
  return t;
}

std::optional<std::string> address_error(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return "missing domain or user";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "control character in address";
  }
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return "invalid UTF-8 in address";
  const std::string_view user = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (!dot_atom(user, atext) && !quoted_local(user)) return "invalid user";
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return "invalid domain";
    for (char c : domain.substr(1, domain.size() - 2)) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || c == '[' || c == ']' || c == '\\') return "invalid domain";
    }
    return std::nullopt;
  }
  if (!dot_atom(domain, label_char)) return "invalid domain";
  return std::nullopt;
}

error::Result<Envelope> envelope(const std::string& sender, const std::vector<std::string>& recipients) {
  for (const auto& r : recipients)
    if (auto why = address_error(r)) return error::MailError(error::Code::SmtpRejected, r + ": " + *why);
  if (auto why = address_error(sender))
    return error::MailError(error::Code::SmtpRejected, sender + ": " + *why);
  if (recipients.empty()) return error::MailError(error::Code::SmtpRejected, "missing destination address");
  return Envelope{sender, recipients};
}

std::string data_block(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

asio::awaitable<std::optional<Failure>> deliver(Transport transport, Envelope envelope, std::string message) {
  Client client(transport);
  std::optional<Failure> failure;
  try {
    co_await client.open();
    co_await client.send(envelope, message);
  } catch (Fail& f) {
    failure = std::move(f.failure);
  } catch (const std::exception& e) {
    failure = Failure::of(Kind::Internal, e.what());
  }
  if (!failure || failure->kind == Kind::Reply || failure->kind == Kind::Address) co_await client.quit();
  client.close();
  wipe(transport.password);
  co_return failure;
}

asio::awaitable<std::variant<Probed, Failure>> probe(Transport transport) {
  Client client(transport);
  std::optional<Failure> failure;
  try {
    co_await client.open();
  } catch (Fail& f) {
    failure = std::move(f.failure);
  } catch (const std::exception& e) {
    failure = Failure::of(Kind::Internal, e.what());
  }
  wipe(transport.password);
  if (failure) {
    client.close();
    co_return std::move(*failure);
  }
  Probed probed = co_await client.noop();
  co_await client.quit();
  co_return probed;
}

asio::awaitable<error::Result<void>> verify(Transport transport) {
  auto probing = probe(std::move(transport));
  auto r = co_await std::move(probing);
  if (auto* f = std::get_if<Failure>(&r)) co_return classify(*f);
  const auto& probed = std::get<Probed>(r);
  if (probed.ok) co_return error::Result<void>();
  if (probed.reply.empty()) co_return error::MailError(error::Code::Unreachable);
  co_return error::MailError(error::Code::Unreachable, detail(probed.reply));
}

asio::awaitable<error::Result<void>> send(model::ServerSettings server, std::string user,
                                          std::string password, std::string sender,
                                          std::vector<std::string> recipients, std::string message) {
  auto env = envelope(sender, recipients);
  if (!env) co_return std::move(env).error();
  auto t = transport(server, std::move(user), std::move(password));
  if (!t) co_return std::move(t).error();
  auto delivering = deliver(std::move(*t), std::move(*env), std::move(message));
  auto failure = co_await std::move(delivering);
  if (failure) co_return classify(*failure);
  co_return error::Result<void>();
}

}  // namespace smtp
