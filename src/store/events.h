// The two ways the core tells the outside world something while no command runs: the mail-event sink (events
// for the interface) and the new-mail sink (desktop notifications). The application shell installs both once
// at start-up; until then, and in a core without a shell, events and notifications are simply discarded.
// Sinks are called on the caller's thread, possibly from several threads at once, and never report back.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "records/model.h"

namespace events {

using EmitSink = std::function<void(model::MailEvent event)>;
using NotifySink = std::function<void(std::string account_id, std::vector<model::MessageSummary> summaries)>;

// A process-wide slot filled at most once; a filled slot is read without a lock and lives until the process
// ends.
template <class Sink>
class Slot {
 public:
  // Takes the sink when the slot is empty (true); otherwise the sink is destroyed unused (false).
  bool fill(Sink sink) {
    auto* fresh = new Sink(std::move(sink));
    const Sink* expected = nullptr;
    if (sink_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  const Sink* get() const { return sink_.load(std::memory_order_acquire); }

 private:
  std::atomic<const Sink*> sink_{nullptr};
};

extern Slot<EmitSink> EMIT;
extern Slot<NotifySink> NOTIFY;

// Fills each slot that is still empty; a sink whose slot is already filled is destroyed without being called.
void init(EmitSink emit, NotifySink notify);

// Hands an account's new messages to the new-mail sink, or drops them when none is installed.
void notify(std::string account_id, std::vector<model::MessageSummary> summaries);

// Hands an event to the mail-event sink, or drops it when none is installed.
void emit(model::MailEvent event);

}  // namespace events
