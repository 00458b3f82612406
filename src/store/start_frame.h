// The start frame: a picture of the window's content as the mail screen last showed it, kept in
// "cache/start-frame.bin" (mode 0600 like every store file) so that the next start can show it before the web
// process is up. It holds what the start screen holds (store/start_screen.h), drawn. Beside the pixels it
// keeps its key: the text that names everything the picture depends on (window size, scale, theme, accounts,
// language, text size). A picture is given back only for the same key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/error.h"

namespace start_frame {

// Pixels in the toolkit's 32-bit premultiplied ARGB layout, `stride` bytes a line, `height` lines.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::string pixels;
};

// Pictures larger than this on a side are not kept.
inline constexpr std::uint32_t MAX_SIDE = 16384;

// "<data root>/cache/start-frame.bin".
std::filesystem::path path();

// How many times the kept picture was removed so far (forget): a picture taken before a removal may show what
// the removal was for.
std::uint64_t removals();

// Replaces the kept picture (atomically, not flushed to the disk: it is a cache). A picture whose sizes do
// not fit its pixels, or a key with a line feed, is refused. With `taken_at` (removals() when the picture was
// taken), a picture taken before a later removal is not kept: the call does nothing and succeeds.
error::Result<void> save(std::string_view key, const Picture& picture,
                         std::optional<std::uint64_t> taken_at = std::nullopt);

// The kept picture when its key is `key`; nothing when none is kept, it is unreadable or damaged, or its key
// differs.
std::optional<Picture> load(std::string_view key);

// The key of the kept picture, whatever it is; nothing when none can be read (for the word of a start that
// opens without it).
std::optional<std::string> kept_key();

// Removes the kept picture because what it shows must go (an account was removed): one being saved meanwhile
// is removed once written, and one taken before this call is not kept later (see save).
void forget();

// Removes the kept picture because it no longer shows the screen of the next start; a newer picture may be
// saved after it.
void discard();

// The file's bytes for a key and a picture, and back (exposed for tests).
std::string encode(std::string_view key, const Picture& picture);
std::optional<Picture> decode(std::string bytes, std::string_view key);

}  // namespace start_frame
