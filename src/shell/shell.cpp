#define G_LOG_DOMAIN "velloran-shell"
#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "core/files.h"
#include "core/text.h"
#include "shell/dispatch.h"
#include "shell/exchange.h"
#include "shell/instance.h"
#include "shell/notify.h"
#include "shell/scheme.h"

namespace vel::shell {

const std::string_view kNoDisplayMessage =
    "no graphical display: start Velloran inside a desktop session, or run velloran --serve "
    "and open its address in a browser";

namespace {

// Enough for the page's parallel reads while one long operation (a sketch, an
// import) holds a worker for minutes.
constexpr size_t kMaxWorkers = 16;
// Pages send bodies with their requests only from this version on.
constexpr guint kMinWebKitMinor = 40;

// The shell logs at error level only: GLib's writer is process-wide, and the only
// GLib-based code in the process is the window stack (GLib, GIO, GTK, WebKit) and the
// secret store's library, which is kept as quiet. Everything else that the program
// prints goes to stderr directly and is untouched.
GLogWriterOutput errorsOnly(GLogLevelFlags level, const GLogField* fields, gsize count,
                            gpointer data) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    return g_log_writer_default(level, fields, count, data);
  }
  return G_LOG_WRITER_HANDLED;
}

void quietLogs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(errorsOnly, nullptr, nullptr); });
}

Error requireWebKit() {
  guint major = webkit_get_major_version();
  guint minor = webkit_get_minor_version();
  if (major > 2 || (major == 2 && minor >= kMinWebKitMinor)) return {};
  return errorf("WebKitGTK %d.%d is too old: the window needs 2.%d or newer", major, minor,
                kMinWebKitMinor);
}

// What quit functions share with the loop. They may be kept by components that
// outlive the shell, so this lives on its own.
struct LoopState {
  enum class Phase { before, running, over };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::before;    // guarded by mu
  bool quit_asked = false;        // guarded by mu
  GtkApplication* app = nullptr;  // guarded by mu; valid while running
};

// Main thread only.
void destroyApp(LoopState& loop) {
  GtkApplication* app;
  {
    std::lock_guard lock(loop.mu);
    if (loop.phase != LoopState::Phase::running) {
      loop.quit_asked = true;
      return;
    }
    app = loop.app;
  }
  GList* windows = g_list_copy(gtk_application_get_windows(app));
  for (GList* w = windows; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
  g_list_free(windows);
  g_application_quit(G_APPLICATION(app));
}

void quitLoop(const std::shared_ptr<LoopState>& loop) {
  // On the main thread inside the loop: do it now; waiting would wait for ourselves.
  if (g_main_context_is_owner(g_main_context_default())) {
    destroyApp(*loop);
    return;
  }
  struct Job {
    std::shared_ptr<LoopState> loop;
    bool done = false;  // guarded by loop->mu
  };
  auto job = std::make_shared<Job>(Job{loop});
  std::unique_lock lock(loop->mu);
  if (loop->phase != LoopState::Phase::running) {
    // Before run() (it will return at once) or after it (nothing left to destroy).
    loop->quit_asked = true;
    return;
  }
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& j = **static_cast<std::shared_ptr<Job>*>(data);
        destroyApp(*j.loop);
        {
          std::lock_guard done_lock(j.loop->mu);
          j.done = true;
        }
        j.loop->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job),
      [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  // The loop may end another way first (window closed); then there is nothing to wait
  // for, and the caller (say, a bridge call the shutdown waits for) must not hang.
  loop->cv.wait(lock, [&] { return job->done || loop->phase == LoopState::Phase::over; });
}

void endLoop(LoopState& loop) {
  {
    std::lock_guard lock(loop.mu);
    loop.phase = LoopState::Phase::over;
    loop.app = nullptr;
  }
  loop.cv.notify_all();
}

WebKitWebContext* makeWebContext(const std::string& storageDir) {
  std::string data, cache;
  if (storageDir.empty()) {
    data = core::joinPath(g_get_user_data_dir(), "velloran", "webkit");
    cache = core::joinPath(g_get_user_cache_dir(), "velloran", "webkit");
  } else {
    data = core::joinPath(storageDir, "data");
    cache = core::joinPath(storageDir, "cache");
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One set of local pages that forbid caching: no use for a browser-sized cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

bool isExternal(std::string_view uri) {
  return core::startsWith(uri, "https://") || core::startsWith(uri, "http://") ||
         core::startsWith(uri, "mailto:");
}

// The window shows our pages only. A link elsewhere would replace them with no way
// back, so web addresses go to the browser and everything else is refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool ours = core::startsWith(uri, std::string(kScheme) + "://") || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (isExternal(uri) && webkit_navigation_action_is_user_gesture(action)) {
    if (Error e = openURL(uri)) g_critical("%s", e.message().c_str());
  }
  return TRUE;
}

gboolean onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  // A blank window helps nobody; the page starts again from the snapshot.
  g_critical("the page's web process ended (%s); reloading",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
  return TRUE;
}

}  // namespace

struct Shell::Impl {
  AppOptions options;
  GtkApplication* app = nullptr;
  std::unique_ptr<InstanceLock> lock;
  HandlerSlot slot;
  std::function<void()> on_shutdown;
  std::shared_ptr<LoopState> loop = std::make_shared<LoopState>();
  bool ran = false;

  // Main thread, while run() runs.
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<Scheme> scheme;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;  // cleared when GTK destroys it
  std::vector<guint> signal_sources;

