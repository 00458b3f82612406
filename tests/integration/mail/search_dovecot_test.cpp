// A search against a real server with many hits fetches no more than its page: the bytes it moves stay near
// those of one FETCH of the page's summaries, whatever the number of hits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/uids.h"
#include "mail/list.h"
#include "mail/search.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"

TEST(MailSearchDovecot, AThousandHitsFetchOnlyThePage) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  peers::TempMailbox box(imap, "hits");
  std::vector<std::uint32_t> uids;
  {
    auto admin = peers::ImapClient::login(imap);
    for (int i = 0; i < 1000; ++i)
      uids.push_back(admin.append(box.name(), peers::message("Rechnung " + std::to_string(i))));
    admin.logout();
  }
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, imap, imap.user, imap.pass);
  ASSERT_TRUE(mailtest::run(mail::session(id)));
  auto moved = [&] { return mail::slot(id)->conn ? mail::slot(id)->conn->transferred() : 0; };

  const auto before = moved();
  auto page = mailtest::run(mail::search(id, box.name(), "Rechnung"));
  ASSERT_TRUE(page) << page.error().text();
  const auto searched = moved() - before;
  EXPECT_EQ(page->total, 1000u);
  ASSERT_EQ(page->messages.size(), mail::kSearchFetch);
  EXPECT_EQ(page->messages.front().uid, uids.back());

  // The floor: one FETCH of the summaries of the page's messages on the same connection.
  const std::vector<std::uint32_t> newest(uids.end() - static_cast<std::ptrdiff_t>(mail::kSearchFetch),
                                          uids.end());
  const auto start = moved();
  auto fetched = mailtest::run([&]() -> asio::awaitable<error::Result<std::size_t>> {
    auto held = co_await mail::session(id);
    if (!held) co_return held.error();
    auto list = co_await mail::summaries(held->conn(), id, box.name(), imap::uid_set(newest), true);
    if (!list) co_return list.error();
    co_return list->size();
  }());
  ASSERT_TRUE(fetched) << fetched.error().text();
  const auto floor = moved() - start;
  EXPECT_LT(searched, 2 * floor) << "search " << searched << " bytes, one page " << floor;
  std::printf("[ figures  ] search of 1000 hits: %llu bytes; one FETCH of the page: %llu bytes\n",
              static_cast<unsigned long long>(searched), static_cast<unsigned long long>(floor));
  mailtest::run(mail::close(id));
}
