#pragma once
// A pool's way back to a test's loop that starts after the pool is built: until the loop is set
// the results run where they are handed over; once it has ended, the loop lets them go.
#include "framework/async/worker_pool.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zentill::testing {

class LoopSlot {
 public:
  [[nodiscard]] async::PostBack post_back() const {
    return [state = state_](std::function<void()> fn) {
      async::PostBack post;
      {
        std::lock_guard lock(state->mutex);
        post = state->post;
      }
      if (post) {
        post(std::move(fn));
      } else {
        fn();
      }
    };
  }
  void set(async::PostBack post) {
    std::lock_guard lock(state_->mutex);
    state_->post = std::move(post);
  }

 private:
  struct State {
    std::mutex mutex;
    async::PostBack post;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zentill::testing
