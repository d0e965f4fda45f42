// Test and benchmark helper: one io_context run by a background thread for as long as the object
// lives, so hosts made on its executor work while the caller's thread waits on them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace qv::p2p::testing {

class NetworkThread {
 public:
  NetworkThread() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~NetworkThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qv::p2p::testing
