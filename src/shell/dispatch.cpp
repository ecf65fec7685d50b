#define G_LOG_DOMAIN "velloran-shell"
#include "shell/dispatch.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "shell/exchange.h"

namespace vel::shell {

Dispatcher::Dispatcher(const app::Handler& handler, size_t maxWorkers)
    : handler_(handler), max_workers_(maxWorkers == 0 ? 1 : maxWorkers) {
  std::tie(ctx_, cancel_) = withCancel(Context::background());
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Only when the process has run out of descriptors; nothing could be served then.
  if (wake_fd_ < 0) g_error("eventfd: %s", g_strerror(errno));
  watch_ = g_unix_fd_add(
      wake_fd_, G_IO_IN,
      [](int, GIOCondition, gpointer data) -> gboolean {
        static_cast<Dispatcher*>(data)->deliver();
        return G_SOURCE_CONTINUE;
      },
      this);
}

Dispatcher::~Dispatcher() {
  close();
  g_source_remove(watch_);
  deliver();
  ::close(wake_fd_);
}

void Dispatcher::dispatch(app::HttpRequest request, Finish finish) {
  request.ctx = ctx_;
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    post(std::move(finish), plainResponse(503, "shutting down"));
    return;
  }
  queue_.push_back(Job{std::move(request), std::move(finish)});
  // A worker counted as idle may not have woken for an earlier job yet, so compare
  // the queue with the idle count rather than asking whether anyone is idle.
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
}

void Dispatcher::close() {
  std::deque<Job> refused;
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    refused.swap(queue_);
    workers.swap(workers_);
  }
  cancel_();
  cv_.notify_all();
  for (Job& job : refused) post(std::move(job.finish), plainResponse(503, "shutting down"));
  workers.clear();  // joins: the calls in flight see their context cancelled
}

void Dispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    app::HttpResponse response = serve(job.request);
    post(std::move(job.finish), std::move(response));
    lock.lock();
  }
}

app::HttpResponse Dispatcher::serve(const app::HttpRequest& request) const {
  // An exception must not take the window down, and the page must get an answer.
  try {
    return handler_.serve(request);
  } catch (const std::exception& e) {
    g_critical("bridge handler failed on %s %s: %s", request.method.c_str(), request.path.c_str(),
               e.what());
  } catch (...) {
    g_critical("bridge handler failed on %s %s", request.method.c_str(), request.path.c_str());
  }
  return plainResponse(500, "internal error");
}

void Dispatcher::post(Finish finish, app::HttpResponse response) {
  {
    std::lock_guard lock(done_mu_);
    done_.push_back(Done{std::move(finish), std::move(response)});
  }
  uint64_t one = 1;
  // Cannot fail short of a full counter, which would still leave it readable.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void Dispatcher::deliver() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
  std::deque<Done> ready;
  {
    std::lock_guard lock(done_mu_);
    ready.swap(done_);
  }
  for (Done& d : ready) d.finish(std::move(d.response));
}

}  // namespace vel::shell
