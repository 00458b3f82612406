/*
 * Routes interface calls by name to command bodies. dispatch_command finds the name in a static
 * table, and that entry's runner decodes the call's JSON arguments key by key, in the body's
 * parameter order, then starts the body as a task of its own on the runtime. Decoding refuses a
 * missing required key, a value the codec rejects, or an id or name longer than kMaxIdBytes, all
 * before the body runs. finish turns the body's outcome into the answer given through the call's
 * Resolver. A Resolver dropped unanswered rejects the call by itself.
 */
#include "shell/commands/dispatch.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "net/runtime.h"
#include "records/error.h"
#include "shell/commands/commands.h"

namespace dispatch {

Resolver::~Resolver() {
  // fn_ is still set only when neither resolve nor reject ran, for instance when a task is
  // destroyed early. A moved-from resolver holds null and stays silent.
  if (fn_) fn_(false, "command ended without a reply");
}

void Resolver::resolve(std::string reply_json) {
  // std::exchange clears fn_ before the call, so a second resolve or reject, and the destructor,
  // do nothing. Only the first answer reaches the caller.
  if (auto fn = std::exchange(fn_, nullptr)) fn(true, std::move(reply_json));
}

void Resolver::reject(std::string text) {
  if (auto fn = std::exchange(fn_, nullptr)) fn(false, std::move(text));
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

// These traits choose the reply form in finish, reply_text and the OrRejected overload of settle
// at compile time.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<error::Result<T>> : std::true_type {};

template <class T>
struct is_or_rejected : std::false_type {};
template <class T>
struct is_or_rejected<commands::OrRejected<T>> : std::true_type {};

// The prefix of every decoding rejection. Key "opId" of "mail_undo" gives "invalid args `opId` for
// command `mail_undo`: ", followed by the reason.
std::string invalid_args(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Ids and names (account, draft and operation ids, folder paths, account names) are short; a longer one is
// refused before it reaches the secret store or a file name.
constexpr std::size_t kMaxIdBytes = 4096;

// The longest id or name that a decoded argument carries (0 for arguments without any).
template <class T>
std::size_t longest_id(const T&) {
  // Types without an overload below, such as numbers, bools or settings, count as 0. Plain strings
  // are measured in decode by their key instead.
  return 0;
}
// Declared before the optional and vector templates so that those templates find these overloads.
// The model types live in another namespace, so argument-dependent lookup would not reach this
// anonymous namespace.
std::size_t longest_id(const model::MessageRef& r);
std::size_t longest_id(const model::AttachmentSource& s);
std::size_t longest_id(const model::OutgoingAttachment& a);
template <class T>
std::size_t longest_id(const std::optional<T>& v) {
  return v ? longest_id(*v) : 0;
}
template <class T>
std::size_t longest_id(const std::vector<T>& list) {
  // Folders of 5 and 5000 bytes give 5000, which decode then refuses. An empty list gives 0.
  std::size_t n = 0;
  for (const auto& v : list) n = std::max(n, longest_id(v));
  return n;
}
std::size_t longest_id(const model::MessageRef& r) {
  return std::max(r.account_id.size(), r.folder.size());
}
std::size_t longest_id(const model::AttachmentSource& s) {
  return std::max(s.account_id.size(), s.folder.size());
}
std::size_t longest_id(const model::OutgoingAttachment& a) {
  return longest_id(a.source);
}
// A draft counts its own id, its account id, both optional message references and the source of
// each attachment.
std::size_t longest_id(const model::Draft& d) {
  return std::max({d.id.size(), d.account_id.size(), longest_id(d.reply_to_ref), longest_id(d.server_ref),
                   longest_id(d.attachments)});
}
std::size_t longest_id(const model::BulkAction& a) {
  return a.target.size();
}
std::size_t longest_id(const model::AccountUpdate& u) {
  return u.name ? u.name->size() : 0;
}
std::size_t longest_id(const model::AccountInput& i) {
  return i.name.size();
}

// Plain text arguments that are ids or names.
bool is_id_key(std::string_view key) {
  // Only these keys are length-checked as text. Other strings such as "query", "password", "text"
  // or "url" pass with any length.
  return key == "id" || key == "accountId" || key == "folder" || key == "opId";
}

// Decodes one argument from its key; false with the rejection text when it does not decode.
template <class T>
bool decode(const json::Value& args, std::string_view key, std::string_view command, T& out,
            std::string& err) {
  (void)command;
  // When args is not an object, every key is absent: each required key fails as missing, and each
  // optional one comes back empty.
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if constexpr (is_optional<T>::value) {
    // An absent key and a JSON null both give an empty optional without calling the codec.
    if (!v || v->is_null()) {
      out.reset();
      return true;
    }
  } else if (!v) {
    err = invalid_args(key, command) + "command " + std::string(command) + " missing required key " +
          std::string(key);
    return false;
  }
  std::string message;
  if (!json::Codec<T>::read(*v, out, message)) {
    err = invalid_args(key, command) + message;
    return false;
  }
  std::size_t longest = 0;
  if constexpr (std::is_same_v<T, std::string>) {
    if (is_id_key(key)) longest = out.size();
  } else {
    longest = longest_id(out);
  }
  // An accountId of 4097 bytes fails with "invalid length 4097, expected an id or name of at most
  // 4096 bytes". Exactly 4096 passes.
  if (longest > kMaxIdBytes) {
    err = invalid_args(key, command) + "invalid length " + std::to_string(longest) +
          ", expected an id or name of at most " + std::to_string(kMaxIdBytes) + " bytes";
    return false;
  }
  return true;
}

template <class Tuple, std::size_t... I>
bool decode_all([[maybe_unused]] const json::Value& args, [[maybe_unused]] std::string_view command,
                [[maybe_unused]] const std::array<std::string_view, sizeof...(I)>& keys,
                [[maybe_unused]] Tuple& out, [[maybe_unused]] std::string& err, std::index_sequence<I...>) {
  // The && fold decodes in key order and stops at the first failure, so err carries only that
  // key's reason. With no keys the fold is true, hence the maybe_unused markers.
  return (decode(args, keys[I], command, std::get<I>(out), err) && ...);
}

// Kept out of the coroutines: g++ 12 misreads variants moved inside a coroutine frame.
template <class R>
[[gnu::noinline]] std::string reply_text(R& result) {
  // A failed Result still resolves, with the failure envelope. Only OrRejected and exceptions turn
  // failures into rejections.
  if constexpr (is_result<R>::value) {
    if (result.ok()) return error::Reply::success(result.value()).write();
    return error::Reply::failure(result.error()).write();
  } else {
    return json::write(result);
  }
}

// A bare reply, or the rejection with the failure envelope's text.
template <class T>
[[gnu::noinline]] void settle(commands::OrRejected<T>& r, Resolver& resolver) {
  // On failure the envelope's JSON text becomes the rejection text; on success the value is
  // resolved bare, and void as null.
  if (!r.result.ok()) return resolver.reject(error::Reply::failure(r.result.error()).write());
  if constexpr (std::is_void_v<T>) {
    resolver.resolve("null");
  } else {
    resolver.resolve(json::write(r.result.value()));
  }
}

using Runner = std::function<asio::awaitable<void>(Call, commands::Desktop&)>;

struct Command {
  std::string_view name;
  std::vector<std::string_view> keys;  // the argument keys, in the order the body takes them
  Runner run;
};

template <class R>
asio::awaitable<void> finish(std::string_view name, asio::awaitable<R> body, Resolver& resolver) {
  // The result is emplaced into an optional instead of being initialised in the co_await
  // expression, and it is answered through the noinline helpers above.
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(body);
      resolver.resolve("null");
    } else if constexpr (is_or_rejected<R>::value) {
      std::optional<R> result;
      result.emplace(co_await std::move(body));
      settle(*result, resolver);
    } else {
      std::optional<R> result;
      result.emplace(co_await std::move(body));
      resolver.resolve(reply_text(*result));
    }
  } catch (const std::exception& e) {
    resolver.reject("command `" + std::string(name) + "` failed: " + e.what());
  }
}

// A body without the desktop: every parameter is an argument of the call, in key order.
template <class R, class... A>
Command command(std::string_view name, asio::awaitable<R> (*body)(A...),
                std::array<std::string_view, sizeof...(A)> keys) {
  return {name,
          {keys.begin(), keys.end()},
          [name, body, keys](Call call, commands::Desktop&) -> asio::awaitable<void> {
            // Each decayed parameter type must be default-constructible, because decode fills
            // these members in place. keys[I] pairs with the Ith parameter.
            std::tuple<std::decay_t<A>...> args;
            std::string err;
            if (!decode_all(call.args, name, keys, args, err, std::index_sequence_for<A...>{})) {
              call.resolver.reject(std::move(err));
              co_return;
            }
            // No temporaries inside the co_await expression (g++ 12 may destroy them twice).
            auto task = finish(name, std::apply(body, std::move(args)), call.resolver);
            co_await std::move(task);
          }};
}

// A body that also receives the desktop (its first parameter).
template <class R, class... A>
Command desktop_command(std::string_view name, asio::awaitable<R> (*body)(commands::Desktop&, A...),
                        std::array<std::string_view, sizeof...(A)> keys) {
  return {name,
          {keys.begin(), keys.end()},
          [name, body, keys](Call call, commands::Desktop& desktop) -> asio::awaitable<void> {
            std::tuple<std::decay_t<A>...> args;
            std::string err;
            if (!decode_all(call.args, name, keys, args, err, std::index_sequence_for<A...>{})) {
              call.resolver.reject(std::move(err));
              co_return;
            }
            // std::tie passes the desktop by reference as the first argument, ahead of the moved
            // decoded values, matching the body's (Desktop&, A...) signature.
            auto all = std::tuple_cat(std::tie(desktop), std::move(args));
            auto task = finish(name, std::apply(body, std::move(all)), call.resolver);
            co_await std::move(task);
          }};
}

const std::vector<Command>& table() {
  using namespace commands;
  // Built once on first use; C++ makes that initialisation thread-safe. Each keys list must follow
  // the body's parameter order, and the interface's calls must use the same keys.
  static const std::vector<Command> all = {
      command("settings_get", &settings_get, {}),
      desktop_command("settings_set", &settings_set, {"patch"}),
      desktop_command("is_default_mail_client", &is_default_mail_client, {}),
      desktop_command("make_default_mail_client", &make_default_mail_client, {}),
      command("accounts_list", &accounts_list, {}),
      command("accounts_add", &accounts_add, {"input", "opId"}),
      command("accounts_update", &accounts_update, {"id", "patch"}),
      command("accounts_set_password", &accounts_set_password, {"id", "password"}),
      command("accounts_remove", &accounts_remove, {"id"}),
      command("mail_folders", &mail_folders, {"accountId", "cachedOnly"}),
      command("mail_list", &mail_list, {"accountId", "folder", "opts"}),
      command("mail_search", &mail_search, {"accountId", "folder", "query", "opId"}),
      command("mail_get", &mail_get, {"message", "opId"}),
      command("mail_bulk", &mail_bulk, {"messages", "action"}),
      command("mail_undo", &mail_undo, {"opId"}),
      command("mail_send", &mail_send, {"draft"}),
      desktop_command("mail_save_attachment", &mail_save_attachment, {"message", "index"}),
      desktop_command("mail_open_attachment", &mail_open_attachment, {"message", "index"}),
      desktop_command("mail_pick_attachments", &mail_pick_attachments, {}),
      command("drafts_save_local", &drafts_save_local, {"draft"}),
      command("drafts_save_server", &drafts_save_server, {"draft"}),
      command("drafts_discard", &drafts_discard, {"draft"}),
      command("drafts_open", &drafts_open, {"message"}),
      command("drafts_pending", &drafts_pending, {}),
      command("contacts_suggest", &contacts_suggest, {"query"}),
      desktop_command("set_unread", &set_unread, {"count"}),
      desktop_command("open_external", &open_external, {"url"}),
      desktop_command("take_mailto", &take_mailto, {}),
      command("flush_ops", &flush_ops, {}),
      desktop_command("confirm", &confirm, {"text", "ok", "cancel"}),
      desktop_command("announce", &announce, {"text", "alert"}),
  };
  return all;
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  // Same order as the table, which is also the order command_shapes reports.
  for (const auto& c : table()) out.push_back(c.name);
  return out;
}

std::vector<CommandShape> command_shapes() {
  std::vector<CommandShape> out;
  for (const auto& c : table()) out.push_back({c.name, c.keys});
  return out;
}

// A linear scan in which the first entry with the name wins. The call is moved out only on a
// match, so on false the caller still owns it and its resolver, and can reject with
// not_found_text.
bool dispatch_command(Call& call, commands::Desktop& desktop) {
  for (const auto& c : table()) {
    if (c.name != call.name) continue;
    // Each command is a task of its own (on a strand of its own, as every task).
    net::spawn(net::runtime().get_executor(), c.run(std::move(call), desktop));
    return true;
  }
  return false;
}

}  // namespace dispatch
