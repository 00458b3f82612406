// libFuzzer target over the MIME reading code: parsing, the part lists, the reader's view, the attachment
// list and every attachment, a summary with the input as its header bytes, and HTML to text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/summary.h"
#include "mime/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto m = mime::parse(input)) {
    const auto d = mime::detail(model::MessageRef{"a", "INBOX", 1}, *m, {"\\flagged"});
    const auto all = mime::all_attachments(*m);
    if (all.size() != m->lists().attachments.size()) __builtin_trap();
    for (std::size_t n = 0; n < all.size(); ++n) {
      auto a = mime::attachment(*m, n);
      if (!a || a->filename.empty() || a->data.size() != all[n].size) __builtin_trap();
    }
    for (const auto& info : d.attachments)
      if (info.index >= all.size()) __builtin_trap();
  }
  imap::Fetched item;
  item.uid = 1;
  item.body = input;
  item.internaldate = input.substr(0, 40);
  (void)mail::summary("a", "INBOX", item);
  (void)mime::html_to_text(input);
  (void)mime::REMOTE.search(input);
  return 0;
}
