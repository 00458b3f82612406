// One message-list line from one FETCH record.
#include "mail/summary.h"

#include "mime/mime.h"
#include "records/text.h"

namespace mail {

namespace {

// Message parts nested deeper than the parser reads, or more of them than it lists, leave the structure to
// the server's own reading.
constexpr int kMaxNesting = 64;

bool named_in(const imap::parse::Val& params, std::string_view key) {
  const auto* list = params.list();
  if (!list) return false;
  for (std::size_t j = 0; j + 1 < list->size(); j += 2) {
    const std::string k = text::ascii_lower((*list)[j].text().value_or(""));
    if ((k == key || k.starts_with(std::string(key) + "*")) &&
        !mime::clean((*list)[j + 1].text().value_or("")).empty())
      return true;
  }
  return false;
}

// The parts of a BODYSTRUCTURE as the reader's part lists see them, in the parser's depth-first order (an
// attached message is one part); false when it cannot be read so.
bool shapes_of(const imap::parse::Val& value, std::vector<mime::PartShape>& shapes, int depth) {
  const auto* list = value.list();
  if (!list || list->empty() || depth > kMaxNesting || shapes.size() >= mime::kMaxParts) return false;
  const std::size_t index = shapes.size();
  shapes.emplace_back();
  if ((*list)[0].list()) {
    std::size_t i = 0;
    for (; i < list->size() && (*list)[i].list(); ++i) {
      const std::size_t child = shapes.size();
      if (!shapes_of((*list)[i], shapes, depth + 1)) return false;
      shapes[index].children.push_back(child);
    }
    shapes[index].kind = mime::Kind::Multipart;
    shapes[index].type =
        "multipart/" + text::ascii_lower(i < list->size() ? (*list)[i].text().value_or("") : "");
    return true;
  }
  // ("TYPE" "SUBTYPE" (params) id description "ENCODING" size ...): a text part has its line count next, an
  // attached message its envelope, structure and line count; then MD5 and the disposition.
  mime::PartShape& s = shapes[index];
  std::string type = text::ascii_lower((*list)[0].text().value_or(""));
  std::string sub = list->size() > 1 ? text::ascii_lower((*list)[1].text().value_or("")) : "";
  // Where its extension data stands depends on the type as the server read it.
  const bool message = type == "message" && (sub == "rfc822" || sub == "global" || sub == "news");
  const std::size_t at = (type == "text" ? 9 : message ? 11 : 8);
  // A Content-Type that names no type or no subtype is invalid, and plain text (RFC 2045 5.2), as the reader
  // reads it; the server describes it with empty texts.
  if (type.empty() || sub.empty()) type = "text", sub = "plain";
  s.type = type + "/" + sub;
  s.kind = message          ? mime::Kind::Message
           : type != "text" ? mime::Kind::Binary
           : sub == "html"  ? mime::Kind::Html
                            : mime::Kind::Text;
  if (list->size() > 6) {
    s.has_id = !(*list)[3].text().value_or("").empty();
    const std::uint64_t octets = (*list)[6].num().value_or(0);
    s.size = text::ascii_iequal((*list)[5].text().value_or(""), "base64") ? octets / 4 * 3 : octets;
  }
  bool file = false;
  if (at < list->size())
    if (const auto* disposition = (*list)[at].list(); disposition && !disposition->empty()) {
      s.attachment = text::ascii_iequal((*disposition)[0].text().value_or(""), "attachment");
      file = disposition->size() > 1 && named_in((*disposition)[1], "filename");
    }
  s.named = file || (list->size() > 2 && named_in((*list)[2], "name"));
  return true;
}

// Whether the reader lists an attachment of the message: the reader's own rule over the parts as the server
// describes them (see mime::lists_attachments); the server's structure alone where it cannot be read so.
bool attachment_mark(const imap::parse::Val& bodystructure) {
  std::vector<mime::PartShape> shapes;
  if (!shapes_of(bodystructure, shapes, 0)) return imap::has_attachment(bodystructure);
  return mime::lists_attachments(shapes);
}

}  // namespace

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
  s.has_attachments = item.bodystructure ? attachment_mark(*item.bodystructure) : false;
  s.size = item.size;
  return s;
}

}  // namespace mail
