// A queue of events between the network side and the node: the network side pushes from its
// strand without ever waiting, the node takes one event at a time when its own step is done, so
// pings, flow control and reading go on while the node is busy. A lane may be given a bound;
// an event pushed to a full lane is dropped and push() says so.
//
// The queue has one or more lanes, each first in, first out. A consumer takes from the first lane
// that holds an event, so an earlier lane's events always come out before a later lane's: the
// host gives its swarm and each behaviour a lane of its own, in the order they are polled.
//
// push() may be called from any thread; next() and try_next() by one consumer at a time, from
// any executor (the awaiting coroutine resumes on its own executor).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::p2p {

template <typename Event>
class EventQueue {
 public:
  explicit EventQueue(std::size_t lanes = 1)
      : lanes_(lanes == 0 ? 1 : lanes), bounds_(lanes_.size(), 0) {}

  std::size_t lanes() const { return lanes_.size(); }

  // At most `max` events wait in `lane` (0: no bound, the default).
  void bound_lane(std::size_t lane, std::size_t max) {
    std::lock_guard lock(mutex_);
    bounds_[lane < lanes_.size() ? lane : lanes_.size() - 1] = max;
  }

  // A lane past the last one counts as the last. False when the lane is full and the event was
  // dropped.
  bool push(Event event, std::size_t lane = 0) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      const std::size_t index = lane < lanes_.size() ? lane : lanes_.size() - 1;
      if (bounds_[index] != 0 && lanes_[index].size() >= bounds_[index]) return false;
      lanes_[index].push_back(std::move(event));
      ++count_;
      wake = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (wake) wake();
    return true;
  }

  std::optional<Event> try_next() {
    std::lock_guard lock(mutex_);
    for (auto& lane : lanes_) {
      if (lane.empty()) continue;
      Event event = std::move(lane.front());
      lane.pop_front();
      --count_;
      return event;
    }
    return std::nullopt;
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
            if (count_ != 0) {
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
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::deque<Event>> lanes_;
  std::vector<std::size_t> bounds_;
  std::size_t count_ = 0;
  std::function<void()> waiter_;
};

}  // namespace qv::p2p
