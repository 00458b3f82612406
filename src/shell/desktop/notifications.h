// Desktop notifications of new mail, over D-Bus to org.freedesktop.Notifications: which notes a batch of new
// messages gives, showing them, and what a click on one does. One connection to the notification service
// serves every note; the click actions wait in a map from the service's notification id until the service
// reports an action or a close for that id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/model.h"
#include "shell/app.h"

namespace notifications {

// One desktop notification.
struct Note {
  std::string title;                             // the summary line, sent as it is
  std::string body;                              // plain text; escaped for markup when sent
  std::optional<model::MessageRef> message_ref;  // what a click opens; absent on a summary note

  bool operator==(const Note&) const = default;
};

// Run at most once, when the user activates the note.
using ClickAction = std::function<void()>;

// A batch of more messages than this gives one summary note.
inline constexpr std::size_t SUMMARY_THRESHOLD = 3;

inline constexpr const char* APP_NAME = "Quenlor Mail";
inline constexpr const char* ICON_NAME = "quenlor-mail";
inline constexpr const char* ACTION_KEY = "default";
inline constexpr const char* ACTION_LABEL = "\u00d6ffnen";

// The notes for an account's batch of new messages, in list order: one per message up to the threshold, else
// one summary note "N neue E-Mails" / "N new emails" with the account's address as body. Texts follow
// desktop::tr.
std::vector<Note> notes_for(const model::Account& account,
                            const std::vector<model::MessageSummary>& summaries);

// The body as the service's markup reads it: the markup characters (& < > ' ") as entities.
std::string escape_body(std::string_view body);

// One connection to a notification service and the click actions of the notes shown through it. Its work
// runs on a thread of its own (started on the first note), where the click actions run too. Failures to
// reach the service are written to standard error as "[notify] " and the error's text, once per note.
class Center {
 public:
  // An empty address means the session bus.
  explicit Center(std::string bus_address = {});
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Sends the note and returns at once. "ActionInvoked" with the key "default" for its id runs the action;
  // any other action and "NotificationClosed" drop it unrun.
  void show(Note note, ClickAction on_click);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's own center, on the session bus; never destroyed.
Center& center();

// The click of a note: shows the window "main" and, for a note of one message, emits "mail-event" of type
// "openMessage" with its reference.
ClickAction click_action(const shell::AppHandle& app, std::optional<model::MessageRef> ref);

// Whether the window "main" has the input focus. Asked from any thread; the main thread answers. No window,
// or no answer within a second, counts as not focused.
bool main_window_focused();

}  // namespace notifications

namespace desktop {

// The new-mail sink: nothing when the account cannot be read, its notifications are off or the window "main"
// has the focus; otherwise the notes of notifications::notes_for, each with its click action.
void notify(const shell::AppHandle& app, const std::string& account_id,
            std::vector<model::MessageSummary> summaries);

}  // namespace desktop
