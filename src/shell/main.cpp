// Entry point of the desktop program.
#include <cstdio>
#include <cstdlib>

#include "shell/app.h"
#include "store/cache.h"

int main(int argc, char** argv) {
  // Under Wayland the web view's DMA-BUF renderer stays off unless the user decided otherwise.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const int status = shell::run(argc, argv);
  cache::flush();  // flag changes still on their way to the folder caches
  std::fflush(nullptr);
  // Tasks still running on the runtime (an operation cut off after the flush limit) end with the process.
  std::_Exit(status);
}
