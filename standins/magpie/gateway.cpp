#include "standins/magpie/gateway.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <httplib.h>
#include <sys/socket.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "standins/magpie/catalog.h"
#include "standins/magpie/png.h"
#include "standins/magpie/state.h"

namespace vel::standins::magpie {

namespace {

constexpr int kMaxPictures = 4;

void answer(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::dump(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json::Value{{"error", {{"message", message}, {"type", "invalid_request"}}}});
}

// Every request reads the state file again, so providers, groups and settings
// changed by later commands show at once.
void listModels(const Invocation& inv, httplib::Response& res) {
  auto state = loadState(inv.paths);
  if (!state) return refuse(res, 500, state.error().message());
  json::Value data = json::Value::array();
  for (const auto& m : servedModels(*state, inv.knobs, Pending::hide)) {
    json::Value row = {{"id", m.id},
                       {"object", "model"},
                       {"created", 0},
                       {"owned_by", m.owned_by},
                       {"display_name", m.display_name}};
    if (!m.family.empty()) row["anthropic_family_tier"] = m.family;
    row["max_input_tokens"] = m.max_input_tokens;
    data.push_back(std::move(row));
  }
  answer(res, 200, json::Value{{"object", "list"}, {"data", std::move(data)}});
}

// The image model must be a model of an imported provider, as `imageGen` in
// settings.json names it: "<provider>/<model>".
Error checkImageModel(const State& state, const std::string& model) {
  size_t slash = model.find('/');
  if (slash != std::string::npos) {
    for (const auto& p : state.providers) {
      if (p.id != model.substr(0, slash)) continue;
      for (const auto& m : p.models) {
        if (m == model.substr(slash + 1)) return {};
      }
    }
  }
  return err("image model " + core::quote(model) + " is not served by any provider");
}

void generateImages(const Invocation& inv, const httplib::Request& req, httplib::Response& res) {
  if (inv.knobs.failsOn({"images"})) return refuse(res, 502, inv.knobs.failure());

  // 1. The request: a prompt, at most a few pictures, answered inline.
  auto body = json::parse(req.body);
  if (!body || !body->is_object()) return refuse(res, 400, "the body must be a JSON object");
  auto prompt = body->find("prompt");
  if (prompt == body->end() || !prompt->is_string() ||
      core::trim(prompt->get<std::string>()).empty()) {
    return refuse(res, 400, "prompt is required");
  }
  auto format = body->find("response_format");
  if (format != body->end() && *format != "b64_json") {
    return refuse(res, 400, "only response_format b64_json is supported");
  }
  int n = 1;
  if (auto it = body->find("n"); it != body->end()) {
    if (!it->is_number_integer() || *it < 1 || *it > kMaxPictures) {
      return refuse(res, 400, "n must be between 1 and 4");
    }
    n = it->get<int>();
  }

  // 2. The configured image model.
  auto model = imageModel(inv.paths);
  if (!model) return refuse(res, 500, model.error().message());
  if (model->empty()) return refuse(res, 400, "no image model is set (imageGen in settings.json)");
  auto state = loadState(inv.paths);
  if (!state) return refuse(res, 500, state.error().message());
  if (Error e = checkImageModel(*state, *model)) return refuse(res, 400, e.message());

  // 3. The pictures: drawn, or the bytes a test asked for, still called PNGs.
  const std::string text = prompt->get<std::string>();
  std::optional<std::string> given;
  if (!inv.knobs.image_file.empty()) {
    auto bytes = core::readFileLimited(inv.knobs.image_file, 64u << 20);
    if (!bytes) return refuse(res, 500, bytes.error().message());
    given = std::move(*bytes);
  }
  json::Value data = json::Value::array();
  for (int i = 0; i < n; ++i) {
    std::string png = given ? *given : drawPng(*model + "\n" + text + "\n" + std::to_string(i));
    data.push_back(json::Value{{"b64_json", core::base64Encode(png)},
                               {"mime_type", "image/png"},
                               {"revised_prompt", text}});
  }
  auto created = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  answer(res, 200, json::Value{{"created", created}, {"model", *model}, {"data", std::move(data)}});
}

void routes(httplib::Server& svr, const Invocation& inv) {
  svr.Get("/api/hello", [&inv](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, json::Value{{"name", "magpie"}, {"version", inv.knobs.version}});
  });
  svr.Get("/v1/models",
          [&inv](const httplib::Request&, httplib::Response& res) { listModels(inv, res); });
  svr.Post("/v1/images/generations", [&inv](const httplib::Request& req, httplib::Response& res) {
    generateImages(inv, req, res);
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      refuse(res, res.status, res.status == 404 ? "no such route" : "request refused");
    }
  });
}

}  // namespace

int serveGateway(const Invocation& inv) {
  if (inv.knobs.serve_exit) {
    std::fprintf(stderr, "%s\n",
                 *inv.knobs.serve_exit == "1" ? "gateway stopped during start-up"
                                              : inv.knobs.serve_exit->c_str());
    return 1;
  }
  int port = gatewayPort(inv.paths);

  // Signals are taken by one waiting thread; every other thread, the server's
  // workers included, inherits the blocked mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server svr;
  // httplib's default options include SO_REUSEPORT, which would let a second gateway
  // share the port silently; a taken port must fail to bind.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  routes(svr, inv);
  if (!svr.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d (is another gateway running?)\n", port);
    return 1;
  }

  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    // stop() does nothing until the server runs, so a signal that came early waits
    // for it rather than being lost.
    while (!finished && !svr.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!finished) svr.stop();
  });

  std::printf("magpie %s gateway on http://127.0.0.1:%d\n", inv.knobs.version.c_str(), port);
  std::fflush(stdout);
  bool clean = svr.listen_after_bind();

  // The server may also end on its own; wake the waiter so it can be joined.
  finished = true;
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!clean) {
    std::fprintf(stderr, "the gateway on 127.0.0.1:%d stopped unexpectedly\n", port);
    return 1;
  }
  return 0;
}

}  // namespace vel::standins::magpie
