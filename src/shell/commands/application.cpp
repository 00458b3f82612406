#include <memory>

#include "mail/ops.h"
#include "net/runtime.h"
#include "shell/commands/commands.h"
#include "store/contacts.h"

namespace commands {

asio::awaitable<std::vector<model::Contact>> contacts_suggest(std::string query) {
  co_return contacts::suggest(query);
}
asio::awaitable<void> set_unread(Desktop& desktop, std::int64_t count) {
  desktop.set_unread(count);
  co_return;
}
asio::awaitable<void> open_external(Desktop& desktop, std::string url) {
  desktop.open_external(url);
  co_return;
}
asio::awaitable<std::vector<std::string>> take_mailto(Desktop& desktop) {
  co_return desktop.take_mailto();
}
asio::awaitable<void> flush_ops() {
  co_await ops::flush();
}
// The answer is given on the main thread; the task waits for it on the blocking pool. (Not a coroutine
// itself: g++ 12 destroys a lambda's captures twice when the lambda is a temporary inside a co_await
// expression.)
asio::awaitable<bool> confirm(Desktop& desktop, std::string text, std::string ok, std::string cancel) {
  return net::blocking([answer = std::make_shared<std::future<bool>>(desktop.confirm(
                            std::move(text), std::move(ok), std::move(cancel)))] { return answer->get(); });
}

asio::awaitable<void> announce(Desktop& desktop, std::string text, bool alert) {
  desktop.announce(std::move(text), alert);
  co_return;
}

}  // namespace commands
