// The one sorting of a message's parts into HTML body, text body and attachments.
#include <string_view>

#include "mime/gmime_part.h"

namespace mime {

namespace {

// The prefix match is case-sensitive, so the shapes' types must already be lower case.
bool inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

// Holds references only: `shapes` must outlive the sorter, and sort writes attachments straight
// into `out`.
struct Sorter {
  const std::vector<PartShape>& shapes;
  PartLists& out;

  // The parts `children` of a multipart of subtype `multi`; `in_alternative` when an ancestor is
  // multipart/alternative. html and text are null where the alternative rules cut that list off.
  void sort(const std::vector<std::size_t>& children, std::string_view multi, bool in_alternative,
            std::vector<std::size_t>* html, std::vector<std::size_t>* text, int depth) {
    // Snapshots the list sizes before this level so the closing step can see what this multipart
    // added.
    const std::size_t text_len = text ? text->size() : 0;
    const std::size_t html_len = html ? html->size() : 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::size_t p = children[i];
      if (p >= shapes.size()) continue;
      const PartShape& s = shapes[p];
      const bool media = inline_media(s.type);
      // The first child is always eligible; a later child is eligible only outside
      // multipart/related, and only if it is media or unnamed, so a named text/plain second child
      // of a mixed part becomes an attachment.
      const bool is_inline = !s.attachment && (s.type == "text/plain" || s.type == "text/html" || media) &&
                             (i == 0 || (multi != "related" && (media || !s.named)));
      if (s.kind == Kind::Multipart) {
        // A multipart at the depth limit is skipped together with all its descendants, which then
        // land in no list.
        if (depth >= kMaxDepth) continue;
        const std::size_t slash = s.type.find('/');
        const std::string_view sub =
            slash == std::string::npos ? std::string_view() : std::string_view(s.type).substr(slash + 1);
        // "multipart/alternative" gives the subtype "alternative"; a type without a slash gives an
        // empty subtype.
        sort(s.children, sub, in_alternative || sub == "alternative", html, text, depth + 1);
      } else if (is_inline) {
        if (multi == "alternative") {
          // A body whose list an outer alternative cut off is kept as an attachment rather than lost.
          if (s.type == "text/plain" && text)
            text->push_back(p);
          else if (s.type == "text/html" && html)
            html->push_back(p);
          else
            out.attachments.push_back(p);
          continue;
        }
        if (in_alternative) {
          // Clearing the local pointer cuts that list off for the later siblings of this call and
          // everything below them, not for the caller.
          if (s.type == "text/plain") html = nullptr;
          if (s.type == "text/html") text = nullptr;
        }
        if (text) text->push_back(p);
        if (html) html->push_back(p);
        // Inline media goes into the body lists and also into the attachments.
        if (media) out.attachments.push_back(p);
      } else {
        out.attachments.push_back(p);
      }
    }
    // If an alternative added only to one list, the other receives the same parts: an alternative
    // holding just a text/html child adds it to the text list as well.
    if (multi == "alternative" && text && html) {
      if (text_len == text->size() && html_len != html->size())
        for (std::size_t i = html_len; i < html->size(); ++i) text->push_back((*html)[i]);
      if (html_len == html->size() && text_len != text->size())
        for (std::size_t i = text_len; i < text->size(); ++i) html->push_back((*text)[i]);
    }
  }
};

}  // namespace

PartLists part_lists(const std::vector<PartShape>& shapes) {
  PartLists out;
  if (shapes.empty()) return out;
  Sorter sorter{shapes, out};
  // The root, shape 0, is sorted as the first child of a notional mixed part, so it is always
  // eligible for the body lists.
  sorter.sort({0}, "mixed", false, &out.html_body, &out.text_body, 0);
  return out;
}

bool lists_attachments(const std::vector<PartShape>& shapes) {
  const PartLists lists = part_lists(shapes);
  bool html = false;
  for (std::size_t i : lists.html_body)
    if (i < shapes.size() && shapes[i].kind == Kind::Html) html = true;
  for (std::size_t i : lists.attachments) {
    if (i >= shapes.size()) continue;
    const PartShape& s = shapes[i];
    // With an HTML body, images that carry a Content-ID and are at most INLINE_MAX bytes are not
    // counted as attachments.
    if (html && s.type.starts_with("image/") && s.has_id && s.size <= INLINE_MAX) continue;
    return true;
  }
  return false;
}

}  // namespace mime
