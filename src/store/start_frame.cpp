#include "store/start_frame.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "store/store.h"

namespace start_frame {

namespace {

constexpr std::string_view kMagic = "quenlor-start-frame 1\n";

bool consistent(const Picture& p) {
  return p.width > 0 && p.height > 0 && p.width <= MAX_SIDE && p.height <= MAX_SIDE &&
         p.stride >= p.width * 4 && p.stride % 4 == 0 &&
         p.pixels.size() == static_cast<std::size_t>(p.stride) * p.height;
}

// One line of three decimal numbers: width, height, stride.
std::optional<Picture> sizes(std::string_view line) {
  Picture p;
  std::uint32_t* out[] = {&p.width, &p.height, &p.stride};
  const char* at = line.data();
  const char* end = line.data() + line.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != ' ') return std::nullopt;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, *out[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return p;
}

}  // namespace

std::filesystem::path path() {
  return store::data_path("cache", "start-frame.bin");
}

std::string encode(std::string_view key, const Picture& picture) {
  std::string out;
  const std::string dims = std::to_string(picture.width) + " " + std::to_string(picture.height) + " " +
                           std::to_string(picture.stride) + "\n";
  out.reserve(kMagic.size() + key.size() + 1 + dims.size() + picture.pixels.size());
  out += kMagic;
  out += key;
  out += '\n';
  out += dims;
  out += picture.pixels;
  return out;
}

std::optional<Picture> decode(std::string file, std::string_view key) {
  std::string_view bytes = file;
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  const auto key_end = bytes.find('\n');
  if (key_end == std::string_view::npos || bytes.substr(0, key_end) != key) return std::nullopt;
  bytes.remove_prefix(key_end + 1);
  const auto dims_end = bytes.find('\n');
  if (dims_end == std::string_view::npos || dims_end > 64) return std::nullopt;
  auto picture = sizes(bytes.substr(0, dims_end));
  if (!picture) return std::nullopt;
  bytes.remove_prefix(dims_end + 1);
  file.erase(0, file.size() - bytes.size());
  picture->pixels = std::move(file);
  if (!consistent(*picture)) return std::nullopt;
  return picture;
}

error::Result<void> save(std::string_view key, const Picture& picture) {
  if (key.find('\n') != std::string_view::npos)
    return error::MailError(error::Code::Storage, "key with a line feed");
  if (!consistent(picture))
    return error::MailError(error::Code::Storage, "picture sizes do not fit its pixels");
  return store::write_file(path(), encode(key, picture), store::Sync::None);
}

std::optional<Picture> load(std::string_view key) {
  auto bytes = store::read_file(path());
  if (!bytes) return std::nullopt;
  return decode(std::move(*bytes), key);
}

void forget() {
  std::error_code ignored;
  std::filesystem::remove(path(), ignored);
}

}  // namespace start_frame
