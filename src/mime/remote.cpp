// The pattern of HTML that loads content from other servers.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>

#include "mime/mime.h"

namespace mime {

namespace {

// Holds the compiled pattern, which stays null when compilation fails, and whether PCRE2 JIT
// compilation succeeded.
struct Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
};

// Compiles on the first call only; std::call_once makes concurrent first callers wait, and every
// later call returns the same object.
const Compiled& remote_code() {
  static Compiled compiled;
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr const char kPattern[] =
        "(?i)(?:src|srcset|background|poster)\\s*=\\s*[\"']?\\s*(?:https?:)?//"
        "|url\\(\\s*[\"']?\\s*(?:https?:)?//"
        "|@import\\s+[\"']\\s*(?:https?:)?//";
    int err = 0;
    PCRE2_SIZE offset = 0;
    compiled.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &err,
                                  &offset, nullptr);
    if (compiled.code) compiled.jit = pcre2_jit_compile(compiled.code, PCRE2_JIT_COMPLETE) == 0;
  });
  return compiled;
}

}  // namespace

const RemotePattern REMOTE{};

// True when such a reference appears anywhere in html; a failed compile or allocation gives false.
bool RemotePattern::search(std::string_view html) const {
  const Compiled& c = remote_code();
  if (!c.code) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c.code, nullptr);
  if (!md) return false;
  // Any negative rc, no match or a match error alike, counts as not found.
  const int rc =
      pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(html.data()), html.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

}  // namespace mime
