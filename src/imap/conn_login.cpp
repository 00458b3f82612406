// Connecting and logging in: implicit TLS or STARTTLS, the greeting, the capabilities, AUTHENTICATE PLAIN or
// LOGIN.
#include "imap/conn.h"
#include "imap/conn_detail.h"

#include <algorithm>

#include <openssl/evp.h>

#include "net/timeout.h"
#include "net/tls.h"
#include "records/text.h"

namespace imap {

using error::Code;
using error::MailError;
using namespace detail;

namespace {

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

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
    auto g = co_await plain.greeting(false);
    if (!g) co_return std::move(g).error();
    auto r = co_await plain.run(Cmd("STARTTLS"));
    if (auto* f = std::get_if<Failure>(&r)) {
      // The refusal's words came in the clear: none of them is shown.
      if (std::holds_alternative<Failure::Server>(f->v))
        co_return MailError(Code::Tls, std::string(kNotEncrypted));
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

  // SASL PLAIN carries the password between NULs: one that holds a NUL can only go through LOGIN.
  const bool sasl_plain = conn->has_cap("AUTH=PLAIN") && password.find('\0') == std::string::npos;
  std::string response;
  if (sasl_plain) {
    std::string message;
    message += '\0';
    message += user;
    message += '\0';
    message += password;
    response = base64(message);
    wipe(message);
  }
  std::variant<Done, Failure> r = Failure(MailError(Code::Unknown));
  if (sasl_plain && conn->has_cap("SASL-IR")) {
    Cmd auth("AUTHENTICATE PLAIN " + response);
    wipe(response);
    wipe(password);
    r = co_await conn->run(std::move(auth));
  } else if (sasl_plain && conn->has_cap("LOGINDISABLED")) {
    // LOGIN is refused here: the response waits for the server's "+".
    wipe(password);
    r = co_await conn->authenticate_plain(std::move(response));
  } else {
    wipe(response);
    Cmd auth("LOGIN ");
    auth.string(user).text(" ").string(password);
    wipe(password);
    r = co_await conn->run(std::move(auth));
  }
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

asio::awaitable<std::variant<Done, Failure>> Conn::authenticate_plain(std::string response) {
  using Outcome = std::variant<Done, Failure>;
  busy_ = true;
  ++tag_;
  const std::string tag = "c" + std::to_string(tag_);
  std::string line = tag + " AUTHENTICATE PLAIN\r\n";
  auto w = co_await write(line);
  if (!w) {
    wipe(response);
    co_return Outcome(Failure(std::move(w).error()));
  }
  std::vector<parse::Response> responses;
  std::size_t held = 0;
  bool answered = false;
  for (;;) {
    std::size_t n = 0;
    auto r = co_await read_response(limits_.io, n);
    if (!r) {
      wipe(response);
      co_return Outcome(Failure(std::move(r).error()));
    }
    if (r->as<parse::Continue>()) {
      // A second "+" asks for more than PLAIN has: "*" cancels the exchange.
      line = answered ? std::string("*") : response;
      line += "\r\n";
      wipe(response);
      answered = true;
      w = co_await write(line);
      wipe(line);
      if (!w) co_return Outcome(Failure(std::move(w).error()));
      continue;
    }
    if (auto* t = r->as<parse::Tagged>(); t && t->tag == tag) {
      wipe(response);
      busy_ = false;
      last_used_ = Clock::now();
      if (t->status == "OK")
        co_return Outcome(Done{std::move(responses), std::move(t->code), std::move(t->text)});
      co_return Outcome(Failure(Failure::Server{std::move(t->code), std::move(t->text)}));
    }
    if (closed_) {
      wipe(response);
      co_return Outcome(Failure(server_closed()));
    }
    held += std::max(n, parse::held_bytes(*r));
    if (held > command_budget_) {
      wipe(response);
      closed_ = true;
      reader_->stream().close();
      co_return Outcome(Failure(MailError(Code::TooLarge)));
    }
    responses.push_back(std::move(*r));
  }
}

}  // namespace imap
