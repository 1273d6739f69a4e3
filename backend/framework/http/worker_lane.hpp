#pragma once
// Worker threads of their own for long reads (reports over months of rows). The shared pool of
// `after_off_loop` serves short jobs such as password hashing; a long read queued there would make
// a login wait behind it. Results still come back to the event loop.
#include "framework/http/response.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zentill::http {

class WorkerLane {
 public:
  explicit WorkerLane(std::size_t threads);
  ~WorkerLane();
  WorkerLane(const WorkerLane&) = delete;
  WorkerLane& operator=(const WorkerLane&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// As after_off_loop, with `work` run on `lane`. The way back to the loop passes through the shared
// pool as an empty job, which never holds a pool thread for longer than a hand-over.
template <class Result>
Response after_on_lane(WorkerLane& lane, std::function<Result()> work, std::function<Response(Result)> then) {
  Response r;
  r.deferred = [&lane, work = std::move(work),
                then = std::move(then)](std::function<void(Response::Continuation)> resume) {
    auto result = std::make_shared<std::optional<Result>>();
    auto failure = std::make_shared<std::exception_ptr>();
    lane.post([work, then, resume, result, failure] {
      try {
        result->emplace(work());
      } catch (...) {
        *failure = std::current_exception();
      }
      run_off_loop([] {},
                   [then, resume, result, failure] {
                     resume([then, result, failure]() -> Response {
                       if (*failure) std::rethrow_exception(*failure);
                       return then(std::move(**result));
                     });
                   });
    });
  };
  return r;
}

}  // namespace zentill::http
