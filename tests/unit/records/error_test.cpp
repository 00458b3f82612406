// The error model: conversions from I/O errors, the text form, and the reply envelope.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include "records/error.h"
#include "records/model.h"

namespace {

using error::Code;
using error::MailError;
using error::Reply;

// Each conversion keeps the kind as a Code and the message as the detail; for an OS error the
// detail also carries the raw value, so a timed-out errc reads as its message, then " (os error ",
// the platform's ETIMEDOUT number and ")".
TEST(ErrorFromIo, KindsAndDetail) {
  MailError t = MailError::from(std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(t.code, Code::Timeout);
  EXPECT_EQ(t.detail, std::make_error_code(std::errc::timed_out).message() + " (os error " +
                          std::to_string(ETIMEDOUT) + ")");
  // The asio enumerators map to the same kinds by value: a refused connection and an end of stream
  // both count as Unreachable.
  EXPECT_EQ(MailError::from(asio::error::timed_out).code, Code::Timeout);
  EXPECT_EQ(MailError::from(asio::error::connection_refused).code, Code::Unreachable);
  EXPECT_EQ(MailError::from(asio::error::eof).code, Code::Unreachable);
  // For eof the detail is the message alone, with no os error suffix, because eof belongs to
  // asio's misc category and not to the system one.
  EXPECT_EQ(*MailError::from(asio::error::eof).detail, asio::error_code(asio::error::eof).message());
  // A TLS error wraps the TLS library's own value: recognised by its category, whatever the code.
  const std::error_code cert(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED),
                             asio::error::get_ssl_category());
  EXPECT_EQ(MailError::from(cert).code, Code::Tls);
  // The category decides: a value equal to ETIMEDOUT still gives Tls when it arrives in the TLS
  // category.
  const std::error_code timed_out_value_in_tls(ETIMEDOUT, asio::error::get_ssl_category());
  EXPECT_EQ(MailError::from(timed_out_value_in_tls).code, Code::Tls);
  // A close without close_notify is a closed connection.
  EXPECT_EQ(MailError::from(asio::ssl::error::stream_truncated).code, Code::Unreachable);
}

// Binding port 0 lets the OS pick a free port, and closing the acceptor at once leaves nothing
// listening there, so the loopback connect is refused for real.
TEST(ErrorFromIo, RealRefusedConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  acceptor.close();
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(endpoint, ec);
  ASSERT_TRUE(ec);
  MailError e = MailError::from(ec);
  EXPECT_EQ(e.code, Code::Unreachable);
  // A refusal from the system carries the same os error suffix as the synthetic timeout above,
  // here with ECONNREFUSED.
  EXPECT_EQ(*e.detail, ec.message() + " (os error " + std::to_string(ECONNREFUSED) + ")");
}

// A self-signed certificate, made in memory for the failing handshake below.
struct SelfSigned {
  std::string cert_pem, key_pem;
  // Makes a P-256 key and a certificate valid from one minute ago to one hour ahead, with subject
  // and issuer both CN=localhost, signs it with its own key, and copies both out as PEM text
  // before freeing the OpenSSL objects.
  SelfSigned() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting validity 60 seconds in the past keeps a small clock difference from making the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Setting the issuer equal to the subject, and signing with the certificate's own key, makes
    // it self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data;
    // BIO_get_mem_data returns the length and points data into the BIO's own buffer, so the text
    // has to be copied before BIO_free releases it.
    long n = BIO_get_mem_data(b, &data);
    cert_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    key_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

// The server presents the in-memory certificate, the client verifies peers with no trust anchors
// loaded, so the client's handshake fails with a TLS-category error.
TEST(ErrorFromIo, RealCertificateFailureIsTls) {
  SelfSigned cert;
  asio::io_context io;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  server_ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.set_verify_mode(asio::ssl::verify_peer);  // no trust anchors: the certificate cannot verify

  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::stream<asio::ip::tcp::socket> server(io, server_ctx);
  asio::ssl::stream<asio::ip::tcp::socket> client(io, client_ctx);
  // The server's handshake result is ignored; only the client's error is checked.
  acceptor.async_accept(server.lowest_layer(), [&](asio::error_code ec) {
    if (!ec) server.async_handshake(asio::ssl::stream_base::server, [](asio::error_code) {});
  });
  asio::error_code result;
  bool done = false;
  // A failed connect is kept as the result too, so the assertions below report it rather than
  // hanging.
  client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](asio::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    client.async_handshake(asio::ssl::stream_base::client, [&](asio::error_code ec2) {
      result = ec2;
      done = true;
      asio::error_code ignored;
      // Closing the server side once the client is done ends its pending handshake, so the context
      // runs out of work and run_for returns before its limit.
      server.lowest_layer().close(ignored);
    });
  });
  // done stays false if nothing finished within ten seconds, and the first assertion then fails.
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  ASSERT_TRUE(result);
  MailError e = MailError::from(result);
  EXPECT_EQ(e.code, Code::Tls) << result.message();
  // A TLS error's detail is its message alone, without the os error suffix.
  EXPECT_EQ(*e.detail, result.message());
}

