// The records part (src/records/): the strict JSON layer, the records the commands read and write, the one
// error of the core and the reply envelope. It uses no other part of the core.
//
// The plain records in which the core hands mail, accounts, settings, drafts and events around.
//
// Every record has a JSON form through json::Codec (see json.h):
//   std::string s = json::write(summary);
//   json::Parsed<model::Draft> d = json::read<model::Draft>(file_text);       // data files
//   json::Parsed<model::Draft> d = json::read_value<model::Draft>(argument);  // parsed command arguments
// Records that only leave the core (MessagePage, MailEvent, PendingOp, Undone) and those that only arrive
// (AccountInput, AccountUpdate, SettingsPatch, BulkAction, ListOptions) have both directions all the same;
// MailEvent and BulkAction read and write their own tagged forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/error.h"
#include "records/json.h"

namespace model {

// ---- messages and folders ----

// Where a message is. Equal when account id, folder path (byte for byte) and UID are equal.
struct MessageRef {
  std::string account_id;
  std::string folder;
  std::uint32_t uid = 0;

  bool operator==(const MessageRef&) const = default;
};

struct MessageRefHash {
  std::size_t operator()(const MessageRef& r) const noexcept;
};

struct Address {
  std::optional<std::string> name;
  std::string address;

  bool operator==(const Address&) const = default;
};

// The role of a folder; the order is also the display order of the special folders.
enum class SpecialUse : std::uint8_t { Inbox, Drafts, Sent, Archive, Junk, Trash };

struct Folder {
  std::string path;
  std::string name;
  std::string delimiter;  // empty when the server gave none
  std::optional<SpecialUse> special_use;
  std::uint32_t unseen = 0;
  bool selectable = false;

  bool operator==(const Folder&) const = default;
};

struct MessageSummary {
  std::string account_id;
  std::string folder;
  std::uint32_t uid = 0;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string subject;
  std::optional<Address> from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::string date;  // RFC 3339, UTC, milliseconds, "Z"
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  bool has_attachments = false;
  std::uint64_t size = 0;

  bool operator==(const MessageSummary&) const = default;
};

struct MessagePage {
  std::string folder;
  std::uint32_t total = 0;
  std::vector<MessageSummary> messages;  // newest first
  bool has_more = false;
  bool from_cache = false;

  bool operator==(const MessagePage&) const = default;
};

struct AttachmentInfo {
  std::uint64_t index = 0;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::optional<std::string> preview;  // a "data:" URL for images

  bool operator==(const AttachmentInfo&) const = default;
};

// A message opened for reading; also the whole content of a body-cache file. There is no seen flag.
struct MessageDetail {
  std::string account_id;
  std::string folder;
  std::uint32_t uid = 0;
  std::string subject;
  std::optional<Address> from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::vector<Address> reply_to;
  std::string date;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::optional<std::string> html;
  std::optional<std::string> text;
  bool has_remote_content = false;
  std::vector<AttachmentInfo> attachments;
  bool flagged = false;
  bool draft = false;

  bool operator==(const MessageDetail&) const = default;
};

// ---- accounts and settings ----

enum class Security : std::uint8_t { Tls, Starttls };

struct ServerSettings {
  std::string imap_host;
  std::uint16_t imap_port = 0;
  Security imap_security = Security::Tls;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  Security smtp_security = Security::Tls;

  bool operator==(const ServerSettings&) const = default;
};

struct Identity {
  std::string name;  // may be empty
  std::string address;

  bool operator==(const Identity&) const = default;
};

// A stored account; the password lives in the secret store.
struct Account {
  std::string id;
  std::string name;
  std::string email;
  ServerSettings server;
  std::string color;      // default ""
  std::string signature;  // default ""
  std::vector<Identity> aliases;
  bool notify = true;

  bool operator==(const Account&) const = default;
};

struct AccountInput {
  std::string name;
  std::string email;
  std::string password;
  ServerSettings server;

  bool operator==(const AccountInput&) const = default;
};

// An absent field leaves the account's value unchanged.
struct AccountUpdate {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> signature;
  std::optional<std::vector<Identity>> aliases;
  std::optional<bool> notify;

  bool operator==(const AccountUpdate&) const = default;
};

enum class Theme : std::uint8_t { System, Light, Dark };

struct Settings {
  Theme theme = Theme::System;
  bool conversations = true;
  bool autostart = false;
  bool close_to_tray = true;

  bool operator==(const Settings&) const = default;
};

struct SettingsPatch {
  std::optional<Theme> theme;
  std::optional<bool> conversations;
  std::optional<bool> autostart;
  std::optional<bool> close_to_tray;

  bool operator==(const SettingsPatch&) const = default;
};

// ---- drafts ----

struct AttachmentSource {
  std::string account_id;
  std::string folder;
  std::uint32_t uid = 0;
  std::uint64_t index = 0;

