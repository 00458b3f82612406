/*
 * Implements the fake IMAP server and its certificates. cert_dir runs the ca script once per
 * process into a fresh temporary directory, and use_test_trust points OpenSSL's trust at the
 * bundle made there. Server listens on an ephemeral loopback port, and its thread accepts clients
 * one after another. It wraps each client in a Peer, which may do a TLS handshake before the
 * script runs. Peer's line and read_exact share one pending_ buffer, and every byte they receive
 * is appended to the Server's transcript under the Server's mutex. serve builds whole commands,
 * literals included, on top of them.
 */
#include "fake_imap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "scratch.h"

namespace fake {

const std::string& cert_dir() {
  // A static local initialised by a lambda: a throw leaves it uninitialised, so the next call
  // tries again.
  static const std::string dir = [] {
    // mkdtemp rewrites the XXXXXX in place, hence a writable array rather than a literal.
    char tmpl[] = "/tmp/quenlor-fake-certs.XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) throw std::runtime_error("mkdtemp failed");
    const std::string d = made;
    // The script lies beside the fixtures directory: for QUENLOR_FIXTURES "/src/tests/fixtures" it
    // is "/src/tests/peers/ca".
    const std::string script = std::filesystem::path(QUENLOR_FIXTURES).parent_path() / "peers" / "ca";
    const std::string cmd = "bash '" + script + "' '" + d + "' >/dev/null 2>&1";
    // Registered before the script runs, so the directory is handed to remove_at_exit even when
    // the script fails.
    scratch::remove_at_exit(d);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not make test certificates");
    return d;
  }();
  return dir;
}

asio::io_context& test_context() {
  // One context per thread, kept until the thread ends, so objects bound to it outlive each run
  // call.
  thread_local asio::io_context ctx;
  return ctx;
}

void use_test_trust() {
  // Calling cert_dir here makes the certificates first; the 1 replaces any SSL_CERT_FILE already
  // set.
  setenv("SSL_CERT_FILE", (cert_dir() + "/bundle.pem").c_str(), 1);
}

// ---- Peer ----

Peer::Peer(int fd, std::string* transcript, std::mutex* mu) : fd_(fd), transcript_(transcript), mu_(mu) {}

Peer::~Peer() {
  close();
  // close frees the SSL object first, which is why the context goes only after it.
  if (ctx_) SSL_CTX_free(ctx_);
}

void Peer::close() {
  // SSL_free alone sends no close_notify; close_notify does that separately.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // -1 turns every later call, a second close included, into a no-op.
    fd_ = -1;
  }
}

void Peer::send(std::string_view bytes, std::size_t segment) {
  if (fd_ < 0) return;
  // segment 0 means one write of everything; 10 bytes with segment 4 go out as 4, 4, 2, each
  // followed by a 200µs pause.
  std::size_t step = segment ? segment : bytes.size();
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    const std::size_t n = std::min(step, bytes.size() - off);
    if (ssl_) {
      // Without partial-write mode, a blocking SSL_write completes all n bytes or fails; a failure
      // ends the send silently.
      if (SSL_write(ssl_, bytes.data() + off, static_cast<int>(n)) <= 0) return;
    } else {
      std::size_t done = 0;
      while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed client into an error instead of SIGPIPE; short
        // writes are resumed.
        const ssize_t w = ::send(fd_, bytes.data() + off + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
    }
    if (segment) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

long Peer::raw_read(char* buf, std::size_t n) {
  if (fd_ < 0) return 0;
  if (ssl_) {
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    // Errors and end of stream both come back as 0, so callers cannot tell them apart.
    return r > 0 ? r : 0;
  }
  const ssize_t r = ::recv(fd_, buf, n, 0);
  return r > 0 ? r : 0;
}

// Bytes after the line feed stay in pending_ for the next line or read_exact; at the end of the
// stream the unfinished rest is returned without a line feed, then "".
std::string Peer::line() {
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string out = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return out;
    }
    char buf[4096];
    const long r = raw_read(buf, sizeof buf);
    if (r <= 0) {
      std::string out = std::move(pending_);
      pending_.clear();
      return out;
    }
    pending_.append(buf, static_cast<std::size_t>(r));
    std::lock_guard lk(*mu_);
    // The transcript takes each chunk as it arrives, including bytes the script never consumes.
    transcript_->append(buf, static_cast<std::size_t>(r));
  }
}

std::string Peer::read_exact(std::size_t n) {
  // Literal bytes that came in with the command line are already in pending_ and are taken from
  // there first.
  while (pending_.size() < n) {
    char buf[65536];
    const long r = raw_read(buf, sizeof buf);
    if (r <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(r));
    std::lock_guard lk(*mu_);
    transcript_->append(buf, static_cast<std::size_t>(r));
  }
  // Fewer than n only when the stream ended first.
  const std::size_t take = std::min(n, pending_.size());
  std::string out = pending_.substr(0, take);
  pending_.erase(0, take);
  return out;
}

