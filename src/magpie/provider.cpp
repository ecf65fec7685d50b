#include "magpie/provider.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "magpie/messages.h"

namespace vel::magpie {

namespace {

bool validID(const std::string& id) {
  if (id.empty() || id.size() > 101) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(id[0])) return false;
  for (char c : id) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

// The origin of a URL the key may be sent to, or nullopt when it is not such a URL:
// https anywhere, plain http only to this computer.
std::optional<std::string> safeOrigin(const std::string& raw) {
  auto url = core::parseUrl(raw);
  if (!url || url->host.empty() || url->hasUser || !url->rawQuery.empty() || url->hasFragment) {
    return std::nullopt;
  }
  bool https = url->scheme == "https";
  bool local =
      url->scheme == "http" && (url->hostname() == "127.0.0.1" || url->hostname() == "localhost");
  if (!https && !local) return std::nullopt;
  return url->scheme + "://" + url->host;
}

}  // namespace

Error validateProvider(const engine::Provider& p) {
  // 1. Identity.
  if (!validID(p.ID) || p.APIKey.empty() || p.Name.empty() || p.Models.empty()) {
    return err(msg::kProviderIncomplete);
  }
  // 2. The key travels on a command line.
  if (p.APIKey.find_first_of("\r\n") != std::string::npos) return err(msg::kKeyInvalid);
  // 3. Every endpoint is safe, and all share one origin.
  std::optional<std::string> origin;
  for (const std::string* u : {&p.Endpoints.Chat, &p.Endpoints.Responses, &p.Endpoints.Messages,
                               &p.Endpoints.Gemini, &p.ModelsURL, &p.BalanceURL}) {
    if (u->empty()) continue;
    auto o = safeOrigin(*u);
    if (!o) return err(msg::kEndpointUnsafe);
    if (origin && *origin != *o) return err(msg::kMixedOrigins);
    origin = o;
  }
  // 4. Something to infer with.
  if (p.Endpoints.Chat.empty() && p.Endpoints.Responses.empty() && p.Endpoints.Messages.empty() &&
      p.Endpoints.Gemini.empty()) {
    return err(msg::kNoEndpoint);
  }
  // 5. Model IDs travel comma-separated.
  for (const auto& m : p.Models) {
    if (core::trim(m).empty() || m.find_first_of("\r\n,") != std::string::npos) {
      return err(msg::kBadModel);
    }
  }
  return {};
}

std::string importLink(const engine::Provider& p, const std::string& website) {
  core::QueryValues q;
  q["id"] = {p.ID};
  q["name"] = {p.Name};
  q["key"] = {p.APIKey};
  q["models"] = {core::join(p.Models, ",")};
  q["website"] = {website};
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) q[key] = {value};
  };
  optional("chat", p.Endpoints.Chat);
  optional("responses", p.Endpoints.Responses);
  optional("anthropic", p.Endpoints.Messages);
  optional("gemini", p.Endpoints.Gemini);
  return "magpie://import?" + core::encodeQuery(q);
}

std::vector<std::string> providerPairs(const engine::Provider& p, const std::string& iconPath) {
  std::vector<std::string> pairs;
  if (!p.BalanceURL.empty()) pairs.push_back("balance=" + p.BalanceURL);
  if (!p.ModelsURL.empty()) pairs.push_back("models.url=" + p.ModelsURL);
  if (p.ForwardUserAgent) pairs.push_back("user-agent=agent");
  if (p.NativeCompaction) pairs.push_back("compaction=native");
  if (!iconPath.empty()) pairs.push_back("icon=" + iconPath);
  return pairs;
}

std::string providerNamespace(const std::string& id) {
  size_t g = id.size() > 1 ? id.find("-g", 1) : std::string::npos;
  if (g == std::string::npos) return id;
  return id.substr(0, g + 1);
}

IconFile::~IconFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<IconFile> IconFile::write(const std::string& icon, const std::string& dir) {
  IconFile file;
  if (icon.empty()) return file;
  std::string folder = dir;
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec).string();
    if (ec) folder = "/tmp";
  }
  bool svg = std::string_view(icon).substr(0, 512).find("<svg") != std::string_view::npos;
  const char* ending = svg ? ".svg" : ".png";
  std::string name = core::joinPath(folder, std::string("vellor-icon-XXXXXX") + ending);
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail(core::sysError("create", name, errno));
  file.path_ = name;  // from here on the destructor removes it
  size_t done = 0;
  while (done < icon.size()) {
    ssize_t n = ::write(fd, icon.data() + done, icon.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return fail(core::sysError("write", name, code));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(core::sysError("close", name, errno));
  return file;
}

}  // namespace vel::magpie
