/*
 * Builds MailError values from system and stream errors and writes errors and replies as text and
 * JSON. from picks the code by category first, then by time-out, and falls back to unreachable.
 * Reply::write assembles the envelope by concatenation, inserting the success data verbatim as
 * already-written JSON.
 */
#include "records/error.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

namespace error {

MailError MailError::from(const std::error_code& ec) {
  const auto& cat = ec.category();
  Code code;
  if (cat == asio::error::get_ssl_category() || cat == asio::ssl::error::get_stream_category()) {
    // A close without close_notify is a closed connection, not a TLS fault.
    code = ec == asio::ssl::error::stream_truncated ? Code::Unreachable : Code::Tls;
  } else if (ec == std::errc::timed_out || ec == asio::error::timed_out) {
    code = Code::Timeout;
  } else {
    code = Code::Unreachable;
  }
  // An operating-system error carries its number, as "Connection refused (os error 111)".
  std::string detail = ec.message();
  // Only system and generic errors get the number; a TLS error's detail is its message alone.
  if (cat == std::system_category() || cat == std::generic_category() ||
      cat == asio::error::get_system_category()) {
    detail += " (os error ";
    detail += std::to_string(ec.value());
    detail += ')';
  }
  return MailError(code, std::move(detail));
}

MailError MailError::storage(int err) {
  return MailError(Code::Storage, os_error_text(err));
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string MailError::text() const {
  std::string out = text_name(code);
  if (detail) {
    out += ": ";
    out += *detail;
  }
  return out;
}

std::string Reply::write() const {
  if (v_.index() == 0) {
    const std::string& data = std::get<0>(v_);
    std::string out;
    // 20 bytes cover the fixed wrapper `{"ok":true,"data":` (18 characters) plus the closing
    // brace.
    out.reserve(data.size() + 20);
    out += "{\"ok\":true,\"data\":";
    out += data;
    out += '}';
    return out;
  }
  const MailError& err = std::get<1>(v_);
  std::string out = "{\"ok\":false,\"error\":";
  json::write_string(out, json_name(err.code));
  // Only a present detail is written, so an empty detail still yields "detail":"" while none omits
  // the key.
  if (err.detail) {
    out += ",\"detail\":";
    json::write_string(out, *err.detail);
  }
  out += '}';
  return out;
}

}  // namespace error
