// Entry point of the desktop program (placeholder until the shell lands).
#include <cstdio>

#include "embedded.h"

int main() {
  std::printf("quenlor-mail %s: %zu embedded files\n", QUENLOR_VERSION, assets::embedded_files().size());
  return 0;
}
