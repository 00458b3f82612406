// The start-up hook, the mail-event sink and the second-instance callback.
#pragma once

#include <string>
#include <vector>

#include "records/error.h"
#include "records/model.h"
#include "shell/app.h"

namespace startup {

// The start-up hook: data directory, first-run import, event sinks, window, tray, mailto links, showing,
// background work. Runs once on the main thread; an error ends the program.
error::Result<void> setup(const shell::AppHandle& app, const std::vector<std::string>& args);

// The mail-event sink: emits "mail-event" with the event's JSON to the window "main".
void emit_mail_event(const shell::AppHandle& app, const model::MailEvent& event);

// A second launch: its mailto links are queued and the window is shown unless an argument is "--hidden".
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The data directory under a data home: "<data home>/com.quenlor.mail", created (0700) when missing, made
// 0700 when it has another mode (a folder restored from a backup). An error when it cannot be created or is
// not a writable directory.
error::Result<std::string> prepare_data_dir(const std::string& data_home);

}  // namespace startup
