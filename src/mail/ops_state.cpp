// The operation state and the hidden-message filter. The queue itself lives beside it in the ops module.
#include <algorithm>

#include "mail/ops.h"

namespace ops {

Guarded& STATE = *new Guarded();  // never destroyed (see ops.h)
std::atomic<std::size_t> RUNNING{0};

bool idle() {
  const std::size_t waiting = with_state([](State& s) { return s.pending.size(); });
  if (waiting != 0) return false;
  return RUNNING.load() == 0;
}

model::MessagePage hide_leaving(model::MessagePage page) {
  with_state([&](State& s) {
    if (s.hidden.empty()) return;
    model::MessageRef ref;
    auto& list = page.messages;
    const auto kept = std::remove_if(list.begin(), list.end(), [&](const model::MessageSummary& m) {
      ref.account_id = m.account_id;
      ref.folder = m.folder;
      ref.uid = m.uid;
      return s.hidden.count(ref) > 0;
    });
    const auto dropped = static_cast<std::uint32_t>(list.end() - kept);
    list.erase(kept, list.end());
    page.total = page.total > dropped ? page.total - dropped : 0;
  });
  return page;
}

}  // namespace ops
