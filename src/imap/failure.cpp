#include "imap/failure.h"

#include "records/text.h"

namespace imap {

error::MailError mail_error(Failure failure) {
  if (auto* mail = std::get_if<Failure::Mail>(&failure.v)) return std::move(*mail);
  auto& server = std::get<Failure::Server>(failure.v);
  const auto blank = server.code.find(' ');
  const std::string first = text::ascii_upper(server.code.substr(0, blank));
  error::Code code = error::Code::Unknown;
  if (first == "LIMIT" || first == "TOOBIG" || first == "OVERQUOTA") {
    code = error::Code::TooLarge;
  } else if (first == "TRYCREATE" || first == "NONEXISTENT") {
    code = error::Code::NoFolder;
  } else if (first == "UNAVAILABLE") {
    code = error::Code::Unreachable;
  }
  if (server.code.empty()) return error::MailError(code, std::move(server.text));
  return error::MailError(code, "[" + server.code + "] " + server.text);
}

}  // namespace imap
