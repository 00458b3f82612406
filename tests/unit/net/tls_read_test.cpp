// Reading a TLS stream: the records already received are read in one call under TLS 1.3, and what ends the
// stream after them (the peer's close, a damaged record) is told by the next call; TLS 1.2 reads a record
// at a time and loses nothing either.

#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <asio/ssl/error.hpp>

#include "fake_imap.h"
#include "net/stream.h"
#include "net/tls.h"

namespace {

enum class Ending { CloseNotify, DamagedRecord };

struct Read {
  std::string bytes;          // everything read before the end
  std::size_t first = 0;      // bytes the first call gave
  std::error_code end;        // what ended the stream
  std::size_t end_calls = 0;  // calls that gave bytes after the first
};

// A line per record: "line 0\r\n" .. "line 99\r\n".
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

// Reads until `got` holds `size` bytes or the stream ends.
asio::awaitable<void> read_to(net::Stream& stream, std::string& got, std::size_t size) {
  std::vector<char> buf(64 * 1024);
  std::size_t n = 0;
  while (got.size() < size) {
    if (co_await stream.read_some(asio::buffer(buf), n) || n == 0) break;
    got.append(buf.data(), n);
  }
}

asio::awaitable<std::error_code> write_text(net::Stream& stream, std::string text) {
  const asio::const_buffer out[] = {asio::buffer(text)};
  co_return co_await stream.write(out);
}

Read read_all(bool tls12, Ending ending) {
  std::promise<void> first_sent, first_read, rest_sent;
  fake::Server srv(
      [&](fake::Peer& p) {
        if (!(tls12 ? p.start_tls12() : p.start_tls())) return;
        p.cork(true);
        for (int i = 0; i < 50; ++i) p.send(lines(i, i + 1));  // one record each
        p.cork(false);
        first_sent.set_value();
        first_read.get_future().wait();
        p.cork(true);
        for (int i = 50; i < 100; ++i) p.send(lines(i, i + 1));
        if (ending == Ending::CloseNotify)
          p.close_notify();
        else
          p.send_raw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a'));
        p.cork(false);
        rest_sent.set_value();
        p.wait_closed(5000);
      },
      "");
  auto go = [&](std::uint16_t port) -> asio::awaitable<Read> {
    Read out;
    auto sock = co_await net::connect("127.0.0.1", port);
    EXPECT_TRUE(sock.ok());
    if (!sock) co_return out;
    auto stream = co_await net::tls_handshake(std::move(*sock), "localhost");
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return out;
    std::vector<char> buf(64 * 1024);
    first_sent.get_future().wait();  // every record of the first half is on its way
    std::size_t n = 0;
    auto ec = co_await (*stream)->read_some(asio::buffer(buf), n);
    EXPECT_FALSE(ec);
    out.first = n;
    out.bytes.append(buf.data(), n);
    // The rest of the first half, when it came a record at a time.
    co_await read_to(**stream, out.bytes, lines(0, 50).size());
    first_read.set_value();
    rest_sent.get_future().wait();
    for (;;) {
      ec = co_await (*stream)->read_some(asio::buffer(buf), n);
      if (ec || n == 0) break;
      out.bytes.append(buf.data(), n);
      ++out.end_calls;
    }
    out.end = ec;
    (*stream)->close();
    co_return out;
  };
  auto r = fake::run(go(srv.port()));
  srv.join();
  return r;
}

TEST(TlsRead, RecordsAlreadyReceivedComeInOneCallAndTheEndAfterThemComesNext) {
  fake::use_test_trust();
  struct Case {
    const char* name;
    bool tls12;
    Ending ending;
  } cases[] = {
      {"TLS 1.3, closed", false, Ending::CloseNotify},
      {"TLS 1.3, damaged", false, Ending::DamagedRecord},
      {"TLS 1.2, closed", true, Ending::CloseNotify},
      {"TLS 1.2, damaged", true, Ending::DamagedRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read_all(c.tls12, c.ending);
    EXPECT_EQ(r.bytes, lines(0, 100));  // nothing lost, nothing twice, in order
    if (!c.tls12) {
      EXPECT_EQ(r.first, lines(0, 50).size());
      EXPECT_EQ(r.end_calls, 1u);
    }
    if (c.ending == Ending::CloseNotify)
      EXPECT_EQ(r.end, asio::error::eof);
    else
      EXPECT_EQ(r.end.category(), asio::error::get_ssl_category()) << r.end.message();
  }
}

// A key update the server asks for arrives among records read in one call: the client's answer goes out with
// its next write, which the server reads under the new keys, and the stream goes on.
TEST(TlsRead, AKeyUpdateAmongTheRecordsIsAnsweredByTheNextWrite) {
  fake::use_test_trust();
  std::promise<void> sent;
  std::string heard, after;
  fake::Server srv(
      [&](fake::Peer& p) {
        if (!p.start_tls()) return;
        p.cork(true);
        p.send(lines(0, 1));
        p.key_update();
        for (int i = 1; i < 20; ++i) p.send(lines(i, i + 1));
        p.cork(false);
        sent.set_value();
        heard = p.line();
        p.send(lines(20, 21));
        after = p.line();
      },
      "");
  auto go = [&](std::uint16_t port) -> asio::awaitable<std::string> {
    std::string got;
    auto sock = co_await net::connect("127.0.0.1", port);
    auto stream = co_await net::tls_handshake(std::move(*sock), "localhost");
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return got;
    sent.get_future().wait();
    co_await read_to(**stream, got, lines(0, 20).size());
    EXPECT_FALSE(co_await write_text(**stream, "ping\r\n"));
    co_await read_to(**stream, got, lines(0, 21).size());
    EXPECT_FALSE(co_await write_text(**stream, "bye\r\n"));
    co_return got;
  };
  EXPECT_EQ(fake::run(go(srv.port())), lines(0, 21));
  srv.join();
  EXPECT_EQ(heard, "ping\r\n");
  EXPECT_EQ(after, "bye\r\n");
}

}  // namespace
