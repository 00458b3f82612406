// IDLE on a connection: waiting for the server to report a change of the selected mailbox.
#include "imap/conn.h"
#include "imap/conn_detail.h"

namespace imap {

using error::Code;
using error::MailError;
using namespace detail;

// Returns true when the server sent a numbered untagged response before its "+", during the wait,
// or before the tagged end of IDLE. Returns false when the wait ran out without one.
asio::awaitable<error::Result<bool>> Conn::idle(Duration wait) {
  busy_ = true;
  ++tag_;
  const std::string tag = "c" + std::to_string(tag_);
  auto w = co_await write(tag + " IDLE\r\n");
  if (!w) co_return std::move(w).error();

  bool changed = false;
  for (;;) {
    // A numbered response read before the "+" already counts as a change, and the wait below is
    // then skipped.
    auto r = co_await read_within(limits_.io);
    if (!r) co_return std::move(r).error();
    if (r->as<parse::Continue>()) break;
    if (answer_sent(*r, nullptr)) continue;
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
    // Each fill waits only for the time left before the deadline, so responses that are not
    // changes never stretch the whole wait beyond `wait`.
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
    if (answer_sent(*r, nullptr)) continue;
    changed = r->as<parse::Num>() != nullptr;
  }

  // DONE is sent after a change and after a timeout alike. Numbered responses that come before the
  // tagged reply still count as changes.
  w = co_await write("DONE\r\n");
  if (!w) co_return std::move(w).error();
  for (;;) {
    auto r = co_await read_within(limits_.idle_done);
    if (!r) co_return std::move(r).error();
    if (answer_sent(*r, nullptr)) continue;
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
