// Attachments of a received message taken back by their numbers.
#include "mime/gmime_part.h"
#include "records/text.h"

namespace mime {

// n indexes the message's attachment list, whose entries are indexes into parts(). An n past that
// list, or an entry past the parts, gives an Unknown "attachment not found" error instead of
// reading out of range.
error::Result<Attachment> attachment(const Message& message, std::uint64_t n) {
  const auto& lists = message.lists();
  if (n >= lists.attachments.size() || lists.attachments[n] >= message.parts().size())
    return error::MailError(error::Code::Unknown, "attachment not found");
  const Part& p = message.parts()[lists.attachments[n]];
  Attachment out{filename(p, n), content_type(p), p.bytes()};
  // The parameters go with the type they belong to: a part without a usable Content-Type has none.
  GMimeObject* obj = PartAccess::obj(p);
  GMimeContentType* ct = g_mime_object_get_header(obj, "Content-Type") && !lone_prologue(obj)
                             ? g_mime_object_get_content_type(obj)
                             : nullptr;
  GMimeParamList* list = ct ? g_mime_content_type_get_parameters(ct) : nullptr;
  const int count = list ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
    const char* name = param ? g_mime_param_get_name(param) : nullptr;
    const char* value = param ? g_mime_param_get_value(param) : nullptr;
    // A parameter without a name or a value is skipped rather than ending the loop.
    if (!name || !value) continue;
    std::string key = text::ascii_lower(utf8(name));
    // Keys are lowercased before this test, so "NAME" and "Name" are dropped as well.
    if (key == "name") continue;
    out.params.emplace_back(std::move(key), utf8(value));
  }
  return out;
}

// Attachments whose entry points past parts() are skipped. Each filename is still built with the
// attachment's own n, so after a skip the position in the result no longer matches n.
std::vector<AttachmentEntry> all_attachments(const Message& message) {
  std::vector<AttachmentEntry> out;
  const auto& lists = message.lists();
  for (std::size_t n = 0; n < lists.attachments.size(); ++n) {
    if (lists.attachments[n] >= message.parts().size()) continue;
    const Part& p = message.parts()[lists.attachments[n]];
    out.push_back(AttachmentEntry{filename(p, n), p.size()});
  }
  return out;
}

}  // namespace mime