  bool operator==(const AttachmentSource&) const = default;
};

struct OutgoingAttachment {
  std::string filename;
  std::uint64_t size = 0;
  std::optional<std::string> path;
  std::optional<AttachmentSource> source;

  bool operator==(const OutgoingAttachment&) const = default;
};

struct Draft {
  std::string id;
  std::string account_id;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html;
  std::optional<std::string> text;
  std::optional<std::string> in_reply_to;
  std::optional<std::vector<std::string>> references;
  std::optional<MessageRef> reply_to_ref;
  std::vector<OutgoingAttachment> attachments;
  std::optional<MessageRef> server_ref;
  std::int64_t updated_at = 0;  // ms since the Unix epoch

  bool operator==(const Draft&) const = default;
};

// ---- address book ----

struct Contact {
  std::optional<std::string> name;
  std::string address;
  std::uint32_t count = 0;
  std::int64_t last_used = 0;  // ms since the Unix epoch

  bool operator==(const Contact&) const = default;
};

// ---- operations and events ----

enum class OpKind : std::uint8_t { Send, Bulk };
// "Send" or "Bulk".
const char* text_name(OpKind kind);

struct PendingOp {
  std::string op_id;
  std::uint64_t delay_ms = 0;

  bool operator==(const PendingOp&) const = default;
};

struct Undone {
  std::optional<Draft> draft;  // absent after undoing a bulk action: written {}

  bool operator==(const Undone&) const = default;
};

// An action on a set of messages, tagged by "kind". `target` is used by Move, `value` by Seen and Flagged.
struct BulkAction {
  enum class Kind : std::uint8_t { Delete, Archive, Spam, NotSpam, Move, Seen, Flagged };
  Kind kind = Kind::Delete;
  std::string target;
  bool value = false;

  static BulkAction of(Kind k) { return BulkAction{k, {}, false}; }
  static BulkAction move(std::string folder) { return BulkAction{Kind::Move, std::move(folder), false}; }
  static BulkAction seen(bool v) { return BulkAction{Kind::Seen, {}, v}; }
  static BulkAction flagged(bool v) { return BulkAction{Kind::Flagged, {}, v}; }

  bool operator==(const BulkAction&) const = default;
};
// "Delete", "Archive", "Spam", "NotSpam" (and "Move", "Seen", "Flagged").
const char* text_name(BulkAction::Kind kind);

// The "opts" of a message-list request. A missing or null "opts" reads as no options:
// json::read_value<std::optional<model::ListOptions>>(value).
struct ListOptions {
  bool cached_only = false;
  std::optional<std::uint32_t> before;

  bool operator==(const ListOptions&) const = default;
};

// An event for the interface, tagged by "type".
struct MailEvent {
  struct FolderChanged {
    std::string account_id;
    std::string folder;
    bool operator==(const FolderChanged&) const = default;
  };
  struct NewMail {
    std::string account_id;
    std::string folder;
    bool operator==(const NewMail&) const = default;
  };
  struct OpenMessage {
    MessageRef ref;
    bool operator==(const OpenMessage&) const = default;
  };
  struct OpDone {
    std::string op_id;
    OpKind kind = OpKind::Send;
    bool ok = false;
    std::optional<error::Code> error;   // absent on success
    std::optional<std::string> detail;  // the failure's detail (e.g. the server's reply), when it has one
    bool operator==(const OpDone&) const = default;
  };
  struct Command {
    std::string command;
    bool operator==(const Command&) const = default;
  };
  std::variant<FolderChanged, NewMail, OpenMessage, OpDone, Command> v;

  bool operator==(const MailEvent&) const = default;
};

}  // namespace model

JSON_CODEC(model::MessageRef)
JSON_CODEC(model::Address)
JSON_CODEC(model::SpecialUse)
JSON_CODEC(model::Folder)
JSON_CODEC(model::MessageSummary)
JSON_CODEC(model::MessagePage)
JSON_CODEC(model::AttachmentInfo)
JSON_CODEC(model::MessageDetail)
JSON_CODEC(model::Security)
JSON_CODEC(model::ServerSettings)
JSON_CODEC(model::Identity)
JSON_CODEC(model::Account)
JSON_CODEC(model::AccountInput)
JSON_CODEC(model::AccountUpdate)
JSON_CODEC(model::Theme)
JSON_CODEC(model::Settings)
JSON_CODEC(model::SettingsPatch)
JSON_CODEC(model::AttachmentSource)
JSON_CODEC(model::OutgoingAttachment)
JSON_CODEC(model::Draft)
JSON_CODEC(model::Contact)
JSON_CODEC(model::OpKind)
JSON_CODEC(model::PendingOp)
JSON_CODEC(model::Undone)
JSON_CODEC(model::BulkAction)
JSON_CODEC(model::ListOptions)
JSON_CODEC(model::MailEvent)
