// Entry point of the desktop program.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app.h"
#include "store/cache.h"

namespace {

// glibc's malloc raises its mmap threshold to the size of the largest block freed so far (a window-sized
// frame, a decompressed file) and from then on keeps freed blocks up to that size, and up to twice that at
// the top of the heap, inside the heap for good: a start leaves megabytes there that nothing uses again. A
// fixed threshold turns that off: large blocks get mappings of their own, returned when they are freed.
constexpr int kMmapThreshold = 128 * 1024;

// Must run before any other thread starts (setenv). WebKit's web and network processes, started later from
// this environment, read the same setting from GLIBC_TUNABLES. A user who set GLIBC_TUNABLES decided about
// malloc: then nothing changes.
void keep_heaps_small() {
  if (std::getenv("GLIBC_TUNABLES")) return;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  setenv("GLIBC_TUNABLES", ("glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold)).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  keep_heaps_small();
  // Under Wayland the web view's DMA-BUF renderer stays off unless the user decided otherwise.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const int status = shell::run(argc, argv);
  cache::flush();  // flag changes still on their way to the folder caches
  std::fflush(nullptr);
  // Tasks still running on the runtime (an operation cut off after the flush limit) end with the process.
  std::_Exit(status);
}
