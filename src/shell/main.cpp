// Entry point of the desktop program.
#include <cstdio>
#include <cstdlib>

#include "shell/app.h"
#include "store/cache.h"

int main(int argc, char** argv) {
  // Under Wayland the web view's DMA-BUF renderer stays off unless the user decided otherwise.
  if (std::getenv("WAYLAND_DISPLAY") && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // The web view draws without accelerated compositing (see window.cpp): its renderer hands frames over in
  // shared memory unless the user decided otherwise. Probing for GPU buffers instead loads Mesa and LLVM into
  // the program and its web process (about 80 MB of PSS together, and their loading time) for nothing.
  if (!std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM")) setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 0);
  const int status = shell::run(argc, argv);
  cache::flush();  // flag changes still on their way to the folder caches
  std::fflush(nullptr);
  // Tasks still running on the runtime (an operation cut off after the flush limit) end with the process.
  std::_Exit(status);
}
