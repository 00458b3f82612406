// Resident memory of the benchmark process, read from /proc/self.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace benchmem {

// A "VmRSS" or "VmHWM" line of /proc/self/status in bytes; 0 when there is none.
inline std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stoul(line.substr(k.size())) * 1024;
  return 0;
}

// Resets the peak (VmHWM) to the current resident size; false where the kernel does not allow it.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace benchmem
