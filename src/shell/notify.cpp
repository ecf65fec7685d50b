// Answers whether a window is in front and shows desktop notifications, passing both jobs to GTK
// through the default main context. The question blocks its caller until an answer comes or a
// second passes; a notification is handed over without waiting for a result. Each job looks up the
// application when it runs, so without one the answer is false and the notification is dropped.
#define G_LOG_DOMAIN "velloran-shell"
#include "shell/notify.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vel::shell {
namespace {

// Main thread only.
GtkApplication* runningApp() {
  GApplication* app = g_application_get_default();
  // The default may be unset or a plain GApplication; both give null here.
  return app && GTK_IS_APPLICATION(app) ? GTK_APPLICATION(app) : nullptr;
}

// Main thread only.
bool windowInFront() {
  GtkApplication* app = runningApp();
  if (!app) return false;
  GtkWindow* w = gtk_application_get_active_window(app);
  return w && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w);
}

struct FrontQuery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;   // guarded by mu
  bool front = false;  // guarded by mu
};

struct Notice {
  std::string id, title, body;
};

}  // namespace

bool DesktopNotifier::InFront() const {
  if (g_main_context_is_owner(g_main_context_default())) return windowInFront();
  // The caller can time out and return while the callback is still queued, so the callback holds
  // its own reference to the mutex and the answer.
  auto query = std::make_shared<FrontQuery>();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& q = **static_cast<std::shared_ptr<FrontQuery>*>(data);
        bool front = windowInFront();
        {
          std::lock_guard lock(q.mu);
          q.front = front;
          q.done = true;
        }
        q.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<FrontQuery>(query),
      [](gpointer data) { delete static_cast<std::shared_ptr<FrontQuery>*>(data); });
  std::unique_lock lock(query->mu);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wake-ups.
  if (!query->cv.wait_for(lock, std::chrono::seconds(1), [&] { return query->done; })) {
    return false;
  }
  return query->front;
}

void DesktopNotifier::Notify(const std::string& id, const std::string& title,
                             const std::string& body) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto& n = *static_cast<Notice*>(data);
        if (GtkApplication* app = runningApp()) {
          GNotification* note = g_notification_new(n.title.c_str());
          g_notification_set_body(note, n.body.c_str());
          // Sending under an id already in use replaces that earlier notification.
          g_application_send_notification(G_APPLICATION(app), n.id.c_str(), note);
          g_object_unref(note);
        }
        return G_SOURCE_REMOVE;
      },
      new Notice{id, title, body}, [](gpointer data) { delete static_cast<Notice*>(data); });
}

}  // namespace vel::shell
