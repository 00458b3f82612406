// The updater's result: a value or the text of the failure (the text the interface's rejected call carries).
#pragma once

#include <string>

#include "records/expected.h"

namespace updater {

template <class T>
using Outcome = error::Expected<T, std::string>;
struct Done {};
using Status = Outcome<Done>;
inline Status ok() {
  return Status(Done{});
}

}  // namespace updater
