// Messages described by their BODYSTRUCTURE and rebuilt from their parts' headers.
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "imap/fetched.h"
#include "mail/structure.h"
#include "records/text.h"

namespace mail::structure {

namespace {

constexpr int kMaxNesting = 64;

std::string upper_text(const imap::parse::Val& v) {
  return text::ascii_upper(v.text().value_or(""));
}

// Appends the node for `value`, then its descendants, in depth-first order, so a node's index is
// nodes.size() before its push. Sections follow the nesting: a message whose body is a multipart
// of "1" and a multipart of two parts gives nodes 0 (HEADER, "1"), 1 ("1.MIME", "1"), 2 ("2.MIME",
// "2"), 3 ("2.1.MIME", "2.1") and 4 ("2.2.MIME", "2.2"). On false, the nodes pushed so far stay in
// the vector.
bool walk_from(const imap::parse::Val& value, const std::string& section, std::vector<Node>& nodes,
               int depth) {
  const auto* list = value.list();
  // The depth starts at 0 for the message's body, so a part at depth 65 fails the whole walk. The
  // node count can reach kMaxNodes and no more.
  if (!list || list->empty() || depth > kMaxNesting || nodes.size() >= kMaxNodes) return false;
  // The node is reached through nodes[index] rather than a held reference, because the recursive
  // calls push_back and may reallocate the vector.
  const std::size_t index = nodes.size();
  const bool top = section.empty();
  nodes.push_back(Node{});
  nodes[index].header = top ? "HEADER" : section + ".MIME";
  nodes[index].section = top ? "1" : section;
  // A first element that is not a list marks a single part. A multipart starts with its children's
  // lists.
  if (!(*list)[0].list()) {
    // One part: ("TYPE" "SUBTYPE" (params) id description "ENCODING" size ...); a text part has its line
    // count next, then the extension data: MD5, then the disposition.
    Node& n = nodes[index];
    const std::string type = text::ascii_lower((*list)[0].text().value_or(""));
    const std::string sub = list->size() > 1 ? text::ascii_lower((*list)[1].text().value_or("")) : "";
    n.type = type + "/" + sub;
    // Indexes 3, 5 and 6 exist only past six elements. A shorter list leaves octets at 0 and sized
    // false.
    if (list->size() > 6) {
      n.has_id = !(*list)[3].text().value_or("").empty();
      n.encoding = upper_text((*list)[5]);
      const auto octets = (*list)[6].num();
      n.octets = octets.value_or(0);
      n.sized = octets.has_value();
    }
    // For a text part, index 9 comes after the size, the line count and MD5.
    if (type == "text" && list->size() > 9)
      if (const auto* disposition = (*list)[9].list(); disposition && !disposition->empty())
        n.attachment = text::ascii_iequal((*disposition)[0].text().value_or(""), "attachment");
    return true;
  }
  nodes[index].multipart = true;
  std::size_t i = 0;
  // The children are the leading list elements. The loop stops at the first non-list, which is the
  // subtype.
  for (; i < list->size() && (*list)[i].list(); ++i) {
    const std::string child = top ? std::to_string(i + 1) : section + "." + std::to_string(i + 1);
    // The child's index is recorded before the call, because that call pushes the child's node
    // first.
    nodes[index].children.push_back(nodes.size());
    if (!walk_from((*list)[i], child, nodes, depth + 1)) return false;
  }
  // The subtype, then the parameter list that holds the boundary.
  if (i + 1 < list->size())
    if (const auto* params = (*list)[i + 1].list())
      for (std::size_t j = 0; j + 1 < params->size(); j += 2) {
        const auto key = (*params)[j].text();
        if (key && text::ascii_iequal(*key, "boundary"))
          nodes[index].boundary = (*params)[j + 1].text().value_or("");
      }
  // A multipart without a boundary fails the walk, since rebuild_from needs it to write the
  // delimiters.
  return !nodes[index].boundary.empty();
}

bool rebuild_from(const std::vector<Node>& nodes, std::size_t i,
                  const std::map<std::string, std::string>& headers,
                  const std::map<std::size_t, std::string>& contents, std::string& out) {
  const auto h = headers.find(nodes[i].header);
  if (h == headers.end()) return false;
  out += h->second;
  // The blank line between header and contents is added only when the fetched header lacks one.
  // "Subject: x\r\n" gets "\r\n" after it, while "Subject: x\r\n\r\n" gets nothing.
  if (!std::string_view(out).ends_with("\n\n") && !std::string_view(out).ends_with("\r\n\r\n")) out += "\r\n";
  if (!nodes[i].multipart) {
    // Contents are keyed by node index. A part with no entry keeps empty contents but still counts
    // as rebuilt.
    if (const auto c = contents.find(i); c != contents.end()) out += c->second;
    return true;
  }
  for (std::size_t c : nodes[i].children) {
    // Each child gets "--boundary\r\n" before it and a line end after it, so the next delimiter
    // starts its own line.
    out += "--" + nodes[i].boundary + "\r\n";
    if (!rebuild_from(nodes, c, headers, contents, out)) return false;
    out += "\r\n";
  }
  out += "--" + nodes[i].boundary + "--\r\n";
  return true;
}

// The names are compared exactly, so the encoding must already be upper-case, as walk_from stores
// it.
bool uuencoded(const std::string& encoding) {
  return encoding == "X-UUENCODE" || encoding == "UUENCODE" || encoding == "X-UUE";
}

}  // namespace

// The vector is cleared first, so earlier contents never mix with this message's nodes.
bool walk(const imap::parse::Val& bodystructure, std::vector<Node>& nodes) {
  nodes.clear();
  return walk_from(bodystructure, "", nodes, 0);
}

bool rebuild(const std::vector<Node>& nodes, const std::map<std::string, std::string>& headers,
             const std::map<std::size_t, std::string>& contents, std::string& out) {
  return !nodes.empty() && rebuild_from(nodes, 0, headers, contents, out);
}

// Only the count and the multipart flag are compared, index by index. Types and sizes are not.
bool matches(const mime::Message& parsed, const std::vector<Node>& nodes) {
  const auto& parts = parsed.parts();
  if (parts.size() != nodes.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if ((parts[i].kind() == mime::Kind::Multipart) != nodes[i].multipart) return false;
  return true;
}

bool hollow(const std::vector<Node>& nodes, const std::map<std::string, std::string>& headers) {
  // Node 0 is the message itself and is skipped. A node with octets 0 also covers a structure that
  // gave no size.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (nodes[i].multipart || nodes[i].octets != 0) continue;
    const auto h = headers.find(nodes[i].header);
    if (h == headers.end() || h->second.find_first_not_of("\r\n") == std::string::npos) return true;
  }
  return false;
}

// Each FETCH record's pairs are read into `found` and kept only when its UID item equals `uid`. A
// non-text key ends that record's reading.
std::map<std::string, std::string> bodies(std::vector<imap::parse::Response>& responses, std::uint32_t uid) {
  std::map<std::string, std::string> out;
  for (auto& resp : responses) {
    auto* num = std::get_if<imap::parse::Num>(&resp.v);
    if (!num || num->kind != "FETCH" || num->vals.empty() || !num->vals[0].list()) continue;
    auto& list = *num->vals[0].list();
    std::map<std::string, std::string> found;
    std::optional<std::uint64_t> got;
    for (std::size_t j = 0; j + 1 < list.size(); j += 2) {
      const auto key = list[j].text();
      if (!key) break;
      const std::string upper = text::ascii_upper(*key);
      if (upper == "UID") {
        got = list[j + 1].num();
      } else if (const auto item = imap::body_item(*key)) {
        // "BODY[2]" or "BODY[2]<0>"
        if (auto* str = list[j + 1].str()) found[item->key()] = std::move(str->bytes);
      }
    }
    // std::map::merge leaves a key that is already present untouched, so the first record's bytes
    // for a section win.
    if (got && *got == uid) out.merge(found);
  }
  return out;
}

// With 76-character lines and CRLF, 162 octets whose tail ends "\r\nQUI=\r\n" give trailing 2, pad
// 1 and final_chars 4. That leaves 156 bytes of lines, which is 2 lines of 78, so data is
// 2*76+4-1=155 and the size is 38*3+2=116.
std::optional<std::uint64_t> base64_size(std::uint64_t octets, std::string_view head, std::string_view tail) {
  auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  auto blank = [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
  std::size_t end = tail.size();
  while (end > 0 && blank(tail[end - 1])) --end;
  const std::uint64_t trailing = tail.size() - end;
  const std::string_view rest = tail.substr(0, end);
  std::size_t pad = 0;
  while (pad < 2 && pad < rest.size() && rest[rest.size() - 1 - pad] == '=') ++pad;
  // This guards the subtraction below against underflow.
  if (octets < trailing + pad) return std::nullopt;
  std::uint64_t data = 0;  // base64 characters without padding
  const std::size_t first = head.find('\n');
  const std::size_t last = rest.rfind('\n');
  if (first == std::string_view::npos && last == std::string_view::npos) {
    // With no line break, all the remaining bytes are characters: "QUJDRA==" gives data 6, hence 4
    // bytes.
    data = octets - trailing - pad;
  } else {
    // A break in only one of head and tail cannot be measured, so the result is none.
    if (first == std::string_view::npos || last == std::string_view::npos) return std::nullopt;
    std::size_t width = first;
    // Width excludes a CR before the LF, while `line` below includes the whole line end.
    if (width > 0 && head[width - 1] == '\r') --width;
    if (width == 0) return std::nullopt;
    for (std::size_t i = 0; i < width; ++i)
      if (!alphabet(head[i])) return std::nullopt;
    const std::uint64_t line = first + 1;  // with its line end
    const std::uint64_t final_chars = rest.size() - last - 1;
    for (std::size_t i = last + 1; i < rest.size(); ++i)
      if (!alphabet(rest[i]) && rest[i] != '=') return std::nullopt;
    if (octets < trailing + final_chars) return std::nullopt;
    const std::uint64_t lines = octets - trailing - final_chars;
    // The bytes before the final line must be a whole number of equal lines.
    if (lines % line != 0 || final_chars < pad) return std::nullopt;
    data = lines / line * width + final_chars - pad;
  }
  // Every 4 characters give 3 bytes. A remainder of 2 or 3 characters gives 1 or 2 more bytes, and
  // a remainder of 1 gives none.
  return data / 4 * 3 + (data % 4 == 2 ? 1 : data % 4 == 3 ? 2 : 0);
}

bool unencoded(const std::string& encoding) {
  return encoding != "BASE64" && encoding != "QUOTED-PRINTABLE" && !uuencoded(encoding);
}

Known& KNOWN = *new Known();  // never destroyed: tasks may still use it while the process ends

namespace {

// The NUL separators keep account "a" with folder "bc" apart from "ab" with "c". The 24 reserved
// bytes cover two 10-digit numbers and the colon.
std::string known_key(std::string_view account, std::string_view folder, std::uint32_t uidvalidity,
                      std::uint32_t uid) {
  std::string key;
  key.reserve(account.size() + folder.size() + 24);
  key.append(account).append(1, '\0').append(folder).append(1, '\0');
  key += std::to_string(uidvalidity) + ":" + std::to_string(uid);
  return key;
}

}  // namespace

void remember(std::string_view account, std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid,
              const imap::parse::Val& bodystructure) {
  std::vector<Node> nodes;
  // The walk runs before the lock is taken, so an unreadable structure costs no lock.
  if (!walk(bodystructure, nodes)) return;
  std::string key = known_key(account, folder, uidvalidity, uid);
  std::lock_guard lock(KNOWN.mutex);
  auto [it, added] = KNOWN.by_key.insert_or_assign(key, std::move(nodes));
  // A replaced key keeps its first place in `order`, so it is dropped by the age of its first
  // insertion.
  if (!added) return;
  KNOWN.order.push_back(std::move(key));
  while (KNOWN.order.size() > kKnownMax) {
    KNOWN.by_key.erase(KNOWN.order.front());
    KNOWN.order.pop_front();
  }
}

std::optional<std::vector<Node>> recall(std::string_view account, std::string_view folder,
                                        std::uint32_t uidvalidity, std::uint32_t uid) {
  const std::string key = known_key(account, folder, uidvalidity, uid);
  std::lock_guard lock(KNOWN.mutex);
  const auto it = KNOWN.by_key.find(key);
  if (it == KNOWN.by_key.end()) return std::nullopt;
  // The nodes are returned as a copy made under the lock, so a later eviction by remember cannot
  // touch the caller's nodes.
  return it->second;
}

}  // namespace mail::structure
