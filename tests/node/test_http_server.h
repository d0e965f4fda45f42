// A real HTTP/1.1 server on a loopback address for the node's client tests, plain or TLS, run on
// its own thread. Each connection gets one answer made by the test's handler from the request's
// target; the body goes out in the handler's chunks with a pause between them, so the client sees
// them as separate pieces. A test TLS authority (CA and server certificate for the server's IP)
// is made at run time with OpenSSL.
//
// Tests only. Start with start(); the destructor stops the thread. Connections are served one at a
// time, which is all these tests need.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::node::testing {

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  // Content-Length: the sum of the chunks, a given value, or none (the body then ends with the
  // connection).
  bool declare_length = true;
  std::optional<std::uint64_t> declared_length;
  std::chrono::milliseconds pause{60};
  // Runs on the server's thread just before chunk i goes out, after the pause.
  std::function<void(std::size_t i)> before_chunk;
};

// A CA and a server certificate for one IP address, in PEM.
struct TestTls {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

inline std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

inline X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn,
                       bool ca, const std::string& ip, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:" + ip);
  }
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

inline TestTls make_test_tls(const std::string& ip) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, ca_key, nullptr, "Test CA", true, ip, 1);
  X509* server = make_cert(server_key, ca_key, ca, ip, false, ip, 2);
  TestTls tls;
  tls.ca_pem = pem_of_cert(ca);
  tls.cert_pem = pem_of_cert(server);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, server_key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  tls.key_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return tls;
}

class TestHttpServer {
 public:
  using Handler = std::function<TestResponse(const std::string& target)>;

  // port 0 picks a free one. With tls set, the server speaks HTTPS.
  TestHttpServer(std::string ip, unsigned short port, Handler handler,
                 std::optional<TestTls> tls = std::nullopt)
      : ip_(std::move(ip)), handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(ip_), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (tls) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(tls->cert_pem));
      ssl_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with a connection of our own.
    boost::asio::io_context wake_io;
    boost::asio::ip::tcp::socket wake(wake_io);
    wake.connect({boost::asio::ip::make_address(ip_), port_}, ignored);
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return port_; }
  std::string base_url() const {
    return std::string(ssl_ ? "https://" : "http://") + ip_ + ":" + std::to_string(port_);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  template <typename Stream>
  void answer(Stream& stream) {
    boost::system::error_code ec;
    boost::asio::streambuf buffer;
    boost::asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(boost::asio::buffers_begin(buffer.data()),
                     boost::asio::buffers_end(buffer.data()));
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    const TestResponse response = handler_(target);
    std::uint64_t total = 0;
    for (const auto& chunk : response.chunks) total += chunk.size();
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.declare_length)
      out += "Content-Length: " + std::to_string(response.declared_length.value_or(total)) + "\r\n";
    out += "\r\n";
    boost::asio::write(stream, boost::asio::buffer(out), ec);
    for (std::size_t i = 0; i < response.chunks.size(); ++i) {
      if (ec || stopping_) return;
      std::this_thread::sleep_for(response.pause);
      if (response.before_chunk) response.before_chunk(i);
      boost::asio::write(stream, boost::asio::buffer(response.chunks[i]), ec);
    }
  }

  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      if (ssl_) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, *ssl_);
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (!ec) {
          answer(stream);
          stream.shutdown(ec);
        }
      } else {
        answer(socket);
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  std::string ip_;
  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace qv::node::testing
