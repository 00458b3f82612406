// The sorting of a message's parts into HTML body, text body and attachments, on part shapes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mime/mime.h"

namespace {

using mime::Kind;
using mime::PartShape;

// Holds part shapes in the order they are added, so a part's index in shapes is its position in
// that order; a parent refers to its children only by these indices.
struct Tree {
  std::vector<PartShape> shapes;
  std::size_t add(std::string type, std::optional<std::size_t> parent = std::nullopt, bool attachment = false,
                  bool named = false) {
    PartShape s;
    s.type = type;
    s.attachment = attachment;
    s.named = named;
    // The kind comes from the type alone: any multipart/ type, exactly text/html, any other text/
    // type (text/calendar too), or message/rfc822; any other type keeps PartShape's default kind.
    if (type.starts_with("multipart/"))
      s.kind = Kind::Multipart;
    else if (type == "text/html")
      s.kind = Kind::Html;
    else if (type.starts_with("text/"))
      s.kind = Kind::Text;
    else if (type == "message/rfc822")
      s.kind = Kind::Message;
    shapes.push_back(s);
    // The parent must already have been added. Its child gets the new index, shapes.size() - 1,
    // taken after the push.
    if (parent) shapes[*parent].children.push_back(shapes.size() - 1);
    return shapes.size() - 1;
  }
};

using L = std::vector<std::size_t>;

TEST(MimePartLists, BodyStructures) {
  struct Case {
    const char* name;
    Tree tree;
    L html, text, attachments;
  };
  std::vector<Case> cases;
  {
    Tree t;
    t.add("text/plain");
    // A lone text part is expected in both the HTML and the text list.
    cases.push_back({"single text", t, {0}, {0}, {}});
  }
  {
    Tree t;
    auto a = t.add("multipart/alternative");
    t.add("text/plain", a);
    t.add("text/html", a);
    // Indices: 0 alternative, 1 plain, 2 HTML. Each list takes its own variant and nothing is an
    // attachment.
    cases.push_back({"alternative", t, {2}, {1}, {}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    auto a = t.add("multipart/alternative", m);
    t.add("text/plain", a);
    auto r = t.add("multipart/related", a);
    t.add("text/html", r);
    t.add("image/png", r);
    t.add("application/pdf", m, true, true);
    // Indices: 0 mixed, 1 alternative, 2 plain, 3 related, 4 HTML, 5 PNG, 6 PDF. The image behind
    // the HTML inside related ends up with the PDF among the attachments.
    cases.push_back({"mixed(alternative(text, related(html, image)), pdf)", t, {4}, {2}, {5, 6}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("text/plain", m);
    t.add("image/jpeg", m);
    t.add("text/plain", m);
    // The JPEG at index 2 sits between texts in mixed and is expected in all three lists at once.
    cases.push_back({"inline image between texts", t, {1, 2, 3}, {1, 2, 3}, {2}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("text/plain", m);
    t.add("text/plain", m, false, true);
    t.add("text/plain", m, true, false);
    // Index 2 is only named and index 3 is only flagged as an attachment. Either flag keeps a text
    // out of both bodies.
    cases.push_back({"named and attached texts", t, {1}, {1}, {2, 3}});
  }
  {
    Tree t;
    auto a = t.add("multipart/alternative");
    t.add("text/html", a);
    // With no plain variant, the text body takes the HTML part at index 1.
    cases.push_back({"alternative with HTML only", t, {1}, {1}, {}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("message/rfc822", m);
    t.add("text/calendar", m);
    t.add("application/octet-stream", m);
    // Neither the embedded message nor a text/calendar part is taken into a body.
    cases.push_back({"embedded message, calendar, binary", t, {}, {}, {1, 2, 3}});
  }
  {
    Tree t;
    auto a = t.add("multipart/alternative");
    t.add("text/plain", a);
    auto m = t.add("multipart/mixed", a);
    t.add("text/html", m);
    t.add("image/gif", m);
    // Indices: 0 alternative, 1 plain, 2 mixed, 3 HTML, 4 GIF. The GIF joins the HTML body and is
    // also an attachment.
    cases.push_back({"alternative(text, mixed(html, image))", t, {3, 4}, {1}, {4}});
  }
  {
    Tree t;
    auto r = t.add("multipart/related");
    t.add("text/html", r);
    t.add("text/plain", r);
    cases.push_back({"related keeps only its first part inline", t, {1}, {1}, {2}});
  }
  {
    Tree t;
    auto m = t.add("multipart/mixed");
    t.add("text/plain", m, true);
    cases.push_back({"a text marked as attachment", t, {}, {}, {1}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lists = mime::part_lists(c.tree.shapes);
    EXPECT_EQ(lists.html_body, c.html);
    EXPECT_EQ(lists.text_body, c.text);
    EXPECT_EQ(lists.attachments, c.attachments);
  }
  // Empty input must give a default-built PartLists.
  EXPECT_EQ(mime::part_lists({}), mime::PartLists{});
}

}  // namespace
