// Fuzzes the strict JSON parser and the record readers. The first byte picks the record type, the rest is
// the JSON text. Checks: no crash or undefined behaviour; whatever reads writes back as valid JSON that
// reads again to the same record; the parser's values survive a write and a re-parse; every text written is
// valid UTF-8; reading from text and from a parsed value give the same record or the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/model.h"
#include "records/text.h"
#include "store/cache.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

template <class T>
void check(std::string_view text) {
  auto first = json::read<T>(text);
  // Reading straight from text and reading the parsed value agree, messages included.
  if (auto parsed = json::parse(text)) {
    auto from_value = json::read_value<T>(*parsed);
    require(from_value.ok() == first.ok());
    if (first.ok())
      require(*from_value == *first);
    else
      require(from_value.error() == first.error());
  }
  if (!first) {
    require(!first.error().empty());
    return;
  }
  const std::string written = json::write(*first);
  require(text::valid_utf8(written));
  auto second = json::read<T>(written);
  require(second.ok());
  require(*second == *first);
  require(json::write(*second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The value layer: a parsed value writes back to text that parses to the same value.
  if (auto v = json::parse(text)) {
    const std::string written = json::write(*v);
    require(text::valid_utf8(written));
    auto again = json::parse(written);
    require(again.ok());
    require(json::write(*again) == written);
  }
  // Writing any bytes as a string gives valid UTF-8 that reads back as the repaired bytes.
  {
    const std::string s = json::write(std::string(text));
    require(text::valid_utf8(s));
    auto back = json::read<std::string>(s);
    require(back.ok() && *back == text::repair_utf8(text));
  }

  switch (data[0] % 24) {
    case 0:
      check<model::MessageRef>(text);
      break;
    case 1:
      check<model::Address>(text);
      break;
    case 2:
      check<model::Folder>(text);
      break;
    case 3:
      check<model::MessageSummary>(text);
      break;
    case 4:
      check<model::MessagePage>(text);
      break;
    case 5:
      check<model::AttachmentInfo>(text);
      break;
    case 6:
      check<model::MessageDetail>(text);
      break;
    case 7:
      check<model::ServerSettings>(text);
      break;
    case 8:
      check<model::Account>(text);
      break;
    case 9:
      check<model::AccountInput>(text);
      break;
    case 10:
      check<model::AccountUpdate>(text);
      break;
    case 11:
      check<model::Settings>(text);
      break;
    case 12:
      check<model::SettingsPatch>(text);
      break;
    case 13:
      check<model::Draft>(text);
      break;
    case 14:
      check<model::OutgoingAttachment>(text);
      break;
    case 15:
      check<model::Contact>(text);
      break;
    case 16:
      check<std::map<std::string, model::Contact>>(text);
      break;
    case 17:
      check<cache::FolderCache>(text);
      break;
    case 18:
      check<model::BulkAction>(text);
      break;
    case 19:
      check<std::optional<model::ListOptions>>(text);
      break;
    case 20:
      check<model::MailEvent>(text);
      break;
    case 21:
      check<model::Undone>(text);
      break;
    case 22:
      check<std::vector<model::Account>>(text);
      break;
    case 23:
      check<std::vector<model::Folder>>(text);
      break;
  }
  return 0;
}
