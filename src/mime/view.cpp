// The reader's view of a parsed message: the HTML and text bodies, inline images as "data:" URLs within their
// budgets, the attachment list with previews, and the headers.
#include <glib.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "mime/mime.h"

namespace mime {

namespace {

// Characters that can continue a content id after a "cid:" reference.
bool id_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&*+-./=?^_`{|}~@").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The "cid:" references of an HTML text, indexed once: for every "cid:" the id that follows it (the longest
// run of id characters) and the positions where that whole reference stands. A message with many images costs
// one scan of the HTML, not one per image.
class CidIndex {
 public:
  explicit CidIndex(std::string_view html) : html_(html) {
    for (std::size_t p = html.find("cid:"); p != std::string_view::npos; p = html.find("cid:", p + 1)) {
      std::size_t e = p + 4;
      while (e < html.size() && id_char(html[e])) ++e;
      refs_[html.substr(p + 4, e - p - 4)].push_back(p);
    }
  }
  // Positions of the whole reference "cid:" + id.
  std::vector<std::size_t> find(std::string_view id) const {
    // The run indexed after "cid:" ends at the id's first character that is not an id character; only those
    // places can hold the whole reference.
    const std::size_t run =
        static_cast<std::size_t>(std::find_if_not(id.begin(), id.end(), id_char) - id.begin());
    const auto it = refs_.find(id.substr(0, run));
    if (it == refs_.end()) return {};
    if (run == id.size()) return it->second;
    std::vector<std::size_t> out;
    const std::size_t len = 4 + id.size();
    for (std::size_t p : it->second) {
      if (html_.compare(p + 4, id.size(), id) != 0) continue;
      if (p + len < html_.size() && id_char(html_[p + len])) continue;
      out.push_back(p);
    }
    return out;
  }

 private:
  std::string_view html_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> refs_;
};

void append_base64(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);  // exactly what the encoder writes without line breaks
  gint state = 0, save = 0;
  auto* dst = reinterpret_cast<gchar*>(out.data() + start);
  gsize n = g_base64_encode_step(reinterpret_cast<const guchar*>(data.data()), data.size(), FALSE, dst,
                                 &state, &save);
  n += g_base64_encode_close(FALSE, dst + n, &state, &save);
  out.resize(start + n);
}

std::string data_url(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(5 + type.size() + 8 + (data.size() + 2) / 3 * 4 + 4);
  out += "data:";
  out += type;
  out += ";base64,";
  append_base64(out, data);
  return out;
}

std::vector<model::Address> address_list(const Message& m, const char* header) {
  std::vector<model::Address> out;
  for (const auto& raw : m.addresses(header))
    if (auto a = address(raw)) out.push_back(std::move(*a));
  return out;
}

// Every CRLF as LF, in place.
void replace_crlf(std::string& s) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < s.size(); ++r) {
    if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n') continue;
    s[w++] = s[r];
  }
  s.resize(w);
}

constexpr std::uint64_t kPreviewMax = 2'999'999;

model::MessageDetail make_detail(const model::MessageRef& ref, const Message& message,
                                 const std::set<std::string>& flags, Absent* absent,
                                 std::optional<std::int64_t> arrival) {
  const auto& parts = message.parts();
  const auto& lists = message.lists();
  auto part_at = [&](std::size_t i) -> const Part* { return i < parts.size() ? &parts[i] : nullptr; };
  // Whether part i's contents are here to read; an absent part is noted as wanted instead.
  auto here = [&](std::size_t i) {
    if (!absent || !absent->sizes.count(i)) return true;
    absent->wanted.insert(i);
    return false;
  };
  auto size_of = [&](std::size_t i, const Part& p) -> std::uint64_t {
    if (absent)
      if (auto it = absent->sizes.find(i); it != absent->sizes.end()) return it->second;
    return p.size();
  };
  model::MessageDetail d;

  // The HTML view.
  const bool any_html = std::any_of(lists.html_body.begin(), lists.html_body.end(), [&](std::size_t i) {
    const Part* p = part_at(i);
    return p && p->kind() == Kind::Html;
  });
  std::string html;
  if (any_html) {
    bool first = true;
    for (std::size_t i : lists.html_body) {
      const Part* p = part_at(i);
      if (!p || (p->kind() != Kind::Html && p->kind() != Kind::Text)) continue;
      if (!first) html += "<hr>";
      first = false;
      if (!here(i)) continue;
      if (p->kind() == Kind::Html)
        html += p->text();
      else
        html += text_to_html(p->text());
    }
  }

  // The text view.
  {
    std::string text;
    bool any = false;
    for (std::size_t i : lists.text_body) {
      const Part* p = part_at(i);
      if (!p || (p->kind() != Kind::Html && p->kind() != Kind::Text)) continue;
      if (any) text += "\n\n";
      if (here(i)) text += body_text(*p);
      any = true;
    }
    if (any) {
      replace_crlf(text);
      d.text = std::move(text);
    }
  }

  // Inline images: "cid:" references replaced by "data:" URLs, within the growth budget. First the plan
  // (which image goes where, without decoding anything), then one pass that writes the new HTML, so that the
  // old and the new HTML and one image are in memory at a time.
  std::set<std::size_t> inlined;
  if (any_html) {
    struct Use {
      std::size_t at;      // position of the reference in the HTML
      std::size_t length;  // length of the reference
      std::size_t image;   // index into `images`
    };
    struct Image {
      const Part* part;
      std::string type;
      bool here;  // its contents are there to read
    };
    std::vector<Use> uses;
    std::vector<Image> images;
    std::set<std::size_t> taken;   // positions already given to an earlier image (repeated Content-IDs)
    std::set<std::string> served;  // ids whose every reference went to an earlier image
    std::size_t budget = INLINE_BUDGET;
    std::size_t growth_total = 0;
    const CidIndex index(html);
    for (std::size_t n = 0; n < lists.attachments.size() && images.size() < INLINE_IMAGES; ++n) {
      const Part* p = part_at(lists.attachments[n]);
      if (!p) continue;
      const auto cid = p->content_id();
      if (!cid) continue;
      const std::string id = unbracket(*cid);
      if (id.empty() || served.count(id)) continue;
      std::string type = content_type(*p);
      if (!type.starts_with("image/")) continue;
      const std::string needle = "cid:" + id;
      std::vector<std::size_t> at;
      for (std::size_t pos : index.find(id))
        if (!taken.count(pos)) at.push_back(pos);
      if (at.empty()) continue;
      const std::uint64_t size = size_of(lists.attachments[n], *p);
      if (size > INLINE_MAX) continue;
      const std::size_t url_len = 5 + type.size() + 8 + (size + 2) / 3 * 4;
      const std::size_t growth = at.size() * (url_len > needle.size() ? url_len - needle.size() : 0);
      if (growth > budget) continue;
      budget -= growth;
      growth_total += growth;
      for (std::size_t pos : at) {
        taken.insert(pos);
        uses.push_back(Use{pos, needle.size(), images.size()});
      }
      images.push_back(Image{p, std::move(type), here(lists.attachments[n])});
      inlined.insert(n);
      served.insert(id);
    }
    if (!uses.empty()) {
      std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.at < b.at; });
      std::string next;
      next.reserve(html.size() + growth_total);
      std::size_t from = 0;
      std::size_t current = images.size();  // the image whose bytes `bytes` holds
      std::string bytes;
      for (const Use& u : uses) {
        next.append(html, from, u.at - from);
        if (current != u.image) {
          bytes = images[u.image].here ? images[u.image].part->bytes() : std::string();
          current = u.image;
        }
        next += "data:";
        next += images[u.image].type;
        next += ";base64,";
        append_base64(next, bytes);
        from = u.at + u.length;
      }
      next.append(html, from, std::string::npos);
      html = std::move(next);
    }
  }

  // The attachment list.
  std::size_t previews = 0;
  for (std::size_t n = 0; n < lists.attachments.size(); ++n) {
    if (inlined.count(n)) continue;
    const Part* p = part_at(lists.attachments[n]);
    if (!p) continue;
    model::AttachmentInfo info;
    info.index = n;
    info.filename = filename(*p, n);
    info.content_type = content_type(*p);
    info.size = size_of(lists.attachments[n], *p);
    static constexpr std::string_view kPreviewTypes[] = {"image/png", "image/jpg", "image/gif", "image/jpeg",
                                                         "image/webp"};
    if (previews < PREVIEWS && info.size <= kPreviewMax &&
        std::find(std::begin(kPreviewTypes), std::end(kPreviewTypes), info.content_type) !=
            std::end(kPreviewTypes)) {
      if (here(lists.attachments[n])) info.preview = data_url(info.content_type, p->bytes());
      ++previews;
    }
    d.attachments.push_back(std::move(info));
  }

  d.account_id = ref.account_id;
  d.folder = ref.folder;
  d.uid = ref.uid;
  d.subject = clean(message.subject().value_or(std::string()));
  {
    auto from = address_list(message, "From");
    if (!from.empty()) d.from = std::move(from.front());
  }
  d.to = address_list(message, "To");
  d.cc = address_list(message, "Cc");
  d.bcc = address_list(message, "Bcc");
  d.reply_to = address_list(message, "Reply-To");
  if (const auto id = message.message_id()) d.message_id = bracket(*id);
  {
    auto irt = ids(message.id_list("In-Reply-To"));
    if (!irt.empty()) d.in_reply_to = std::move(irt.front());
  }
  d.references = ids(message.id_list("References"));
  if (const auto secs = message.date())
    d.date = date_text_seconds(*secs);
  else if (arrival)
    d.date = date_text_seconds(*arrival);  // the message list's date too
  else
    d.date = date_text(std::chrono::system_clock::now());
  if (any_html) {
    d.has_remote_content = REMOTE.search(html);
    d.html = std::move(html);
  }
  d.flagged = flags.count("\\flagged") > 0;
  d.draft = flags.count("\\draft") > 0;
  return d;
}

}  // namespace

model::MessageDetail detail(const model::MessageRef& ref, const Message& message,
                            const std::set<std::string>& flags, std::optional<std::int64_t> arrival) {
  return make_detail(ref, message, flags, nullptr, arrival);
}

model::MessageDetail detail(const model::MessageRef& ref, const Message& message,
                            const std::set<std::string>& flags, Absent& absent,
                            std::optional<std::int64_t> arrival) {
  absent.wanted.clear();
  return make_detail(ref, message, flags, &absent, arrival);
}

}  // namespace mime
