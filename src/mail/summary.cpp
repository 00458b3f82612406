// One message-list line from one FETCH record.
#include "mail/summary.h"

#include "mime/mime.h"

namespace mail {

model::MessageSummary summary(std::string_view account_id, std::string_view folder,
                              const imap::Fetched& item) {
  model::MessageSummary s;
  s.account_id = std::string(account_id);
  s.folder = std::string(folder);
  s.uid = item.uid;

  std::optional<std::int64_t> when;
  if (item.body) {
    if (auto parsed = mime::parse(*item.body)) {
      const mime::Message& m = parsed.value();
      when = m.date();
      if (const auto id = m.message_id()) s.message_id = mime::bracket(*id);
      auto irt = mime::ids(m.id_list("In-Reply-To"));
      if (!irt.empty()) s.in_reply_to = std::move(irt.front());
      s.references = mime::ids(m.id_list("References"));
      s.subject = mime::clean(m.subject().value_or(std::string()));
      auto list = [&](const char* header) {
        std::vector<model::Address> out;
        for (const auto& raw : m.addresses(header))
          if (auto a = mime::address(raw)) out.push_back(std::move(*a));
        return out;
      };
      auto from = list("From");
      if (!from.empty()) s.from = std::move(from.front());
      s.to = list("To");
      s.cc = list("Cc");
    }
  }
  if (!when && item.internaldate) when = mime::internaldate(*item.internaldate);
  s.date = when ? mime::date_text_seconds(*when) : mime::date_text(std::chrono::system_clock::now());

  s.seen = item.flags.count("\\seen") > 0;
  s.flagged = item.flags.count("\\flagged") > 0;
  s.answered = item.flags.count("\\answered") > 0;
  s.draft = item.flags.count("\\draft") > 0;
  s.has_attachments = item.bodystructure ? imap::has_attachment(*item.bodystructure) : false;
  s.size = item.size;
  return s;
}

}  // namespace mail
