// An unbounded queue of events between the network side and the node: the network side pushes
// from its strand without ever waiting, the node takes one event at a time when its own step is
// done. Nothing is dropped while the node is busy, so pings, flow control and reading go on.
//
// push() may be called from any thread; next() and try_next() by one consumer at a time, from
// any executor (the awaiting coroutine resumes on its own executor).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::p2p {

template <typename Event>
class EventQueue {
 public:
  void push(Event event) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      wake = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (wake) wake();
  }

  std::optional<Event> try_next() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  boost::asio::awaitable<Event> next() {
    for (;;) {
      if (auto event = try_next()) co_return std::move(*event);
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared] {
              auto executor = boost::asio::get_associated_executor(*shared);
              boost::asio::post(executor, std::move(*shared));
            };
            std::unique_lock lock(mutex_);
            if (!events_.empty()) {
              lock.unlock();
              resume();
              return;
            }
            waiter_ = resume;
          },
          boost::asio::use_awaitable);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Event> events_;
  std::function<void()> waiter_;
};

}  // namespace qv::p2p