// text() is the bare name when there is no detail and "name: detail" otherwise, so an empty detail
// still adds the colon and space.
TEST(ErrorText, NameAndDetail) {
  EXPECT_EQ(MailError(Code::NoFolder).text(), "NoFolder");
  EXPECT_EQ(MailError(Code::NoFolder, "Archive").text(), "NoFolder: Archive");
  EXPECT_EQ(MailError(Code::SmtpRejected, "").text(), "SmtpRejected: ");
  EXPECT_EQ(MailError::with(Code::Tls, "x"), MailError(Code::Tls, "x"));
  const char* names[] = {"Auth",     "Unreachable", "Timeout",   "Tls",     "SmtpAuth", "SmtpRejected",
                         "TooLarge", "NoFolder",    "NoAccount", "Storage", "Unknown"};
  const char* values[] = {"auth",     "unreachable", "timeout",   "tls",     "smtpAuth", "smtpRejected",
                          "tooLarge", "noFolder",    "noAccount", "storage", "unknown"};
  // Values 0 to 10 cover the eleven codes in order; text_name gives the capitalised form,
  // json_name the lower camel case form, and writing a Code gives that JSON name in quotes.
  for (int i = 0; i <= 10; ++i) {
    EXPECT_STREQ(error::text_name(static_cast<Code>(i)), names[i]);
    EXPECT_STREQ(error::json_name(static_cast<Code>(i)), values[i]);
    EXPECT_EQ(json::write(static_cast<Code>(i)), std::string("\"") + values[i] + "\"");
  }
}

// A success always has ok and data; a failure has ok and error, plus detail whenever one is set,
// even an empty one.
TEST(ReplyEnvelope, FourShapesByteForByte) {
  EXPECT_EQ(Reply::success(false).write(), R"({"ok":true,"data":false})");
  EXPECT_EQ(Reply::success(true).write(), R"({"ok":true,"data":true})");
  EXPECT_EQ(Reply::failure(MailError(Code::NoAccount)).write(), R"({"ok":false,"error":"noAccount"})");
  EXPECT_EQ(Reply::failure(MailError(Code::SmtpAuth, "535 bad")).write(),
            R"({"ok":false,"error":"smtpAuth","detail":"535 bad"})");
  EXPECT_EQ(Reply::failure(MailError(Code::Storage, "")).write(),
            R"({"ok":false,"error":"storage","detail":""})");
  EXPECT_EQ(Reply::failure(MailError(Code::Unknown, "say \"hi\"\nnow \xC3\xA4\x01")).write(),
            "{\"ok\":false,\"error\":\"unknown\",\"detail\":\"say \\\"hi\\\"\\nnow \xC3\xA4\\u0001\"}");
  // A byte that cannot be valid UTF-8, such as 0xFF, is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(Reply::failure(MailError(Code::Unknown, "bad \xFF")).write(),
            "{\"ok\":false,\"error\":\"unknown\",\"detail\":\"bad \xEF\xBF\xBD\"}");
}

// Reply::of gives success with the value as data for an ok Result, and failure with its error
// otherwise.
TEST(ReplyEnvelope, FromResults) {
  EXPECT_EQ(Reply::of(error::Result<bool>(true)).write(), R"({"ok":true,"data":true})");
  EXPECT_EQ(Reply::of(error::Result<bool>(MailError(Code::Auth))).write(), R"({"ok":false,"error":"auth"})");
  EXPECT_FALSE(Reply::of(error::Result<bool>(MailError(Code::Auth))).ok());
  // An empty Undone writes as an empty object, with its draft key left out entirely.
  EXPECT_EQ(Reply::of(error::Result<model::Undone>(model::Undone{})).write(), R"({"ok":true,"data":{}})");
  EXPECT_EQ(Reply::of(error::Result<std::vector<model::Folder>>(std::vector<model::Folder>{})).write(),
            R"({"ok":true,"data":[]})");
  // An empty string and a zero are still written, under the camel case keys opId and delayMs.
  EXPECT_EQ(Reply::of(error::Result<model::PendingOp>(model::PendingOp{"", 0})).write(),
            R"({"ok":true,"data":{"opId":"","delayMs":0}})");
  // Fields left at their defaults all appear, empty lists as [] and updatedAt as 0, and account_id
  // is written as accountId.
  model::Draft d;
  d.id = "d";
  d.account_id = "a";
  EXPECT_EQ(Reply::success(model::Undone{d}).write(),
            R"({"ok":true,"data":{"draft":{"id":"d","accountId":"a","from":"","to":[],"cc":[],"bcc":[],)"
            R"("subject":"","html":"","attachments":[],"updatedAt":0}}})");
  // success_json takes data that is already JSON text and places it as the value of data
  // unchanged.
  EXPECT_EQ(Reply::success_json("[1]").write(), R"({"ok":true,"data":[1]})");
}

}  // namespace
