// The one error of the core, its conversions and the reply envelope of the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "records/json.h"

namespace error {

// Numbered 0..10 in this order; the order is part of the contract.
enum class Code : std::uint8_t {
  Auth,
  Unreachable,
  Timeout,
  Tls,
  SmtpAuth,
  SmtpRejected,
  TooLarge,
  NoFolder,
  NoAccount,
  Storage,
  Unknown,
};

inline constexpr std::string_view kCodeJsonNames[] = {"auth",      "unreachable",  "timeout",  "tls",
                                                      "smtpAuth",  "smtpRejected", "tooLarge", "noFolder",
                                                      "noAccount", "storage",      "unknown"};
inline constexpr const char* kCodeTextNames[] = {"Auth",      "Unreachable",  "Timeout",  "Tls",
                                                 "SmtpAuth",  "SmtpRejected", "TooLarge", "NoFolder",
                                                 "NoAccount", "Storage",      "Unknown"};

// "auth", "unreachable", ... (the JSON value of a code).
inline const char* json_name(Code code) {
  return kCodeJsonNames[static_cast<int>(code)].data();
}
// "Auth", "Unreachable", ... (used by the text form).
inline const char* text_name(Code code) {
  return kCodeTextNames[static_cast<int>(code)];
}

struct MailError {
  Code code = Code::Unknown;
  std::optional<std::string> detail;

  MailError() = default;
  explicit MailError(Code c) : code(c) {}
  MailError(Code c, std::string d) : code(c), detail(std::move(d)) {}

  static MailError with(Code c, std::string text) { return MailError(c, std::move(text)); }
  // An operating-system or stream error. TLS errors are recognised by their category, time-outs by
  // ETIMEDOUT; everything else is "unreachable". The detail is always the error's message, for an
  // operating-system error followed by " (os error N)".
  static MailError from(const std::error_code& ec);
  // A file or folder that could not be read or written: "storage" with the system's text and number.
  static MailError storage(int err);

  // "NoFolder" or "NoFolder: detail".
  std::string text() const;

  bool operator==(const MailError&) const = default;
};

// A value or a MailError; a MailError converts to the failure.
template <class T>
class [[nodiscard]] Result : public Expected<T, MailError> {
 public:
  using Expected<T, MailError>::Expected;
  Result(Expected<T, MailError> e) : Expected<T, MailError>(std::move(e)) {}
  Result(MailError err) : Expected<T, MailError>(std::in_place_index<1>, std::move(err)) {}
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(MailError err) : err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const MailError& error() const& { return *err_; }
  MailError&& error() && { return std::move(*err_); }

 private:
  std::optional<MailError> err_;
};

// The envelope of the result of every command that can fail, written as compact JSON:
//   {"ok":true,"data":DATA}
//   {"ok":false,"error":"CODE"}                      (the error has no detail)
//   {"ok":false,"error":"CODE","detail":"TEXT"}      (also "detail":"" for an empty detail)
class Reply {
 public:
  // The success form around the result's JSON text, already written.
  static Reply success_json(std::string data) {
    Reply r;
    r.v_.emplace<0>(std::move(data));
    return r;
  }
  // The success form around any value that has a json::Codec (records, lists, bool).
  template <class T>
  static Reply success(const T& value) {
    return success_json(json::write(value));
  }
  static Reply failure(MailError err) {
    Reply r;
    r.v_.emplace<1>(std::move(err));
    return r;
  }
  // The result of a command body: its value or its error.
  template <class T>
  static Reply of(Result<T> result) {
    if (result) return success(result.value());
    return failure(std::move(result).error());
  }

  bool ok() const { return v_.index() == 0; }
  // The envelope's JSON text; never fails.
  std::string write() const;

 private:
  Reply() = default;
  std::variant<std::string, MailError> v_;
};

// The operating system's text for an error number, with the number: "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace error

// error::Code is written as its JSON value ("noFolder"); it reads back the same way.
JSON_CODEC(error::Code)

inline void json::Codec<error::Code>::write(std::string& out, const error::Code& v) {
  json::detail::write_enum(out, static_cast<std::size_t>(v), error::kCodeJsonNames,
                           std::size(error::kCodeJsonNames));
}

inline bool json::Codec<error::Code>::read(const json::Value& in, error::Code& out, std::string& err) {
  std::size_t ordinal = 0;
  if (!json::detail::read_enum(in, "Code", error::kCodeJsonNames, std::size(error::kCodeJsonNames), ordinal,
                               err))
    return false;
  out = static_cast<error::Code>(ordinal);
  return true;
}

inline bool json::Codec<error::Code>::read(json::Cursor& in, error::Code& out) {
  return json::detail::read_via_value(in, out);
}
