// The gateway's port and the requests this program sends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/messages.h"
#include "magpie/settings_edit.h"

namespace vel::magpie {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultPort = 3425;
constexpr uint64_t kAnswerLimit = 8u << 20;
constexpr auto kRequestLimit = 5s;
constexpr auto kHelloLimit = 1500ms;
constexpr auto kModelsRetry = 300ms;

// A port the system has no listener on right now.
Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(core::sysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int code = errno;
    ::close(fd);
    return fail(core::sysError("listen", "127.0.0.1:0", code));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// The port `port` names when it is a usable one: a number above 0 and below 65536,
// cut to a whole number.
std::optional<int> portOf(const std::optional<std::string>& raw) {
  if (!raw || raw->empty() ||
      !(raw->front() == '-' || (raw->front() >= '0' && raw->front() <= '9'))) {
    return std::nullopt;
  }
  auto p = core::parseFloat(*raw);
  if (!p || !(*p > 0 && *p < 65536)) return std::nullopt;
  int whole = static_cast<int>(std::trunc(*p));
  if (whole < 1) return std::nullopt;
  return whole;
}

struct ModelRow {
  std::string id;
  std::string owned_by;
  static constexpr auto fields() {
    return std::tuple{field("id", &ModelRow::id), field("owned_by", &ModelRow::owned_by)};
  }
};

struct ModelList {
  std::vector<ModelRow> data;
  static constexpr auto fields() { return std::tuple{field("data", &ModelList::data)}; }
};

bool lists(const json::Value& answer, const std::string& providerID) {
  ModelList list;
  if (json::decode(answer, list)) return false;
  for (const auto& m : list.data) {
    if (m.owned_by == providerID || core::startsWith(m.id, providerID + "/")) return true;
  }
  return false;
}

}  // namespace

// Read again for every request: Magpie's own settings window may move the port at
// any time. An isolated run has no port of its own yet, so it picks a free one and
// tells Magpie through settings.json before starting it, editing only that member.
//
// A settings.json that exists but cannot be read as an object is never replaced: it
// may hold the user's (or a test's) other settings. Magpie itself falls back to 3425
// for such a file, so that is where its gateway will be and where this program looks.
// A blank file holds nothing and counts as an empty object.
Result<int> App::port() {
  std::string file = settingsFile();
  if (file.empty()) return kDefaultPort;
  // A file that cannot be read as settings is left to Magpie, on its default port.
  auto member = settingsMember(file, "port");
  bool usable = member.has_value();
  std::optional<std::string> raw = usable ? std::move(*member) : std::nullopt;
  if (auto p = portOf(raw)) return *p;
  if (!isolated() || !usable) return kDefaultPort;
  int picked = TRY(freePort());
  if (Error e = editSettings(file, "port", std::to_string(picked))) {
    return fail(wrap(msg::kSettingsNotWritten, e));
  }
  return picked;
}

Error App::gatewayAt(const Context& ctx, int port, const std::string& path, json::Value& out,
                     core::Clock::duration limit, const std::string& bearer) {
  core::HttpRequest request;
  request.url = core::format("http://127.0.0.1:%d%s", port, path);
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  core::HttpOptions options;
  options.timeout = limit;
  options.redirects = core::Redirects::hand_back;
  options.max_body = kAnswerLimit;
  options.proxies = core::Proxies::none;
  auto answer = client_->exchange(ctx, request, options);
  if (!answer) {
    if (Error e = ctx.err()) return e;
    return errNotRunning();
  }
  if (answer->status != 200) return errorf(msg::kGatewayStatus, answer->status);
  auto parsed = json::parse(answer->body);
  if (!parsed) return parsed.error();
  out = std::move(*parsed);
  return {};
}

Error App::gateway(const Context& ctx, const std::string& path, json::Value& out,
                   core::Clock::duration limit, const std::string& bearer) {
  int p = TRY(port());
  return gatewayAt(ctx, p, path, out, limit, bearer);
}

// Read member by member: an entry's members of the wrong kind make the whole list
// unreadable, as a strict decoder would, but members Magpie adds later do not.
Result<std::vector<GatewayModel>> App::gatewayModels(const Context& ctx,
                                                     const std::string& bearer) {
  json::Value answer;
  TRY(gateway(ctx, "/v1/models", answer, kRequestLimit, bearer));
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (data == answer.end() || !data->is_array()) return fail(err(msg::kModelListUnreadable));
  std::vector<GatewayModel> out;
  for (const auto& entry : *data) {
    if (!entry.is_object()) return fail(err(msg::kModelListUnreadable));
    GatewayModel m;
    bool ok = true;
    auto text = [&](const char* key, std::string& to) {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      to = it->get<std::string>();
    };
    text("id", m.id);
    text("owned_by", m.owned_by);
    text("display_name", m.display_name);
    text("anthropic_family_tier", m.family);
    if (auto it = entry.find("max_input_tokens"); it != entry.end() && !it->is_null()) {
      if (it->is_number_integer() || it->is_number_unsigned()) {
        m.max_input_tokens = it->is_number_unsigned()
                                 ? static_cast<int64_t>(std::min<uint64_t>(
                                       it->get<uint64_t>(), std::numeric_limits<int64_t>::max()))
                                 : it->get<int64_t>();
      } else {
        ok = false;
      }
    }
    if (!ok) return fail(err(msg::kModelListUnreadable));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> App::hello(const Context& ctx) {
  int p = TRY(port());
  return helloAt(ctx, p);
}

Result<std::string> App::helloAt(const Context& ctx, int p) {
  json::Value answer;
  Error e = gatewayAt(ctx, p, "/api/hello", answer, kHelloLimit);
  if (e && (e.is(errNotRunning()) || ctx.err())) return fail(e);
  // Whatever else answers on Magpie's port is not Magpie, and is never used as it.
  if (e) return fail(Error::make<core::TextError>(msg::kPortTaken, e));
  auto name = answer.is_object() ? answer.find("name") : answer.end();
  if (!answer.is_object() || name == answer.end() || *name != "magpie") {
    return fail(err(msg::kPortTaken));
  }
  auto version = answer.find("version");
  if (version != answer.end() && version->is_string()) return version->get<std::string>();
  return std::string();
}

Error App::waitModels(const Context& ctx, const std::string& providerID) {
  auto deadline = core::Clock::now() + models_wait_;
  for (;;) {
    json::Value answer;
    Error e = gateway(ctx, "/v1/models", answer, kRequestLimit);
    if (!e && lists(answer, providerID)) return {};
    if (Error c = ctx.err()) return c;
    auto now = core::Clock::now();
    if (now >= deadline) return err(msg::kModelsNotListed);
    if (Error c = ctx.sleep(std::min<core::Clock::duration>(kModelsRetry, deadline - now))) {
      return c;
    }
  }
}

}  // namespace vel::magpie