  ~Impl() {
    stopServing();
    if (window) gtk_widget_destroy(window);
    if (context) g_object_unref(context);
    if (app) {
      g_signal_handlers_disconnect_by_data(app, this);
      g_object_unref(app);
    }
    endLoop(*loop);
  }

  void present() {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void buildWindow(const WindowOptions& options);
  void stopServing();
};

void Shell::Impl::buildWindow(const WindowOptions& o) {
  window = gtk_application_window_new(app);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window = nullptr;
                   }),
                   this);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, o.title.c_str());
  gtk_window_set_default_size(w, o.width, o.height);
  GdkGeometry limits{};
  limits.min_width = o.min_width;
  limits.min_height = o.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(w, TRUE);
  // The macOS hidden-inset title bar (transparent, no title text, content under it) has
  // no counterpart here: GTK windows keep the window manager's own decorations.
  if (AtkObject* accessible = gtk_widget_get_accessible(window)) {
    atk_object_set_description(accessible, options.description.c_str());
  }

  // Both the window and the view get the page's background, so nothing flashes white
  // before the first paint.
  GdkRGBA background{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
                     o.background.a / 255.0};
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = format("window { background-color: rgba(%d, %d, %d, %.3f); }", o.background.r,
                            o.background.g, o.background.b, background.alpha);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE, nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.start_url.c_str());
  gtk_widget_show_all(window);
}

// Stops taking requests, waits for the bridge calls in flight and hands their answers
// to WebKit. Main thread.
void Shell::Impl::stopServing() {
  for (guint id : signal_sources) g_source_remove(id);
  signal_sources.clear();
  if (scheme) scheme->detach();
  dispatcher.reset();
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

bool hasDisplay() {
  quietLogs();
  // GTK names the window class after the program; GApplication would take argv[0],
  // which it never sees here.
  if (!g_get_prgname()) g_set_prgname("velloran");
  return gtk_init_check(nullptr, nullptr);
}

Result<Shell::Launch> Shell::create(const AppOptions& options) {
  quietLogs();
  if (!g_application_id_is_valid(options.id.c_str())) {
    return fail(errorf("invalid application id %q", options.id));
  }
  TRY(requireWebKit());
  if (!hasDisplay()) return fail(err(std::string(kNoDisplayMessage)));
  g_set_application_name(options.name.c_str());

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->app = gtk_application_new(options.id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GApplication* app = G_APPLICATION(impl->app);

  // Registering takes the name on the session bus, or finds its owner.
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    Error e = errorf("register %s: %s", options.id, error->message);
    g_error_free(error);
    return fail(e);
  }
  if (g_application_get_is_remote(app)) {
    // The owner's "activate" brings its window forward. The call is queued on the bus
    // connection, so flush it before this process leaves.
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return Launch{};
  }
  if (!g_application_get_dbus_connection(app)) {
    // No session bus: GApplication then runs unguarded, so the lock file decides.
    std::string dir = TRY(runtimeDir());
    InstanceLock::Claim claim = TRY(InstanceLock::claim(dir, options.id));
    if (claim.handedOver()) return Launch{};
    impl->lock = std::move(claim.lock);
  }

  Impl* m = impl.get();
  g_signal_connect(
      app, "activate",
      G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Impl*>(data)->present(); }), m);
  g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     endLoop(*self->loop);
                     if (self->on_shutdown) self->on_shutdown();
                   }),
                   m);
  if (m->lock) m->lock->listen([m] { m->present(); });
  return Launch{std::unique_ptr<Shell>(new Shell(std::move(impl)))};
}

void Shell::setHandler(std::shared_ptr<const app::Handler> handler) {
  impl_->slot.set(std::move(handler));
}

void Shell::setOnShutdown(std::function<void()> hook) {
  impl_->on_shutdown = std::move(hook);
}

Error Shell::run(const WindowOptions& window) {
  Impl& m = *impl_;
  if (m.ran) return err("the window has already been run");
  m.ran = true;
  {
    std::lock_guard lock(m.loop->mu);
    if (m.loop->quit_asked) {
      m.loop->phase = LoopState::Phase::over;
      return {};
    }
    m.loop->phase = LoopState::Phase::running;
    m.loop->app = m.app;
  }
  m.loop->cv.notify_all();

  m.dispatcher = std::make_unique<Dispatcher>(m.slot, kMaxWorkers);
  m.context = makeWebContext(window.storage_dir);
  m.scheme = Scheme::install(m.context, *m.dispatcher);
  m.buildWindow(window);
  // A terminal's Ctrl-C or the session's SIGTERM ends the program the same way as
  // closing the window, shutdown hook included.
  for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
    m.signal_sources.push_back(g_unix_signal_add(
        signum,
        [](gpointer data) -> gboolean {
          destroyApp(*static_cast<LoopState*>(data));
          return G_SOURCE_CONTINUE;
        },
        m.loop.get()));
  }

  int status = g_application_run(G_APPLICATION(m.app), 0, nullptr);
  endLoop(*m.loop);
  if (m.window) gtk_widget_destroy(m.window);
  m.stopServing();
  if (status != 0) return errorf("the window's event loop ended with status %d", status);
  return {};
}

std::shared_ptr<app::Notifier> Shell::notifier() {
  return std::make_shared<DesktopNotifier>();
}

std::function<void()> Shell::quitFunction() const {
  return [loop = impl_->loop] { quitLoop(loop); };
}

}  // namespace vel::shell
