/*
 * Turns the QM_* environment variables into server descriptions, builds RFC 5322 test messages,
 * and gives tests a blocking IMAP client for seeding mail. LineConn is a socket with an optional
 * OpenSSL layer and a read buffer. ImapClient sits on it: command() and check() send tagged
 * commands and collect the answer through read_response_line(), which inlines literals. Each
 * answer refreshes the capability list, and selected_ remembers the open mailbox so store() and
 * expunge() can skip a SELECT. TempMailbox logs in afresh to create its folder and again to delete
 * it, and the SMTP helpers only read and write files in the peer's spool and script directories.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace peers {

namespace {

// Every helper failure goes through here; [[noreturn]] lets callers use it as the last statement
// of a branch that must return a value.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("[peers] " + what);
}

// An unset or empty variable yields 0, which callers read as "no port". Anything else must be a
// whole decimal in 1..65535: "993" gives 993, while "99x" (end stops at 'x') and "0" throw.
uint16_t port_of(const char* name) {
  std::string v = env(name);
  if (v.empty()) return 0;
  char* end = nullptr;
  long p = std::strtol(v.c_str(), &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) fail(std::string(name) + " is not a port: " + v);
  return static_cast<uint16_t>(p);
}

// Drains the thread's OpenSSL error queue into one "; "-joined string, so errors from this failure
// do not show up in a later message; empty when the queue is empty.
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The buffer is sized for in6_addr, the larger of the two address forms, so one buffer serves both
// inet_pton calls.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Reads the whole file as bytes; throws when it cannot be opened.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only ASCII a-z change, so UTF-8 bytes pass through untouched.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

// ASCII case-insensitive prefix test; a prefix longer than the string never matches.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The words after "CAPABILITY" in a response text or a "[CAPABILITY ...]" code; empty when there is none.
std::optional<std::vector<std::string>> capability_words(std::string_view text) {
  // Searches an uppercased copy but slices the original text; both have the same length, so the
  // positions agree. 11 skips "CAPABILITY ". Returns nullopt when that word with its trailing
  // space is absent.
  auto pos = upper(std::string(text)).find("CAPABILITY ");
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest = text.substr(pos + 11);
  // Cuts at the first ']' to drop the end of a response code: "OK [CAPABILITY IMAP4rev1 IDLE]
  // ready" gives {"IMAP4REV1", "IDLE"}.
  auto end = rest.find(']');
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::vector<std::string> words;
  std::istringstream in{std::string(rest)};
  // Words are stored uppercased so has() can compare exactly after uppercasing its argument.
  for (std::string w; in >> w;) words.push_back(upper(w));
  return words;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Configuration

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool required() {
  return env("QM_REQUIRE_PEERS") == "1";
}

// Needs a host, a user and at least one of the two ports, otherwise nullopt. A malformed port
// throws instead of skipping.
std::optional<ImapServer> find_imap() {
  ImapServer s;
  s.host = env("QM_IMAP_HOST");
  s.user = env("QM_IMAP_USER");
  s.pass = env("QM_IMAP_PASS");
  if (s.host.empty() || s.user.empty()) return std::nullopt;
  s.tls_port = port_of("QM_IMAP_TLS_PORT");
  s.starttls_port = port_of("QM_IMAP_STARTTLS_PORT");
  if (s.tls_port == 0 && s.starttls_port == 0) return std::nullopt;
  s.user2 = env("QM_IMAP_USER2");
  s.pass2 = env("QM_IMAP_PASS2");
  s.mailbox_prefix = env("QM_IMAP_PREFIX");
  // The && chain evaluates port_of on the rig variable only when it is set. The server counts as
  // the rig's only when both host and TLS port equal the rig's.
  s.rig = !env("QM_RIG_IMAP_TLS_PORT").empty() && s.tls_port == port_of("QM_RIG_IMAP_TLS_PORT") &&
          s.host == env("QM_RIG_IMAP_HOST");
  return s;
}

// Needs a host, a TLS port and a user; the result is always marked as the rig.
std::optional<ImapServer> find_rig_imap() {
  ImapServer s;
  s.host = env("QM_RIG_IMAP_HOST");
  s.tls_port = port_of("QM_RIG_IMAP_TLS_PORT");
  s.starttls_port = port_of("QM_RIG_IMAP_STARTTLS_PORT");
  s.user = env("QM_RIG_USER");
  s.pass = env("QM_RIG_PASS");
  s.user2 = env("QM_RIG_USER2");
  s.pass2 = env("QM_RIG_PASS2");
  s.rig = true;
  if (s.host.empty() || s.tls_port == 0 || s.user.empty()) return std::nullopt;
  return s;
}

// Keeps the rig's host, accounts and rig flag but swaps in the reduced server's ports; without its
// TLS port there is no server.
std::optional<ImapServer> find_imap_reduced() {
  auto s = find_rig_imap();
  if (!s) return std::nullopt;
  s->tls_port = port_of("QM_IMAP_REDUCED_TLS_PORT");
  s->starttls_port = port_of("QM_IMAP_REDUCED_STARTTLS_PORT");
  if (s->tls_port == 0) return std::nullopt;
  return s;
}

// Same rig host and accounts on the imap4d ports, but not marked as the rig.
std::optional<ImapServer> find_imap4d() {
  auto s = find_rig_imap();
  if (!s) return std::nullopt;
  s->tls_port = port_of("QM_IMAP4D_TLS_PORT");
  s->starttls_port = port_of("QM_IMAP4D_STARTTLS_PORT");
  s->rig = false;  // neither doveadm nor maildir seeding reach it
  if (s->tls_port == 0) return std::nullopt;
  return s;
}

// A STARTTLS port is required; the implicit-TLS port may be 0.
std::optional<SmtpServer> find_smtp() {
  SmtpServer s;
  s.host = env("QM_SMTP_HOST");
  s.starttls_port = port_of("QM_SMTP_STARTTLS_PORT");
  s.tls_port = port_of("QM_SMTP_TLS_PORT");
  s.user = env("QM_SMTP_USER");
  s.pass = env("QM_SMTP_PASS");
  s.spool = env("QM_SMTP_SPOOL");
  s.scripts = env("QM_SMTP_SCRIPTS");
  if (s.host.empty() || s.starttls_port == 0 || s.user.empty()) return std::nullopt;
  return s;
}

// The pid separates processes, the shared atomic counter separates calls within one process, and
// eight hex digits come from a per-thread generator (rnd holds 8 digits plus NUL). Example:
// "acct-4242-3-0a1b2c3d".
std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 rng{std::random_device{}()};
  char rnd[9];
  std::snprintf(rnd, sizeof rnd, "%08x", static_cast<unsigned>(rng()));
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + rnd;
}

// Date is the current UTC time at the moment of the call.
std::string message(const MessageSpec& spec) {
  char date[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  // Without a given id, a fresh one such as "<m-4242-7-…@quenlor.test>" is used.
  std::string id = spec.message_id.empty() ? "<" + unique_name("m") + "@quenlor.test>" : spec.message_id;
  std::string m = "From: " + spec.from + "\r\nTo: " + spec.to + "\r\nSubject: " + spec.subject +
                  "\r\nDate: " + date + "\r\nMessage-ID: " + id +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
  // Extra header lines follow the fixed ones, each ended with CRLF; the empty line after them
  // closes the header.
  for (const auto& h : spec.extra) m += h + "\r\n";
  m += "\r\n";
  // Bodies are sent with CRLF line ends whatever the caller wrote.
  for (size_t i = 0; i < spec.body.size(); ++i) {
    char c = spec.body[i];
    // A LF gets a CR only when none precedes it: "a\nb" becomes "a\r\nb", "a\r\nb" stays as it is,
    // and a lone CR is left alone.
    if (c == '\n' && (i == 0 || spec.body[i - 1] != '\r')) m += '\r';
    m += c;
  }
  // Guarantees the message ends in CRLF: a body "Hi" becomes "Hi\r\n". An empty body adds nothing,
  // since the header's blank line already ends in CRLF.
  if (m.size() < 2 || m.compare(m.size() - 2, 2, "\r\n") != 0) m += "\r\n";
  return m;
}

std::string message(const std::string& subject, const std::string& message_id) {
  MessageSpec spec;
  spec.subject = subject;
  spec.message_id = message_id;
  return message(spec);
}

// Walks CRLF-separated header lines until the first empty one. It returns the first Message-ID
// header in any letter case, with leading blanks stripped, trailing ones kept and folded lines not
// joined; "" when there is none.
std::string message_id_of(const std::string& msg) {
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t end = msg.find("\r\n", pos);
    if (end == std::string::npos) end = msg.size();
    std::string_view line(msg.data() + pos, end - pos);
    if (line.empty()) break;
    if (starts_with_ci(line, "Message-ID:")) {
      std::string v(line.substr(11));
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
    // At the last line end equals the size, so pos passes it and the loop stops.
    pos = end + 2;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// LineConn

struct LineConn::Impl {
  // fd -1 means not connected and a null ssl means plain text. buf holds received bytes not yet
  // handed out, and timeout is kept for the caller.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string host;
  std::string buf;
  std::chrono::milliseconds timeout{};

  // Frees the SSL object before its context, then closes the socket separately.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Requires TLS 1.2 or newer and a certificate chain valid under the default trust paths. An IP
  // literal is checked against the certificate's IP entries; a name gets SNI and a host-name
  // check. On failure the message gives the verification error when that is what failed, otherwise
  // the OpenSSL queue.
  void handshake() {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) fail("SSL_CTX_new: " + openssl_errors());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);  // honours SSL_CERT_FILE
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    if (SSL_connect(ssl) != 1) {
      long verify = SSL_get_verify_result(ssl);
      std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openssl_errors();
      fail("TLS handshake with " + host + " failed: " + why);
    }
  }

  // One read of up to 16 KiB, appended to buf; it either adds at least one byte or throws. The
  // SO_RCVTIMEO set in open() shows up here as EAGAIN/EWOULDBLOCK, reported as a time-out.
  void fill() {
    char chunk[16384];
    ssize_t n;
    if (ssl) {
      int r = SSL_read(ssl, chunk, sizeof chunk);
      if (r <= 0) {
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_ZERO_RETURN) fail("connection closed by " + host);
        if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("read timed out");
        fail("TLS read failed: " + openssl_errors());
      }
      n = r;
    } else {
      n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) fail("connection closed by " + host);
      if (n < 0) fail(errno == EAGAIN || errno == EWOULDBLOCK ? "read timed out" : std::strerror(errno));
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
};

// Defined here, where Impl is complete, because unique_ptr<Impl> needs the full type to destroy
// it.
LineConn::LineConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineConn::LineConn(LineConn&&) noexcept = default;
LineConn& LineConn::operator=(LineConn&&) noexcept = default;
LineConn::~LineConn() = default;

// Resolves the name, tries each address in order and keeps the first one that connects; the send
// and receive time-outs are set on each socket before its connect.
LineConn LineConn::open(const std::string& host, uint16_t port, Tls tls, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  impl->timeout = timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    fail("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  // Holds the errno text of the last failed connect; "no address" remains when no socket could
  // even be created.
  std::string last_error = "no address";
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Splits milliseconds for timeval: 1500 ms gives 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      impl->fd = fd;
      break;
    }
    last_error = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  if (impl->fd < 0) fail("cannot connect to " + host + ":" + service + ": " + last_error);
  // With Tls::none the connection stays plain until start_tls().
  if (tls == Tls::implicit) impl->handshake();
  return LineConn(std::move(impl));
}

// Refuses a second handshake. Any buffered bytes arrived unencrypted and would otherwise be handed
// out after the handshake as if they had come over TLS, so they are an error.
void LineConn::start_tls() {
  if (impl_->ssl) fail("TLS is already on");
  if (!impl_->buf.empty()) fail("bytes after the STARTTLS answer: " + impl_->buf);
  impl_->handshake();
}

// Loops until every byte is out. SSL_write takes an int length, so each TLS write is capped at 1
// MiB. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
void LineConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (impl_->ssl) {
      int r = SSL_write(impl_->ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (r <= 0) fail("TLS write failed: " + openssl_errors());
      n = r;
    } else {
      n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) fail(std::string("write failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Serves lines already buffered before reading more. It splits on LF and removes one trailing CR,
// so a bare LF also ends a line.
std::string LineConn::read_line() {
  for (;;) {
    auto pos = impl_->buf.find('\n');
    if (pos != std::string::npos) {
      std::string line = impl_->buf.substr(0, pos);
      impl_->buf.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    impl_->fill();
  }
}

// Returns exactly n bytes; anything read beyond them stays buffered for the next read.
std::string LineConn::read_bytes(size_t n) {
  while (impl_->buf.size() < n) impl_->fill();
  std::string out = impl_->buf.substr(0, n);
  impl_->buf.erase(0, n);
  return out;
}

bool LineConn::secure() const {
  return impl_->ssl != nullptr;
}

// Empty on a plain connection.
std::string LineConn::tls_version() const {
  return impl_->ssl ? SSL_get_version(impl_->ssl) : "";
}

// ---------------------------------------------------------------------------------------------------------------
// ImapClient

std::string ImapClient::quote(std::string_view s) {
  // Backslash-escapes '"' and '\': a"b becomes "a\"b". CR, LF and NUL cannot appear in an IMAP
  // quoted string, so they throw.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') fail("cannot quote a CR, LF or NUL");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One logical response line: literals ({n} at the end of a line) are read and inlined.
std::string ImapClient::read_response_line() {
  // Keeps going while a line ends in "{n}": it reads n bytes plus the next line, which may end in
  // another literal. Example: "* 1 FETCH (BODY[] {5}", then "Hello", then ")" gives "* 1 FETCH
  // (BODY[] {5}\r\nHello)".
  std::string line = conn_.read_line();
  for (;;) {
    if (line.empty() || line.back() != '}') return line;
    auto open = line.rfind('{');
    if (open == std::string::npos) return line;
    // The text between the braces; size - open - 2 leaves out both braces. A non-digit form such
    // as "{5+}" returns the line unchanged.
    std::string digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return line;
    line += "\r\n" + conn_.read_bytes(std::stoul(digits));
    line += conn_.read_line();
  }
}

// Tags run "t1", "t2", …, and everything up to the line with this tag belongs to the command. The
// command is sent in one piece, so a continuation request or any unrecognised line throws. The
// status is uppercased and the text is empty when the tagged line has nothing after it.
ImapResponse ImapClient::command(const std::string& cmd) {
  std::string tag = "t" + std::to_string(++tag_);
  conn_.write(tag + " " + cmd + "\r\n");
  ImapResponse r;
  for (;;) {
    std::string line = read_response_line();
    if (line.rfind(tag + " ", 0) == 0) {
      std::string rest = line.substr(tag.size() + 1);
      auto sp = rest.find(' ');
      r.status = upper(rest.substr(0, sp));
      r.text = sp == std::string::npos ? "" : rest.substr(sp + 1);
      break;
    }
    if (line.rfind("* ", 0) == 0) {
      r.untagged.push_back(line.substr(2));
    } else if (line.rfind("+", 0) == 0) {
      fail("unexpected continuation request for \"" + cmd.substr(0, cmd.find(' ')) + "\": " + line);
    } else {
      fail("unexpected line: " + line);
    }
  }
  // Every response may announce capabilities, so the list is refreshed after each command.
  read_capabilities(r);
  return r;
}

// Like command() but throws unless the status is OK.
ImapResponse ImapClient::check(const std::string& cmd) {
  ImapResponse r = command(cmd);
  if (!r.ok()) {
    // Never echo a LOGIN command: it carries the password.
    std::string shown = starts_with_ci(cmd, "LOGIN ") ? "LOGIN" : cmd.substr(0, 200);
    fail("\"" + shown + "\" answered " + r.status + " " + r.text);
  }
  return r;
}

// Untagged CAPABILITY lines and a bracketed code in the tagged text each replace the whole list.
// The tagged text comes last, so it wins.
void ImapClient::read_capabilities(const ImapResponse& r) {
  for (const auto& u : r.untagged) {
    if (starts_with_ci(u, "CAPABILITY ")) {
      if (auto w = capability_words(u)) caps_ = *w;
    }
  }
  if (r.text.find('[') != std::string::npos) {
    if (auto w = capability_words(r.text)) caps_ = *w;
  }
}

// Exact match of the uppercased word against the stored, already uppercased list.
bool ImapClient::has(std::string_view capability) const {
  std::string c = upper(std::string(capability));
  return std::find(caps_.begin(), caps_.end(), c) != caps_.end();
}

// Picks the port for the security mode and throws when it is 0. The greeting must be OK or PREAUTH
// and may carry capabilities. After STARTTLS the list is cleared, since capabilities announced
// before TLS may differ. CAPABILITY is asked only when no list is known; check() fills caps_
// through read_capabilities().
ImapClient ImapClient::connect(const ImapServer& server, Security security) {
  bool tls = security == Security::tls;
  uint16_t port = tls ? server.tls_port : server.starttls_port;
  if (port == 0) fail(std::string("no ") + (tls ? "TLS" : "STARTTLS") + " port configured");
  ImapClient c(LineConn::open(server.host, port, tls ? LineConn::Tls::implicit : LineConn::Tls::none));
  c.greeting_ = c.conn_.read_line();
  if (!starts_with_ci(c.greeting_, "* OK") && !starts_with_ci(c.greeting_, "* PREAUTH")) {
    fail("unexpected greeting: " + c.greeting_);
  }
  if (auto w = capability_words(c.greeting_)) c.caps_ = *w;
  if (!tls) {
    c.check("STARTTLS");
    c.conn_.start_tls();
    c.caps_.clear();
  }
  if (c.caps_.empty()) c.check("CAPABILITY");
  return c;
}

ImapClient ImapClient::login(const ImapServer& server, Security security) {
  return login(server, server.user, server.pass, security);
}

// After LOGIN, CAPABILITY is asked again unless the LOGIN answer already gave a list with
// IMAP4REV1 and at least one more word.
ImapClient ImapClient::login(const ImapServer& server, const std::string& user, const std::string& pass,
                             Security security) {
  ImapClient c = connect(server, security);
  c.check("LOGIN " + quote(user) + " " + quote(pass));
  if (!c.has("IMAP4REV1") || c.caps_.size() < 2) c.check("CAPABILITY");
  return c;
}

void ImapClient::create(const std::string& mailbox) {
  check("CREATE " + quote(mailbox));
}

// CLOSE ends any selection first, without a status check. None of the LIST or DELETE answers are
// checked, so a missing mailbox passes silently.
void ImapClient::delete_mailbox(const std::string& mailbox) {
  if (!selected_.empty()) {
    command("CLOSE");
    selected_.clear();
  }
  // Children first (servers refuse to delete a mailbox with inferiors that has no \Noselect).
  ImapResponse list = command("LIST \"\" " + quote(mailbox + "*"));
  std::vector<std::string> names;
  for (const auto& u : list.untagged) {
    if (!starts_with_ci(u, "LIST ")) continue;
    // LIST (attrs) "delim" name: the name is the last field, quoted or atom.
    auto close = u.find(')');
    if (close == std::string::npos) continue;
    std::string rest = u.substr(close + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    // skip the delimiter (quoted or NIL)
    size_t after = rest[0] == '"' ? rest.find('"', rest[1] == '\\' ? 3 : 2) + 1 : rest.find(' ');
    std::string name = rest.substr(after);
    name.erase(0, name.find_first_not_of(' '));
    // Drops the surrounding quotes and resolves backslash escapes.
    if (name.size() >= 2 && name.front() == '"') {
      std::string unq;
      for (size_t i = 1; i + 1 < name.size(); ++i) {
        if (name[i] == '\\') ++i;
        unq += name[i];
      }
      name = unq;
    }
    if (name == mailbox || name.size() > mailbox.size()) names.push_back(name);
  }
  // Longest names first, so "a.b.c" goes before "a.b" and that before "a", children before
  // parents.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& n : names) {
    if (n.rfind(mailbox, 0) == 0) command("DELETE " + quote(n));
  }
  command("DELETE " + quote(mailbox));
}

// selected_ is set only after an OK. The count comes from the "* N EXISTS" line and is 0 when
// there is none.
uint32_t ImapClient::select(const std::string& mailbox) {
  ImapResponse r = check("SELECT " + quote(mailbox));
  selected_ = mailbox;
  uint32_t exists = 0;
  for (const auto& u : r.untagged) {
    auto sp = u.find(' ');
    if (sp != std::string::npos && upper(u.substr(sp + 1)) == "EXISTS") exists = std::stoul(u.substr(0, sp));
  }
  return exists;
}

// flags are given without parentheses, e.g. "\\Seen". The command ends with a literal size, so the
// message may only follow the server's "+".
uint32_t ImapClient::append(const std::string& mailbox, const std::string& msg, const std::string& flags,
                            const std::string& date) {
  std::string tag = "t" + std::to_string(++tag_);
  std::string cmd = tag + " APPEND " + quote(mailbox);
  if (!flags.empty()) cmd += " (" + flags + ")";
  if (!date.empty()) cmd += " " + quote(date);
  cmd += " {" + std::to_string(msg.size()) + "}\r\n";
  conn_.write(cmd);
  ImapResponse r;
  // On "+", the message and the CRLF that ends the command are sent once. A tagged answer before
  // any "+", such as NO, ends the loop with nothing sent.
  for (bool sent = false;;) {
    std::string line = read_response_line();
    if (!sent && line.rfind("+", 0) == 0) {
      conn_.write(msg);
      conn_.write("\r\n");
      sent = true;
      continue;
    }
    if (line.rfind(tag + " ", 0) == 0) {
      std::string rest = line.substr(tag.size() + 1);
      auto sp = rest.find(' ');
      r.status = upper(rest.substr(0, sp));
      r.text = sp == std::string::npos ? "" : rest.substr(sp + 1);
      break;
    }
    if (line.rfind("* ", 0) == 0) r.untagged.push_back(line.substr(2));
  }
  if (!r.ok()) fail("APPEND to " + mailbox + " answered " + r.status + " " + r.text);
  // "[APPENDUID 1700 42] done" gives 42; 11 skips "[APPENDUID ".
  auto pos = upper(r.text).find("[APPENDUID ");
  if (pos != std::string::npos) {
    std::istringstream in(r.text.substr(pos + 11));
    uint32_t validity = 0, uid = 0;
    if (in >> validity >> uid) return uid;
  }
  // Without APPENDUID the UID is found by Message-ID; 0 when the message has no id or the search
  // finds nothing. The highest match is taken and the flags are stored again.
  std::string id = message_id_of(msg);
  if (id.empty()) return 0;
  auto uids = search(mailbox, "HEADER Message-ID " + quote(id));
  if (uids.empty()) return 0;
  if (!flags.empty()) store(mailbox, std::to_string(uids.back()), "+FLAGS.SILENT (" + flags + ")");
  return uids.back();
}

// The mailbox is selected on every call. UIDs from all SEARCH lines are sorted ascending, so
// back() is the highest; substr(6) skips "SEARCH".
std::vector<uint32_t> ImapClient::search(const std::string& mailbox, const std::string& criteria) {
  select(mailbox);
  ImapResponse r = check("UID SEARCH " + criteria);
  std::vector<uint32_t> uids;
  for (const auto& u : r.untagged) {
    if (!starts_with_ci(u, "SEARCH")) continue;
    std::istringstream in(u.substr(6));
    for (uint32_t uid; in >> uid;) uids.push_back(uid);
  }
  std::sort(uids.begin(), uids.end());
  return uids;
}

// SELECT is sent only when another mailbox is selected, and the mailbox is left afterwards.
void ImapClient::store(const std::string& mailbox, const std::string& uids, const std::string& change) {
  if (selected_ != mailbox) select(mailbox);
  check("UID STORE " + uids + " " + change);
  leave();
}

// UID EXPUNGE removes only the given UIDs. Plain EXPUNGE removes every message marked \Deleted in
// the mailbox, including ones marked earlier.
void ImapClient::expunge(const std::string& mailbox, const std::string& uids) {
  if (selected_ != mailbox) select(mailbox);
  check("UID STORE " + uids + " +FLAGS.SILENT (\\Deleted)");
  if (has("UIDPLUS")) {
    check("UID EXPUNGE " + uids);
  } else {
    check("EXPUNGE");
  }
  leave();
}

// Without UNSELECT the mailbox stays selected and selected_ keeps its name, so a later store on it
// skips the SELECT.
void ImapClient::leave() {
  if (selected_.empty() || !has("UNSELECT")) return;
  check("UNSELECT");
  selected_.clear();
}

// Polls every 50 ms and searches at least once, even with a zero time-out.
uint32_t ImapClient::wait_for(const std::string& mailbox, const std::string& message_id,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto uids = search(mailbox, "HEADER Message-ID " + quote(message_id));
    if (!uids.empty()) return uids.back();
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Errors are swallowed, so this can run in clean-up.
void ImapClient::logout() {
  try {
    command("LOGOUT");
  } catch (const std::exception&) {
    // A server may close right after BYE.
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TempMailbox

TempMailbox::TempMailbox(const ImapServer& server, std::string_view prefix)
    : server_(server), name_(server.mailbox_prefix + unique_name(prefix)) {
  // The name is the server's mailbox prefix plus a unique name, e.g. "INBOX.qt-4242-1-…". A
  // separate login creates it and then ends.
  auto c = ImapClient::login(server_);
  c.create(name_);
  c.logout();
}

// An exception leaving a destructor would end the program, so failures are swallowed here.
TempMailbox::~TempMailbox() {
  try {
    auto c = ImapClient::login(server_);
    c.delete_mailbox(name_);
    c.logout();
  } catch (const std::exception&) {
    // Left behind on a broken server; names never repeat.
  }
}

// ---------------------------------------------------------------------------------------------------------------
// SMTP spool and scripts

std::vector<SpooledMessage> smtp_spool(const SmtpServer& smtp) {
  // Each .json envelope is paired with the .eml of the same stem; a missing .eml throws through
  // read_file. The error_code overload makes a missing spool directory yield an empty list.
  // Results are sorted by name.
  std::vector<SpooledMessage> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(smtp.spool, ec)) {
    const auto& p = entry.path();
    if (p.extension() != ".json") continue;
    SpooledMessage m;
    m.name = p.stem().string();
    m.envelope_json = read_file(p);
    m.data = read_file(smtp.spool / (m.name + ".eml"));
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Polls the whole spool every 50 ms and returns the first match in name order.
std::optional<SpooledMessage> wait_for_spooled(const SmtpServer& smtp, std::string_view needle,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& m : smtp_spool(smtp)) {
      if (m.data.find(needle) != std::string::npos) return m;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Logins containing '/' are rejected so the file stays inside the scripts directory. The JSON goes
// to a uniquely named temporary file that is then renamed over the target, so readers see either
// the old file or the complete new one.
void smtp_script(const SmtpServer& smtp, const std::string& login, const std::string& json) {
  if (login.find('/') != std::string::npos || login.empty()) fail("bad login for a script: " + login);
  auto target = smtp.scripts / (login + ".json");
  auto tmp = smtp.scripts / (login + ".json." + unique_name("tmp"));
  {
    std::ofstream out(tmp, std::ios::binary);
    out << json;
    if (!out) fail("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, target);
}

// Writes a line of the form login:{PLAIN}password followed by six empty fields. ':' and line ends
// in the password would break the fields or lines, so they are refused; the name itself is not
// checked.
std::string add_rig_user(std::string_view name, const std::string& password) {
  std::string file = env("QM_USERS_FILE");
  std::string domain = env("QM_MAIL_DOMAIN");
  if (file.empty() || domain.empty()) fail("no rig users file (QM_USERS_FILE)");
  if (password.find_first_of(":\r\n") != std::string::npos)
    fail("the users file cannot hold ':' or line ends");
  std::string login = std::string(name) + "@" + domain;
  std::string line = login + ":{PLAIN}" + password + "::::::\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + file + ": " + std::strerror(errno));
  ssize_t n =
      ::write(fd, line.data(), line.size());  // one write: appends from parallel tests do not interleave
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) fail("cannot append to " + file);
  // Dovecot looks at the file at most once per second of its clock: from the next second on it sees the
  // account.
  std::time_t written = std::time(nullptr);
  while (std::time(nullptr) <= written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return login;
}

}  // namespace peers
