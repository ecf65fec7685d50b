#pragma once
// Runs bridge calls off the main thread, so the window stays responsive while an
// operation takes its time (up to 300 s) and several calls run at once. Answers go
// back to the main thread, where the web view wants them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge.h"
#include "core/context.h"

namespace vel::shell {

class Dispatcher {
 public:
  using Finish = std::function<void(app::HttpResponse)>;

  // `handler` must outlive the dispatcher. Workers are started as calls need them, up
  // to `maxWorkers`; calls beyond that wait their turn. Create and destroy it on the
  // thread that runs the default main context.
  Dispatcher(const app::Handler& handler, size_t maxWorkers);
  // Closes, then runs the finishes not yet delivered, here and now.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Serves `request` on a worker under the dispatcher's context. `finish` runs
  // exactly once, from the default main context (the GTK main loop): with the
  // handler's answer, a 500 when the handler threw, or a 503 once closed.
  void dispatch(app::HttpRequest request, Finish finish);

  // Cancels the calls in flight, answers the queued ones 503 and waits for the
  // workers. Their finishes run on the main context's next turn, or at destruction.
  void close();

 private:
  struct Job {
    app::HttpRequest request;
    Finish finish;
  };
  struct Done {
    Finish finish;
    app::HttpResponse response;
  };
  void work();
  app::HttpResponse serve(const app::HttpRequest& request) const;
  // Hands a finish to the main context. Workers only touch our own queue and an
  // eventfd, never GLib, so the hand-over is plain to see for ThreadSanitizer too.
  void post(Finish finish, app::HttpResponse response);
  void deliver();

  const app::Handler& handler_;
  const size_t max_workers_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;              // guarded by mu_
  size_t idle_ = 0;                    // guarded by mu_: workers waiting for a job
  bool closed_ = false;                // guarded by mu_
  std::vector<std::jthread> workers_;  // guarded by mu_ (joined by close())

  std::mutex done_mu_;
  std::deque<Done> done_;  // guarded by done_mu_
  int wake_fd_ = -1;       // eventfd: finishes are waiting
  unsigned watch_ = 0;     // GLib source of wake_fd_
};

}  // namespace vel::shell
