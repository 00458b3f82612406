#include "imap/fetched.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "records/text.h"

namespace imap {

namespace {

using parse::List;
using parse::Val;

// The raw text of an atom or the bytes of a string, without decoding (enough for ASCII keyword comparisons).
const std::string* raw_text(const Val& v) {
  if (const auto* a = v.atom()) return &a->text;
  if (const auto* s = v.str()) return &s->bytes;
  return nullptr;
}

bool is_word(const Val& v, std::string_view word) {
  const std::string* t = raw_text(v);
  return t && text::ascii_iequal(*t, word);
}

template <class R>
std::optional<Fetched> fetched_impl(R&& response) {
  using V = std::conditional_t<std::is_const_v<std::remove_reference_t<R>>, const Val, Val>;
  auto* num = response.template as<parse::Num>();
  if (!num || num->kind != "FETCH" || num->vals.empty()) return std::nullopt;
  auto* items = num->vals.front().list();
  if (!items || items->empty()) return std::nullopt;

  Fetched rec;
  std::string body;
  bool has_body = false;
  for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
    const Val& key = (*items)[i];
    V& value = (*items)[i + 1];
    auto text = key.text();
    if (!text) return std::nullopt;
    for (char& c : *text) c = text::ascii_upper(c);
    const std::string& k = *text;
    if (k == "UID") {
      const auto n = value.num();
      if (!n || *n > UINT32_MAX) return std::nullopt;
      rec.uid = static_cast<std::uint32_t>(*n);
    } else if (k == "FLAGS") {
      rec.flags.clear();
      if (const List* flags = value.list()) {
        for (const Val& f : *flags) {
          auto t = f.text();
          if (!t) continue;
          for (char& c : *t) c = text::ascii_lower(c);
          rec.flags.insert(std::move(*t));
        }
      }
    } else if (k == "RFC822.SIZE") {
      rec.size = value.num().value_or(0);
    } else if (k == "INTERNALDATE") {
      rec.internaldate = value.text();
    } else if (k == "BODYSTRUCTURE") {
      if constexpr (std::is_const_v<V>)
        rec.bodystructure = value;
      else
        rec.bodystructure = std::move(value);
    } else if (k.size() >= 5 && k.compare(0, 5, "BODY[") == 0) {
      // Kept aside until the end: a later BODY[...] item replaces an earlier one, NIL leaves none.
      has_body = true;
      body.clear();
      if constexpr (std::is_const_v<V>) {
        if (const auto* s = value.str())
          body = s->bytes;
        else if (const auto* a = value.atom())
          body = a->text;
        else
          has_body = false;
      } else {
        if (auto* s = value.str())
          body = std::move(s->bytes);
        else if (auto* a = value.atom())
          body = std::move(a->text);
        else
          has_body = false;
      }
    }
  }
  if (rec.uid == 0) return std::nullopt;
  if (has_body) rec.body = std::move(body);
  return rec;
}

bool has_name_param(const Val& params) {
  const List* l = params.list();
  if (!l) return false;
  for (std::size_t i = 0; i + 1 < l->size(); i += 2)
    if (is_word((*l)[i], "name")) return true;
  return false;
}

}  // namespace

std::optional<Fetched> fetched(const parse::Response& response) {
  return fetched_impl(response);
}
std::optional<Fetched> fetched(parse::Response&& response) {
  return fetched_impl(response);
}

std::optional<std::uint32_t> status_unseen(const Val& attributes) {
  return status_item(attributes, "UNSEEN");
}

std::optional<std::uint32_t> status_item(const Val& attributes, std::string_view wanted) {
  const List* l = attributes.list();
  if (!l) return std::nullopt;
  for (std::size_t i = 0; i + 1 < l->size(); i += 2) {
    const Val& key = (*l)[i];
    if (!key.atom() && !key.str()) continue;
    if (!text::ascii_iequal(*key.text(), wanted)) continue;
    const auto n = (*l)[i + 1].num();
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }
  return std::nullopt;
}

bool has_attachment(const Val& v) {
  const List* l = v.list();
  if (!l) return false;
  if (l->size() >= 2 && raw_text(l->front())) {
    const Val& first = l->front();
    const Val& second = (*l)[1];
    if (is_word(first, "attachment") && (second.list() || second.is_nil())) return true;
    if (is_word(first, "application") && l->size() >= 7 && has_name_param((*l)[2])) {
      bool inline_disposition = false;
      for (std::size_t i = 7; i < l->size(); ++i) {
        const List* d = (*l)[i].list();
        if (d && !d->empty() && is_word(d->front(), "inline")) inline_disposition = true;
      }
      if (!inline_disposition) return true;
    }
  }
  for (const Val& item : *l)
    if (has_attachment(item)) return true;
  return false;
}

}  // namespace imap
