// Test fixture: hosts on a loopback network run by one background thread, with helpers that
// wait (bounded) for a given kind of event.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "network_thread.h"
#include "p2p/host.h"

namespace qv::p2p::testing {

inline HostConfig loopback_config() {
  HostConfig config;
  config.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  return config;
}

// Takes events until one of type T arrives (others are dropped); nothing after `limit`.
template <typename T>
std::optional<T> wait_for(Host& host, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto event = host.try_next_event()) {
      if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

inline Multiaddr address_of(const Host& host) {
  return host.listen_addresses().front().with(MultiaddrProtocol::p2p,
                                              host.local_peer_id().to_text());
}

}  // namespace qv::p2p::testing
