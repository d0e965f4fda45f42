// A real HTTPS server on loopback for the tests of the commands that post to the network's web
// service, with a certificate authority and a server certificate (for 127.0.0.1) made at test
// time with the OpenSSL API.
//
// The server runs on its own thread, answers one connection at a time with the test's answer (or,
// when asked, each connection on a thread of its own, for responders that hold their answer
// back), and records every request it read. Reads time out after a few seconds so a test never
// hangs; destroying the server stops the threads, so a responder that waits must be released
// first. The CA's PEM is written to a file for SSL_CERT_FILE.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// A key and a certificate, as PEM texts.
struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

namespace detail {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePointer = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline std::string pem_of(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when null).
inline CertificatePointer make_certificate(EVP_PKEY* key, const char* common_name, long serial,
                                           X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  CertificatePointer certificate(X509_new(), &X509_free);
  check(certificate != nullptr, "X509_new");
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signing");
  return certificate;
}

}  // namespace detail

// A CA and a server certificate for 127.0.0.1 issued by it.
struct TestAuthority {
  std::string authority_pem;
  TestCertificate server;
};

inline TestAuthority make_test_authority() {
  using namespace detail;
  KeyPointer authority_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPointer server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(authority_key && server_key, "key generation");
  CertificatePointer authority =
      make_certificate(authority_key.get(), "Quorvelane Test CA", 1, nullptr, nullptr, true);
  CertificatePointer server = make_certificate(server_key.get(), "127.0.0.1", 2, authority.get(),
                                               authority_key.get(), false);
  TestAuthority out;
  out.authority_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
  out.server.certificate_pem =
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  out.server.key_pem = pem_of([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

inline void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

// What the server sends back: a normal answer, or raw bytes written as they are (for answers
// that break off) before the connection closes. With `drip` set the bytes from `drip_from` on go
// out `drip_bytes` at a time with that pause between pieces (those before it at once); `hold`
// runs after the last byte, before the close.
struct TestAnswer {
  TestAnswer(unsigned status_code, std::string answer_body, std::string type = "application/json")
      : status(status_code), body(std::move(answer_body)), content_type(std::move(type)) {}
  static TestAnswer raw_bytes(std::string bytes) {
    TestAnswer answer(200, "");
    answer.raw = std::move(bytes);
    return answer;
  }

  unsigned status;
  std::string body;
  std::string content_type;
  std::optional<std::string> raw;
  std::chrono::milliseconds drip{0};
  std::size_t drip_bytes = 1;
  std::size_t drip_from = 0;
  std::function<void()> hold;
};

// How the server takes its connections.
enum class Connections { one_at_a_time, each_on_its_own_thread };

// Where a responder holds its answer back until the test lets it go. Every arrival is counted;
// the wait also ends by itself after a minute, so a test that fails early cannot hang a server.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }
  // True once `count` responders have arrived, false when the limit passes first.
  bool wait_for_arrivals(int count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

class TestHttpsServer {
 public:
  using Responder = std::function<TestAnswer(const RecordedRequest&)>;

  TestHttpsServer(const TestCertificate& certificate, Responder responder,
                  Connections connections = Connections::one_at_a_time)
      : ssl_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        responder_(std::move(responder)),
        concurrent_(connections == Connections::each_on_its_own_thread) {
    ssl_.use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
    ssl_.use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpsServer() {
    stopping_ = true;
    // Wakes the blocking accept with one last connection of our own.
    boost::system::error_code ignored;
    boost::asio::io_context waker;
    boost::asio::ip::tcp::socket socket(waker);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    for (std::thread& connection : connection_threads_) connection.join();
  }
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  unsigned short port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted, TLS handshakes that failed included.
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error || stopping_) break;
      ++connections_;
      if (concurrent_) {
        connection_threads_.emplace_back(
            [this, owned = std::move(socket)]() mutable { handle(std::move(owned)); });
      } else {
        handle(std::move(socket));
      }
    }
  }

  template <typename Stream>
  static void write_bytes(Stream& stream, const std::string& bytes, const TestAnswer& answer,
                          boost::system::error_code& error) {
    if (answer.drip.count() == 0) {
      boost::asio::write(stream, boost::asio::buffer(bytes), error);
      return;
    }
    const std::size_t at_once = std::min(answer.drip_from, bytes.size());
    if (at_once > 0) boost::asio::write(stream, boost::asio::buffer(bytes.data(), at_once), error);
    for (std::size_t at = at_once; at < bytes.size() && !error; at += answer.drip_bytes) {
      std::this_thread::sleep_for(answer.drip);
      boost::asio::write(
          stream,
          boost::asio::buffer(bytes.data() + at, std::min(answer.drip_bytes, bytes.size() - at)),
          error);
    }
  }

  void handle(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), ssl_);
    boost::system::error_code error;
    stream.handshake(boost::asio::ssl::stream_base::server, error);
    if (error) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, error);
    if (error) return;
    RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()),
                             std::string(request[http::field::content_type]), request.body()};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    const TestAnswer answer = responder_(recorded);
    if (answer.raw) {
      write_bytes(stream, *answer.raw, answer, error);
    } else if (answer.drip.count() != 0) {
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      response.set(http::field::content_type, answer.content_type);
      response.body() = answer.body;
      response.prepare_payload();
      response.keep_alive(false);
      std::ostringstream text;
      text << response;
      write_bytes(stream, text.str(), answer, error);
    } else {
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      response.set(http::field::content_type, answer.content_type);
      response.body() = answer.body;
      response.prepare_payload();
      response.keep_alive(false);
      http::write(stream, response, error);
    }
    if (answer.hold) answer.hold();
    stream.shutdown(error);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Responder responder_;
  bool concurrent_ = false;
  std::vector<std::thread> connection_threads_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace qv::test
