// The update service for the end-to-end test of the self-update: an HTTPS server on loopback
// (the node tests' server with a test CA made at start) that serves the update manifest and the
// package of a folder, for the real program under Xvfb.
//
// Usage: update_test_server <folder>. The folder holds "package" and "package.minisig"; the
// server writes "ca.pem" and then "port". The manifest offers version 0.23.18 while the file
// "offer" exists and the running version 0.23.17 otherwise; serving the package removes "offer",
// so the restarted program finds itself up to date. Beside it, a listener that accepts
// connections and never answers ("silent-port"): as the network's web service it holds the node
// of the first start before it knows any relay. Runs until it is killed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "test_http_server.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string base64_of(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: update_test_server <folder>\n";
    return 2;
  }
  using qv::node::testing::TestHttpServer;
  using qv::node::testing::TestResponse;
  const std::filesystem::path folder = argv[1];
  const std::string package = read_file(folder / "package");
  const std::string signature = base64_of(read_file(folder / "package.minisig"));
  const auto tls = qv::node::testing::make_test_tls("127.0.0.1");
  std::ofstream(folder / "ca.pem") << tls.ca_pem;

  std::string base;
  TestHttpServer server(
      "127.0.0.1", 0,
      [&](const std::string& target) {
        TestResponse answer;
        answer.pause = std::chrono::milliseconds(0);
        if (target == "/package") {
          constexpr size_t kPiece = 1 << 20;
          for (size_t at = 0; at < package.size(); at += kPiece)
            answer.chunks.push_back(package.substr(at, kPiece));
          std::filesystem::remove(folder / "offer");
          return answer;
        }
        if (target != "/updates.json") {
          answer.status = 404;
          return answer;
        }
        const bool offer = std::filesystem::exists(folder / "offer");
        answer.chunks = {"{\"version\":\"" + std::string(offer ? "0.23.18" : "0.23.17") +
                         "\",\"notes\":\"road test\",\"pub_date\":\"2026-12-15T10:00:00Z\","
                         "\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
                         base + "/package\",\"signature\":\"" + signature +
                         "\"},\"linux-aarch64\":{\"url\":\"" + base +
                         "/package\",\"signature\":\"" + signature + "\"}}}"};
        return answer;
      },
      tls);
  base = server.base_url();

  boost::asio::io_context silent_io;
  boost::asio::ip::tcp::acceptor silent(silent_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::ofstream(folder / "silent-port") << silent.local_endpoint().port() << "\n";
  std::thread([&] {
    std::vector<boost::asio::ip::tcp::socket> held;
    for (;;) {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(silent_io);
      silent.accept(socket, error);
      if (!error) held.push_back(std::move(socket));
    }
  }).detach();
  {
    std::ofstream port(folder / "port.tmp");
    port << server.port() << "\n";
  }
  std::filesystem::rename(folder / "port.tmp", folder / "port");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
