/*
 * Drives a Dispatcher with scripted handlers and checks how calls are run and answered. Handlers
 * run on the dispatcher's workers, while the test thread pumps the loop on which the answers
 * arrive. The handlers' state is therefore locked or atomic, but recorded answers need no lock.
 * The tests cover calls overtaking each other, exceptions, closing, and many calls sent from
 * several threads.
 */
#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/pump.h"

namespace vel::shell {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

app::HttpRequest get(std::string path) {
  app::HttpRequest request;
  request.method = "GET";
  request.path = std::move(path);
  return request;
}

// Answers by path: "/slow" waits until "/quick" has been served (or gives up after a
// long while and says so), "/throw" throws, "/wait" waits for its context to end.
class Scripted : public app::Handler {
 public:
  // The interface makes serve const although the script must record progress, hence the mutable
  // members. Paths without a branch, such as "/late", would get a default response.
  app::HttpResponse serve(const app::HttpRequest& request) const override {
    app::HttpResponse response;
    if (request.path == "/throw") throw std::runtime_error("boom");
    if (request.path == "/quick") {
      std::lock_guard lock(mu_);
      quick_served_ = true;
      cv_.notify_all();
    } else if (request.path == "/slow") {
      std::unique_lock lock(mu_);
      // The predicate is checked before sleeping, so it does not matter if "/quick" was served
      // first. If one call blocked the other, the wait would end after 20 seconds with false and
      // the body would be "held back".
      bool met = cv_.wait_for(lock, 20s, [&] { return quick_served_; });
      response.body = met ? "after quick" : "held back";
    } else if (request.path == "/wait") {
      std::unique_lock lock(mu_);
      // Nothing notifies this local condition variable and the predicate stays false, so only the
      // end of the request's context can finish the wait. Its error text becomes the body.
      std::condition_variable_any cv;
      started_ = true;
      cv_.notify_all();
      Error e = request.ctx.wait(lock, cv, [] { return false; });
      response.status = 408;
      response.body = e.message();
    }
    return response;
  }

  void waitStarted() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable bool quick_served_ = false;  // guarded by mu_
  mutable bool started_ = false;       // guarded by mu_
};

// Filled by the Finish callbacks and read by the test on the same thread, so there is no mutex.
// The callbacks hold a plain pointer to this object, which must outlive every pending answer.
struct Answers {
  std::map<std::string, app::HttpResponse> by_path;
  std::map<std::string, int> calls;
  std::map<std::string, std::thread::id> threads;

  Dispatcher::Finish finishFor(const std::string& path) {
    return [this, path](app::HttpResponse response) {
      by_path[path] = std::move(response);
      ++calls[path];
      threads[path] = std::this_thread::get_id();
    };
  }
  // Uses count because operator[] would insert an empty response and make the path look answered.
  bool has(const std::string& path) const { return by_path.count(path) > 0; }
};

TEST(Dispatcher, SlowCallDoesNotHoldBackOthersAndAnswersArriveOnTheLoopThread) {
  Scripted handler;
  Dispatcher dispatcher(handler, 4);
  Answers answers;
  // The slow call goes first so that it is ahead of the one it depends on; a dispatcher running
  // calls strictly in turn would fail here.
  dispatcher.dispatch(get("/slow"), answers.finishFor("/slow"));
  dispatcher.dispatch(get("/quick"), answers.finishFor("/quick"));
  ASSERT_TRUE(pumpUntil([&] { return answers.has("/slow") && answers.has("/quick"); }));
  EXPECT_EQ(answers.by_path["/slow"].body, "after quick");
  EXPECT_EQ(answers.threads["/slow"], std::this_thread::get_id());
  EXPECT_EQ(answers.threads["/quick"], std::this_thread::get_id());
}

TEST(Dispatcher, ThrowingHandlerAnswers500) {
  Scripted handler;
  Dispatcher dispatcher(handler, 2);
  Answers answers;
  dispatcher.dispatch(get("/throw"), answers.finishFor("/throw"));
  ASSERT_TRUE(pumpUntil([&] { return answers.has("/throw"); }));
  EXPECT_EQ(answers.by_path["/throw"].status, 500);
  EXPECT_EQ(answers.by_path["/throw"].headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Dispatcher, CloseCancelsCallsInFlightAndRefusesNewOnes) {
  Scripted handler;
  // Declared outside the block because answers can still be delivered by the pumping below, after
  // the dispatcher has been destroyed.
  Answers answers;
  {
    Dispatcher dispatcher(handler, 2);
    dispatcher.dispatch(get("/wait"), answers.finishFor("/wait"));
    // Without this wait, close could come while the call is still queued, and the cancelling of a
    // running handler would go untested.
    handler.waitStarted();
    dispatcher.close();  // returns only once "/wait" has seen its context end
    dispatcher.dispatch(get("/late"), answers.finishFor("/late"));
  }
  ASSERT_TRUE(pumpUntil([&] { return answers.has("/wait") && answers.has("/late"); }));
  EXPECT_EQ(answers.by_path["/wait"].status, 408);
  EXPECT_EQ(answers.by_path["/wait"].body, "context canceled");
  EXPECT_EQ(answers.by_path["/late"].status, 503);
}

class Counting : public app::Handler {
 public:
  app::HttpResponse serve(const app::HttpRequest& request) const override {
    int now = ++running_;
    int seen = peak_.load();
    // Raises the peak without losing a higher value from another thread. With now 4 and seen 2, if
    // another call stores 3 first, the exchange fails, reloads seen as 3 and tries again; had it
    // stored 5, the loop would end.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Keeps calls running long enough to overlap, so that the peak says something about the worker
    // limit.
    std::this_thread::sleep_for(1ms);
    --running_;
    app::HttpResponse response;
    response.body = request.path;
    return response;
  }
  int peak() const { return peak_; }

 private:
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> peak_{0};
};

TEST(DispatcherConcurrency, EveryCallIsAnsweredExactlyOnceWithItsOwnAnswer) {
  Counting handler;
  constexpr int kCalls = 300;
  constexpr size_t kWorkers = 6;
  {
    Dispatcher dispatcher(handler, kWorkers);
    // Several threads dispatch at once, as the web view never does, to shake the queue.
    std::vector<std::jthread> senders;
    std::atomic<int> finished{0};
    std::vector<std::string> got(kCalls);
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&, t] {
        // Each sender takes every third number, so thread 1 sends 1, 4, up to 298 and no number is
        // sent twice.
        for (int i = t; i < kCalls; i += 3) {
          dispatcher.dispatch(get("/" + std::to_string(i)), [&, i](app::HttpResponse r) {
            // Appending exposes a repeated answer: call 7 answered twice would read "/7/7", where
            // plain assignment would hide it.
            got[i] += r.body;
            ++finished;
          });
        }
      });
    }
    // Destroying the jthreads joins them, so all 300 calls have been handed over before the loop
    // is pumped.
    senders.clear();
    ASSERT_TRUE(pumpUntil([&] { return finished == kCalls; }));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "/" + std::to_string(i));
  }
  EXPECT_LE(handler.peak(), static_cast<int>(kWorkers));
}

}  // namespace
}  // namespace vel::shell