bool Peer::start_tls(const std::string& cert) {
  return start_tls_upto(cert, 0);
}

bool Peer::start_tls12(const std::string& cert) {
  return start_tls_upto(cert, TLS1_2_VERSION);
}

void Peer::close_notify() {
  if (ssl_) SSL_shutdown(ssl_);
}

void Peer::key_update() {
  if (ssl_) SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
}

void Peer::send_raw(std::string_view bytes) {
  if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void Peer::cork(bool on) {
  const int value = on ? 1 : 0;
  if (fd_ >= 0) (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool Peer::start_tls_upto(const std::string& cert, int max_version) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // 0 leaves the library's highest version in place.
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
  // For "server": <dir>/server.pem and <dir>/server.key.
  const std::string base = cert_dir() + "/" + cert;
  if (SSL_CTX_use_certificate_chain_file(ctx_, (base + ".pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_accept(ssl_) != 1) {
    // Clears the failed handshake's errors so they do not show up in later OpenSSL calls on this
    // thread.
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  return true;
}

bool Peer::wait_closed(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Polls in 20ms slices; data the client still sends is read and dropped, bypassing pending_
    // and the transcript.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      if (raw_read(buf, sizeof buf) <= 0) return true;
    }
  }
  return false;
}

asio::awaitable<imap::Conn> plain_conn(std::uint16_t port, imap::Timeouts limits) {
  auto sock = co_await net::connect("127.0.0.1", port);
  // A failed connect throws; the greeting is left for the test to read.
  if (!sock) throw std::runtime_error("fake server: cannot connect: " + sock.error().text());
  co_return imap::Conn(net::plain_stream(std::move(*sock)), limits);
}

void serve(Peer& p, const Reply& reply) {
  for (;;) {
    std::string cmd;
    std::string line = p.line();
    if (line.empty()) return;
    for (;;) {
      cmd += line;
      // A literal announcement at the end of the line: "{N}" or "{N+}".
      const auto close = line.rfind('}');
      const auto open = line.rfind('{');
      // A literal counts only when "}" is followed by exactly CRLF: for "c2 APPEND INBOX {5+}\r\n"
      // the count is "5+", so no "+ go" is sent, 5 bytes are read, and the next line continues the
      // command.
      if (close == std::string::npos || open == std::string::npos || open > close || close + 3 != line.size())
        break;
      std::string count = line.substr(open + 1, close - open - 1);
      const bool sync = count.empty() || count.back() != '+';
      if (!sync) count.pop_back();
      if (sync) p.send("+ go\r\n");
      cmd += p.read_exact(std::stoul(count));
      // The continuation line may itself end in a literal, hence the loop.
      line = p.line();
      if (line.empty()) return;
    }
    // The tag is everything before the first space; the body keeps its CRLF for reply.
    const std::string tag = cmd.substr(0, cmd.find(' '));
    const std::string body = cmd.substr(cmd.find(' ') + 1);
    if (body == "IDLE\r\n") {
      p.send("+ idling\r\n");
      // Any line other than DONE ends serve; after DONE the IDLE command gets its tagged reply.
      if (p.line() != "DONE\r\n") return;
    }
    p.send(reply ? reply(tag, body) : tag + " OK done\r\n");
  }
}

// ---- Server ----

Server::Server(Script script, std::string tls_cert, int connections) {
  // Making the certificates here lets a failure throw in the constructor rather than inside the
  // server thread.
  if (!tls_cert.empty()) (void)cert_dir();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back by getsockname.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("fake server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread uses this object's transcript_ and mu_; the destructor joins it before anything is
  // released.
  thread_ = std::thread([this, script = std::move(script), tls_cert, connections] {
    // OpenSSL writes a TLS peer's bytes without MSG_NOSIGNAL: a client that has given up and closed would end
    // the whole test program with SIGPIPE. Blocked on this thread only, such a write fails with EPIPE
    // instead, and the code under test keeps the signal's default.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (int i = 0; i < connections; ++i) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Each connection gets 20 seconds to arrive; on a timeout the thread ends and accepts no
      // more.
      if (::poll(&p, 1, 20000) <= 0) return;  // nobody came
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      const int nodelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      // The Peer lives for one iteration, so the connection closes when the script returns, before
      // the next accept.
      Peer peer(fd, &transcript_, &mu_);
      // A failed handshake skips the script but still uses up one of the connections.
      if (!tls_cert.empty() && !peer.start_tls(tls_cert)) continue;
      script(peer);
    }
  });
}

Server::~Server() {
  // Joining first keeps the thread from polling a closed listener.
  join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void Server::join() {
  if (thread_.joinable()) thread_.join();
}

std::string Server::transcript() {
  std::lock_guard lk(mu_);
  return transcript_;
}

}  // namespace fake
