// Resident memory of the benchmark process, read from /proc/self.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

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

// The peak resident memory of one measured call above the resident size when the meter was made, reported as
// the counter "peak_x", a multiple of the input's size:
//   benchmem::PeakMeter meter;   // after freeing what earlier runs left
//   meter.start(); read(...); meter.stop();
//   meter.report(state, size);
class PeakMeter {
 public:
  PeakMeter() {
    malloc_trim(0);
    before_ = status_bytes("VmRSS");
  }
  void start() { reset_ = reset_peak(); }
  void stop() { peak_ = status_bytes("VmHWM"); }
  void report(benchmark::State& state, std::size_t size) const {
    const double above = peak_ > before_ ? static_cast<double>(peak_ - before_) : 0;
    state.counters["peak_x"] = reset_ ? above / static_cast<double>(size) : -1;
    if (!reset_) state.SetLabel("VmHWM could not be reset; peak_x not measured");
  }

 private:
  std::size_t before_ = 0, peak_ = 0;
  bool reset_ = false;
};

}  // namespace benchmem
