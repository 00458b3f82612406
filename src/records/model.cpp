/*
 * Gives the model records their JSON forms, plus a hash and display names for a few of them. Most
 * records get a json::Table listing, for each JSON key, the member it maps to and an optional
 * presence rule; enumerations get a json::EnumTable listing one spelling per enumerator.
 * JSON_RECORD_CODEC and JSON_ENUM_CODEC then build each Codec from its table. BulkAction and
 * MailEvent are written and read by hand because their tag ("kind" or "type") sits in the same
 * object as the variant's fields. Their readers accept either an object or an array whose first
 * element is the tag, and their Cursor readers parse a whole Value first and then use the Value
 * reader.
 */
#include "records/model.h"

#include <array>
#include <functional>

namespace model {

// Starts from the account id's hash, then folds in the folder and then the UID. Each step mixes in
// shifted copies of the running hash, so the order matters: swapping the account id and folder
// strings gives a different hash. All three members are used, as in MessageRef's operator==, so
// equal refs always hash alike.
std::size_t MessageRefHash::operator()(const MessageRef& r) const noexcept {
  std::size_t h = std::hash<std::string>{}(r.account_id);
  h ^= std::hash<std::string>{}(r.folder) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint32_t>{}(r.uid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// OpKind has only two enumerators, so every value other than Send gives "Bulk".
const char* text_name(OpKind kind) {
  return kind == OpKind::Send ? "Send" : "Bulk";
}

const char* text_name(BulkAction::Kind kind) {
  // Indexed by the enumerator's value, so the order must follow BulkAction::Kind's declaration:
  // Kind::Move is 4 and gives "Move". kind must be one of the seven declared enumerators.
  static constexpr const char* kNames[] = {"Delete", "Archive", "Spam", "NotSpam", "Move", "Seen", "Flagged"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace model

using json::field;
using json::Presence;
using namespace model;

namespace {
// Short names for the presence rules used in the field lists below; a field given no third
// argument uses field()'s own default.
constexpr Presence Opt = Presence::Optional;
constexpr Presence Def = Presence::Defaulted;
constexpr Presence OptDef = Presence::OptionalDefaulted;
}  // namespace

// ---- enumerations ----

template <>
struct json::EnumTable<SpecialUse> {
  // Each EnumTable lists the JSON spelling of enumerator i at index i, so "junk", at index 4,
  // stands for SpecialUse::Junk. Reordering either the enum or the list changes what is written
  // and read.
  static constexpr std::string_view name = "SpecialUse";
  static constexpr std::array<std::string_view, 6> values = {"inbox",   "drafts", "sent",
                                                             "archive", "junk",   "trash"};
};
JSON_ENUM_CODEC(SpecialUse)

template <>
struct json::EnumTable<Security> {
  static constexpr std::string_view name = "Security";
  // Index 0 is Security::Tls and index 1 is Starttls, following the enum in model.h.
  static constexpr std::array<std::string_view, 2> values = {"tls", "starttls"};
};
JSON_ENUM_CODEC(Security)

template <>
struct json::EnumTable<Theme> {
  static constexpr std::string_view name = "Theme";
  // Lower-case spellings of System, Light and Dark, in that order.
  static constexpr std::array<std::string_view, 3> values = {"system", "light", "dark"};
};
JSON_ENUM_CODEC(Theme)

template <>
struct json::EnumTable<OpKind> {
  static constexpr std::string_view name = "OpKind";
  // In JSON the kinds are lower-case "send"/"bulk"; text_name above gives the capitalised form
  // instead.
  static constexpr std::array<std::string_view, 2> values = {"send", "bulk"};
};
JSON_ENUM_CODEC(OpKind)

// ---- messages and folders ----

template <>
struct json::Table<MessageRef> {
  static constexpr std::string_view name = "MessageRef";
  // Keys are the camelCase JSON names; each one is paired with the snake_case member it fills.
  static constexpr auto fields = std::tuple{
      field("accountId", &MessageRef::account_id),
      field("folder", &MessageRef::folder),
      field("uid", &MessageRef::uid),
  };
};
JSON_RECORD_CODEC(MessageRef)

template <>
struct json::Table<Address> {
  static constexpr std::string_view name = "Address";
  static constexpr auto fields = std::tuple{
      field("name", &Address::name, Opt),
      field("address", &Address::address),
  };
};
JSON_RECORD_CODEC(Address)

template <>
struct json::Table<Folder> {
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::tuple{
      field("path", &Folder::path),           field("name", &Folder::name),
      field("delimiter", &Folder::delimiter), field("specialUse", &Folder::special_use, Opt),
      field("unseen", &Folder::unseen),       field("selectable", &Folder::selectable),
  };
};
JSON_RECORD_CODEC(Folder)

template <>
struct json::Table<MessageSummary> {
  static constexpr std::string_view name = "MessageSummary";
  static constexpr auto fields = std::tuple{
      field("accountId", &MessageSummary::account_id),
      field("folder", &MessageSummary::folder),
      field("uid", &MessageSummary::uid),
      field("messageId", &MessageSummary::message_id, Opt),
      field("inReplyTo", &MessageSummary::in_reply_to, Opt),
      field("references", &MessageSummary::references),
      field("subject", &MessageSummary::subject),
      field("from", &MessageSummary::from, Opt),
      field("to", &MessageSummary::to),
      field("cc", &MessageSummary::cc),
      field("date", &MessageSummary::date),
      field("seen", &MessageSummary::seen),
      field("flagged", &MessageSummary::flagged),
      field("answered", &MessageSummary::answered),
      field("draft", &MessageSummary::draft),
      field("hasAttachments", &MessageSummary::has_attachments),
      field("size", &MessageSummary::size),
  };
};
JSON_RECORD_CODEC(MessageSummary)

template <>
struct json::Table<MessagePage> {
  static constexpr std::string_view name = "MessagePage";
  static constexpr auto fields = std::tuple{
      field("folder", &MessagePage::folder),        field("total", &MessagePage::total),
      field("messages", &MessagePage::messages),    field("hasMore", &MessagePage::has_more),
      field("fromCache", &MessagePage::from_cache),
  };
};
JSON_RECORD_CODEC(MessagePage)

template <>
struct json::Table<AttachmentInfo> {
  static constexpr std::string_view name = "AttachmentInfo";
  static constexpr auto fields = std::tuple{
      field("index", &AttachmentInfo::index),
      field("filename", &AttachmentInfo::filename),
      field("contentType", &AttachmentInfo::content_type),
      field("size", &AttachmentInfo::size),
      field("preview", &AttachmentInfo::preview, Opt),
  };
};
JSON_RECORD_CODEC(AttachmentInfo)

template <>
struct json::Table<MessageDetail> {
  static constexpr std::string_view name = "MessageDetail";
  static constexpr auto fields = std::tuple{
      field("accountId", &MessageDetail::account_id),
      field("folder", &MessageDetail::folder),
      field("uid", &MessageDetail::uid),
      field("subject", &MessageDetail::subject),
      field("from", &MessageDetail::from, Opt),
      field("to", &MessageDetail::to),
      field("cc", &MessageDetail::cc),
      field("bcc", &MessageDetail::bcc),
      field("replyTo", &MessageDetail::reply_to),
      field("date", &MessageDetail::date),
      field("messageId", &MessageDetail::message_id, Opt),
      field("inReplyTo", &MessageDetail::in_reply_to, Opt),
      field("references", &MessageDetail::references),
      field("html", &MessageDetail::html, Opt),
      field("text", &MessageDetail::text, Opt),
      field("hasRemoteContent", &MessageDetail::has_remote_content),
      field("attachments", &MessageDetail::attachments),
      field("flagged", &MessageDetail::flagged),
      field("draft", &MessageDetail::draft),
  };
};
JSON_RECORD_CODEC(MessageDetail)

// ---- accounts and settings ----

template <>
struct json::Table<ServerSettings> {
  static constexpr std::string_view name = "ServerSettings";
  static constexpr auto fields = std::tuple{
      field("imapHost", &ServerSettings::imap_host),
      field("imapPort", &ServerSettings::imap_port),
      field("imapSecurity", &ServerSettings::imap_security),
      field("smtpHost", &ServerSettings::smtp_host),
      field("smtpPort", &ServerSettings::smtp_port),
      field("smtpSecurity", &ServerSettings::smtp_security),
  };
};
JSON_RECORD_CODEC(ServerSettings)

template <>
struct json::Table<Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::tuple{
      field("name", &Identity::name),
      field("address", &Identity::address),
  };
};
JSON_RECORD_CODEC(Identity)

template <>
struct json::Table<Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{
      field("id", &Account::id),
      field("name", &Account::name),
      field("email", &Account::email),
      field("server", &Account::server),
      field("color", &Account::color, Def),
      field("signature", &Account::signature, Def),
      field("aliases", &Account::aliases, Def),
      field("notify", &Account::notify, Def),
  };
};
JSON_RECORD_CODEC(Account)

template <>
struct json::Table<AccountInput> {
  static constexpr std::string_view name = "AccountInput";
  static constexpr auto fields = std::tuple{
      field("name", &AccountInput::name),
      field("email", &AccountInput::email),
      field("password", &AccountInput::password),
      field("server", &AccountInput::server),
  };
};
JSON_RECORD_CODEC(AccountInput)

template <>
struct json::Table<AccountUpdate> {
  static constexpr std::string_view name = "AccountUpdate";
  static constexpr auto fields = std::tuple{
      field("name", &AccountUpdate::name, Opt),           field("color", &AccountUpdate::color, Opt),
      field("signature", &AccountUpdate::signature, Opt), field("aliases", &AccountUpdate::aliases, Opt),
      field("notify", &AccountUpdate::notify, Opt),
  };
};
JSON_RECORD_CODEC(AccountUpdate)

template <>
struct json::Table<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("theme", &Settings::theme, Def),
      field("conversations", &Settings::conversations, Def),
      field("autostart", &Settings::autostart, Def),
      field("closeToTray", &Settings::close_to_tray, Def),
  };
};
JSON_RECORD_CODEC(Settings)

template <>
struct json::Table<SettingsPatch> {
  static constexpr std::string_view name = "SettingsPatch";
  static constexpr auto fields = std::tuple{
      field("theme", &SettingsPatch::theme, Opt),
      field("conversations", &SettingsPatch::conversations, Opt),
      field("autostart", &SettingsPatch::autostart, Opt),
      field("closeToTray", &SettingsPatch::close_to_tray, Opt),
  };
};
JSON_RECORD_CODEC(SettingsPatch)

// ---- drafts ----

template <>
struct json::Table<AttachmentSource> {
  static constexpr std::string_view name = "AttachmentSource";
  static constexpr auto fields = std::tuple{
      field("accountId", &AttachmentSource::account_id),
      field("folder", &AttachmentSource::folder),
      field("uid", &AttachmentSource::uid),
      field("index", &AttachmentSource::index),
  };
};
JSON_RECORD_CODEC(AttachmentSource)

template <>
struct json::Table<OutgoingAttachment> {
  static constexpr std::string_view name = "OutgoingAttachment";
  static constexpr auto fields = std::tuple{
      field("filename", &OutgoingAttachment::filename),
      field("size", &OutgoingAttachment::size),
      field("path", &OutgoingAttachment::path, OptDef),
      field("source", &OutgoingAttachment::source, OptDef),
  };
};
JSON_RECORD_CODEC(OutgoingAttachment)

template <>
struct json::Table<Draft> {
  static constexpr std::string_view name = "Draft";
  static constexpr auto fields = std::tuple{
      field("id", &Draft::id),
      field("accountId", &Draft::account_id),
      field("from", &Draft::from, Def),
      field("to", &Draft::to, Def),
      field("cc", &Draft::cc, Def),
      field("bcc", &Draft::bcc, Def),
      field("subject", &Draft::subject, Def),
      field("html", &Draft::html, Def),
      field("text", &Draft::text, OptDef),
      field("inReplyTo", &Draft::in_reply_to, OptDef),
      field("references", &Draft::references, OptDef),
      field("replyToRef", &Draft::reply_to_ref, OptDef),
      field("attachments", &Draft::attachments, Def),
      field("serverRef", &Draft::server_ref, OptDef),
      field("updatedAt", &Draft::updated_at, Def),
  };
};
JSON_RECORD_CODEC(Draft)

// ---- address book ----

template <>
struct json::Table<Contact> {
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields = std::tuple{
      field("name", &Contact::name, Opt),
      field("address", &Contact::address),
      field("count", &Contact::count),
      field("lastUsed", &Contact::last_used),
  };
};
JSON_RECORD_CODEC(Contact)

// ---- operations ----

template <>
struct json::Table<PendingOp> {
  static constexpr std::string_view name = "PendingOp";
  static constexpr auto fields = std::tuple{
      field("opId", &PendingOp::op_id),
      field("delayMs", &PendingOp::delay_ms),
  };
};
JSON_RECORD_CODEC(PendingOp)

template <>
struct json::Table<Undone> {
  static constexpr std::string_view name = "Undone";
  static constexpr auto fields = std::tuple{
      field("draft", &Undone::draft, OptDef),
  };
};
JSON_RECORD_CODEC(Undone)

template <>
struct json::Table<ListOptions> {
  static constexpr std::string_view name = "ListOptions";
  static constexpr auto fields = std::tuple{
      field("cachedOnly", &ListOptions::cached_only, Def),
      field("before", &ListOptions::before, Opt),
  };
};
JSON_RECORD_CODEC(ListOptions)

// ---- BulkAction: internally tagged by "kind" ----

namespace {

// kBulkKinds holds the JSON tags and kBulkVariants the names used in error messages. Both are
// indexed by BulkAction::Kind's value, so they must keep the enum's order.
constexpr std::array<std::string_view, 7> kBulkKinds = {"delete", "archive", "spam",   "notSpam",
                                                        "move",   "seen",    "flagged"};
constexpr std::array<std::string_view, 7> kBulkVariants = {"Delete", "Archive", "Spam",   "NotSpam",
                                                           "Move",   "Seen",    "Flagged"};

// The tag must be a string exactly equal to one listed spelling, so "Delete" with a capital D
// fails with unknown_variant naming all seven. On failure kind is left as it was.
bool read_bulk_kind(const json::Value& v, BulkAction::Kind& kind, std::string& err) {
  if (!v.is_string()) {
    err = json::msg::invalid_type(v, "variant identifier");
    return false;
  }
  for (std::size_t i = 0; i < kBulkKinds.size(); ++i) {
    if (kBulkKinds[i] == v.as_string()) {
      kind = static_cast<BulkAction::Kind>(i);
      return true;
    }
  }
  err = json::msg::unknown_variant(v.as_string(), kBulkKinds.data(), kBulkKinds.size());
  return false;
}

}  // namespace

// Writes the tag first, then only the field the kind uses: BulkAction::seen(true) gives
// {"kind":"seen","value":true}. A target set on a non-Move action is never written.
void json::Codec<BulkAction>::write(std::string& out, const BulkAction& v) {
  out += "{\"kind\":";
  json::detail::write_enum(out, static_cast<std::size_t>(v.kind), kBulkKinds.data(), kBulkKinds.size());
  switch (v.kind) {
    case BulkAction::Kind::Move:
      out += ",\"target\":";
      json::write_string(out, v.target);
      break;
    case BulkAction::Kind::Seen:
    case BulkAction::Kind::Flagged:
      out += v.value ? ",\"value\":true" : ",\"value\":false";
      break;
    default:
      break;
  }
  out += '}';
}

// The action is built in a local and copied to out only on success, so a failed read leaves out
// unchanged. In the object form, keys the kind does not use are ignored, including a "target" on a
// Seen.
bool json::Codec<BulkAction>::read(const json::Value& in, BulkAction& out, std::string& err) {
  BulkAction action;
  if (in.is_object()) {
    const json::Value* kind = nullptr;
    // The scan runs over the whole object even after a "kind" is found, so a second "kind"
    // anywhere is reported as a duplicate. "kind" may also come after the field it governs.
    for (const auto& [k, v] : in.as_object()) {
      if (k != "kind") continue;
      if (kind) {
        err = msg::duplicate_field("kind");
        return false;
      }
      kind = &v;
    }
    if (!kind) {
      err = msg::missing_field("kind");
      return false;
    }
    if (!read_bulk_kind(*kind, action.kind, err)) return false;
    // Delete, Archive, Spam and NotSpam need no second field, so no second field is looked for.
    const bool wants_target = action.kind == BulkAction::Kind::Move;
    const bool wants_value =
        action.kind == BulkAction::Kind::Seen || action.kind == BulkAction::Kind::Flagged;
    if (wants_target || wants_value) {
      const std::string_view key = wants_target ? "target" : "value";
      const json::Value* given = nullptr;
      for (const auto& [k, v] : in.as_object()) {
        if (k != key) continue;
        if (given) {
          err = msg::duplicate_field(key);
          return false;
        }
        given = &v;
        // Each occurrence is decoded as it is met. A wrongly typed first "target" fails at once,
        // while a second occurrence fails as a duplicate before it is decoded.
        if (wants_target ? !Codec<std::string>::read(v, action.target, err)
                         : !Codec<bool>::read(v, action.value, err))
          return false;
      }
      if (!given) {
        err = msg::missing_field(key);
        return false;
      }
    }
  } else if (in.is_array()) {
    const auto& items = in.as_array();
    // An empty array reports the same missing "kind" message as an object without one.
    if (items.empty()) {
      err = msg::missing_field("kind");
      return false;
    }
    if (!read_bulk_kind(items[0], action.kind, err)) return false;
    const std::size_t i = static_cast<std::size_t>(action.kind);
    const bool has_field = action.kind == BulkAction::Kind::Move || action.kind == BulkAction::Kind::Seen ||
                           action.kind == BulkAction::Kind::Flagged;
    // Cannot underflow, since an empty array was rejected above. Positional form, e.g.
    // ["move","Old"] sets target to "Old".
    const std::size_t rest = items.size() - 1;
    if (has_field) {
      const std::string expected =
          "struct variant BulkAction::" + std::string(kBulkVariants[i]) + " with 1 element";
      // ["seen"] has rest 0 and fails with invalid_length(0, "struct variant BulkAction::Seen with
      // 1 element").
      if (rest == 0) {
        err = msg::invalid_length(0, expected);
        return false;
      }
      // The element is decoded before the surplus check. So ["seen",1,2] reports the type error,
      // while ["seen",true,2] reports invalid_length(2, "fewer elements in array").
      if (action.kind == BulkAction::Kind::Move ? !Codec<std::string>::read(items[1], action.target, err)
                                                : !Codec<bool>::read(items[1], action.value, err))
        return false;
      if (rest > 1) {
        err = msg::invalid_length(rest, "fewer elements in array");
        return false;
      }
    } else if (rest > 0) {
      err = msg::invalid_length(rest, "unit variant BulkAction::" + std::string(kBulkVariants[i]));
      return false;
    }
  } else {
    err = msg::invalid_type(in, "internally tagged enum BulkAction");
    return false;
  }
  out = std::move(action);
  return true;
}

// The object reader needs the whole object at once, because "kind" may follow the field it
// governs. So the text is first parsed into a Value.
bool json::Codec<BulkAction>::read(json::Cursor& in, BulkAction& out) {
  return json::detail::read_via_value(in, out);
}

// ---- MailEvent: internally tagged by "type" ----

template <>
struct json::Table<MailEvent::FolderChanged> {
  // The tag is not among these fields; the MailEvent codec adds and reads it around the variant's
  // own record.
  static constexpr std::string_view name = "variant MailEvent::FolderChanged";
  static constexpr auto fields = std::tuple{
      field("accountId", &MailEvent::FolderChanged::account_id),
      field("folder", &MailEvent::FolderChanged::folder),
  };
};
template <>
struct json::Table<MailEvent::NewMail> {
  static constexpr std::string_view name = "variant MailEvent::NewMail";
  static constexpr auto fields = std::tuple{
      field("accountId", &MailEvent::NewMail::account_id),
      field("folder", &MailEvent::NewMail::folder),
  };
};
template <>
struct json::Table<MailEvent::OpenMessage> {
  static constexpr std::string_view name = "variant MailEvent::OpenMessage";
  static constexpr auto fields = std::tuple{
      field("ref", &MailEvent::OpenMessage::ref),
  };
};
template <>
struct json::Table<MailEvent::OpDone> {
  static constexpr std::string_view name = "variant MailEvent::OpDone";
  // error and detail are OptDef. Per model.h, error is absent on success.
  static constexpr auto fields = std::tuple{
      field("opId", &MailEvent::OpDone::op_id),
      field("kind", &MailEvent::OpDone::kind),
      field("ok", &MailEvent::OpDone::ok),
      field("error", &MailEvent::OpDone::error, OptDef),
      field("detail", &MailEvent::OpDone::detail, OptDef),
  };
};
template <>
struct json::Table<MailEvent::Command> {
  static constexpr std::string_view name = "variant MailEvent::Command";
  static constexpr auto fields = std::tuple{
      field("command", &MailEvent::Command::command),
  };
};

namespace {
// Must follow the order of MailEvent::v's alternatives: the writer indexes this table by
// v.index(), and the reader emplaces by the same index. So OpDone is 3, giving "opDone".
constexpr std::array<std::string_view, 5> kEventTypes = {"folderChanged", "newMail", "openMessage", "opDone",
                                                         "command"};
}

// Splices the variant's record after the tag. The body {"accountId":"a","folder":"INBOX"} loses
// its leading brace and becomes {"type":"folderChanged","accountId":"a","folder":"INBOX"}.
void json::Codec<MailEvent>::write(std::string& out, const MailEvent& v) {
  // The variant's own object, with "type" put in front.
  std::string body;
  std::visit([&](const auto& e) { json::detail::write_record(body, e); }, v.v);
  out += "{\"type\":";
  json::write_string(out, kEventTypes[v.v.index()]);
  // A record with no fields writes "{}", exactly two characters. Splicing it after a comma would
  // leave a trailing comma, so the object is just closed instead.
  if (body.size() > 2) {
    out += ',';
    out.append(body, 1, std::string::npos);
  } else {
    out += '}';
  }
}

// In the object form, the whole object, "type" included, is handed to the variant's record reader.
// In the array form only the elements after the tag are passed on: ["newMail","a","INBOX"] hands
// ["a","INBOX"] to read_record.
bool json::Codec<MailEvent>::read(const json::Value& in, MailEvent& out, std::string& err) {
  const json::Value* type = nullptr;
  // Declared at function scope because fields may point at it until read_record runs below.
  json::Value rest;  // the variant's fields, for the array form
  const json::Value* fields = &in;
  if (in.is_object()) {
    for (const auto& [k, v] : in.as_object()) {
      if (k != "type") continue;
      if (type) {
        err = msg::duplicate_field("type");
        return false;
      }
      type = &v;
    }
    if (!type) {
      err = msg::missing_field("type");
      return false;
    }
  } else if (in.is_array()) {
    if (in.as_array().empty()) {
      err = msg::missing_field("type");
      return false;
    }
    type = &in.as_array()[0];
    rest = json::Value(json::Value::Array(in.as_array().begin() + 1, in.as_array().end()));
    fields = &rest;
  } else {
    err = msg::invalid_type(in, "internally tagged enum MailEvent");
    return false;
  }
  // Checked once here for both forms, so a non-string first array element fails the same way as a
  // non-string "type".
  if (!type->is_string()) {
    err = msg::invalid_type(*type, "variant identifier");
    return false;
  }
  // Starts at the table size, meaning no match. The tags are distinct, so at most one iteration
  // sets index.
  std::size_t index = kEventTypes.size();
  for (std::size_t i = 0; i < kEventTypes.size(); ++i)
    if (kEventTypes[i] == type->as_string()) index = i;
  MailEvent event;
  bool ok = false;
  // emplace needs an index known at compile time, hence one literal case per alternative. Each
  // case number must match the tag's position in kEventTypes.
  switch (index) {
    case 0:
      ok = json::detail::read_record(*fields, event.v.emplace<0>(), err);
      break;
    case 1:
      ok = json::detail::read_record(*fields, event.v.emplace<1>(), err);
      break;
    case 2:
      ok = json::detail::read_record(*fields, event.v.emplace<2>(), err);
      break;
    case 3:
      ok = json::detail::read_record(*fields, event.v.emplace<3>(), err);
      break;
    case 4:
      ok = json::detail::read_record(*fields, event.v.emplace<4>(), err);
      break;
    // An unknown tag leaves ok false with err naming the five accepted tags.
    default:
      err = msg::unknown_variant(type->as_string(), kEventTypes.data(), kEventTypes.size());
  }
  // event is copied to out only on success, so a failed read leaves out untouched.
  if (!ok) return false;
  out = std::move(event);
  return true;
}

// Like BulkAction: the tag may appear anywhere in the object, so the whole value is parsed before
// it is decoded.
bool json::Codec<MailEvent>::read(json::Cursor& in, MailEvent& out) {
  return json::detail::read_via_value(in, out);
}
