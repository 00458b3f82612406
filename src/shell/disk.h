// The shell's own file work (the window's geometry, the start frame and start screen kept for the next start)
// runs here, away from the main thread: a sync, rename or unlink waits as long as the disk holds it (seconds
// on a network home folder), and the window must answer meanwhile. Jobs run one at a time on the pool for
// blocking work, in the order they were handed over, so that a removal handed over after a save lands after
// it.
#pragma once

#include <chrono>
#include <functional>

namespace disk {

// Runs the job after every job handed over before it. Safe from any thread.
void run(std::function<void()> job);

// Calls `done` on the main thread once every job handed over before this call has ended, or once `limit` has
// passed, whichever comes first; never both. Main thread.
void when_written(std::chrono::milliseconds limit, std::function<void()> done);

}  // namespace disk
