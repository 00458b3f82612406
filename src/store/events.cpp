/*
 * Defines the two sink slots. init fills each slot once. notify and emit call the installed sink
 * only when it holds a callable, and otherwise drop their arguments.
 */
#include "store/events.h"

namespace events {

Slot<EmitSink> EMIT;
Slot<NotifySink> NOTIFY;

void init(EmitSink emit, NotifySink notify) {
  EMIT.fill(std::move(emit));
  NOTIFY.fill(std::move(notify));
}

void notify(std::string account_id, std::vector<model::MessageSummary> summaries) {
  if (const auto* sink = NOTIFY.get(); sink && *sink) (*sink)(std::move(account_id), std::move(summaries));
}

void emit(model::MailEvent event) {
  if (const auto* sink = EMIT.get(); sink && *sink) (*sink)(std::move(event));
}

}  // namespace events
