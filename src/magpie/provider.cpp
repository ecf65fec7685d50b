/*
 * Prepares a provider for import into Magpie. validateProvider is the gate: importLink and
 * providerPairs do no checks of their own, so it has to pass first. importLink packs the identity,
 * key, models and inference endpoints into one link, and providerPairs lists the settings that the
 * link leaves out. An icon goes through a ScratchFile, whose path is handed to providerPairs and
 * which must stay alive until the file has been read.
 */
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

// Accepts 1 to 101 characters, the same form validImageModel asks of the part before the slash:
// "vellor-u7-g3-k9" passes, "-u7" and "Vellor" do not.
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
  if (!url || url->host.empty() || url->has_user || !url->raw_query.empty() || url->has_fragment) {
    return std::nullopt;
  }
  bool https = url->scheme == "https";
  bool local =
      url->scheme == "http" && (url->hostname() == "127.0.0.1" || url->hostname() == "localhost");
  if (!https && !local) return std::nullopt;
  // The path is dropped, so /v1/chat and /models on one host yield equal origins.
  return url->scheme + "://" + url->host;
}

}  // namespace

Error validateProvider(const engine::Provider& p) {
  // 1. Identity.
  if (!validID(p.id) || p.api_key.empty() || p.name.empty() || p.models.empty()) {
    return err(msg::kProviderIncomplete);
  }
  // 2. The key travels on a command line.
  if (p.api_key.find_first_of("\r\n") != std::string::npos) return err(msg::kKeyInvalid);
  // 3. Every endpoint is safe, and all share one origin.
  std::optional<std::string> origin;
  for (const std::string* u : {&p.endpoints.chat, &p.endpoints.responses, &p.endpoints.messages,
                               &p.endpoints.gemini, &p.models_url, &p.balance_url}) {
    if (u->empty()) continue;
    auto o = safeOrigin(*u);
    if (!o) return err(msg::kEndpointUnsafe);
    if (origin && *origin != *o) return err(msg::kMixedOrigins);
    origin = o;
  }
  // 4. Something to infer with.
  if (p.endpoints.chat.empty() && p.endpoints.responses.empty() && p.endpoints.messages.empty() &&
      p.endpoints.gemini.empty()) {
    return err(msg::kNoEndpoint);
  }
  // 5. Model IDs travel comma-separated.
  for (const auto& m : p.models) {
    // importLink joins the IDs with commas, so "a,b" would arrive as two models.
    if (core::trim(m).empty() || m.find_first_of("\r\n,") != std::string::npos) {
      return err(msg::kBadModel);
    }
  }
  return {};
}

std::string importLink(const engine::Provider& p, const std::string& website) {
  core::QueryValues q;
  q["id"] = {p.id};
  q["name"] = {p.name};
  q["key"] = {p.api_key};
  q["models"] = {core::join(p.models, ",")};
  q["website"] = {website};
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) q[key] = {value};
  };
  optional("chat", p.endpoints.chat);
  optional("responses", p.endpoints.responses);
  optional("anthropic", p.endpoints.messages);
  optional("gemini", p.endpoints.gemini);
  // The link carries the key in readable form, so keep it out of logs and messages.
  return "magpie://import?" + core::encodeQuery(q);
}

std::vector<std::string> providerPairs(const engine::Provider& p, const std::string& iconPath) {
  std::vector<std::string> pairs;
  if (!p.balance_url.empty()) pairs.push_back("balance=" + p.balance_url);
  if (!p.models_url.empty()) pairs.push_back("models.url=" + p.models_url);
  if (p.forward_user_agent) pairs.push_back("user-agent=agent");
  if (p.native_compaction) pairs.push_back("compaction=native");
  if (!iconPath.empty()) pairs.push_back("icon=" + iconPath);
  return pairs;
}

std::string providerNamespace(const std::string& id) {
  // "vellor-u7-g3-k9" has its first "-g" at index 9, and g + 1 below keeps that hyphen, giving
  // "vellor-u7-". Without it the prefix would also match the IDs of "vellor-u70-".
  size_t g = id.size() > 1 ? id.find("-g", 1) : std::string::npos;
  if (g == std::string::npos) return id;
  return id.substr(0, g + 1);
}

ScratchFile::~ScratchFile() {
  // The path is empty in a default or moved-from value, which owns no file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<ScratchFile> ScratchFile::write(std::string_view bytes, std::string_view stem,
                                       std::string_view ending, const std::string& dir) {
  ScratchFile file;
  std::string folder = dir;
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec).string();
    if (ec) folder = "/tmp";
  }
  std::string name = core::joinPath(folder, std::string(stem) + "XXXXXX" + std::string(ending));
  // mkostemps writes the chosen name over the Xs in place, so name is the real path afterwards; it
  // needs the length of the ending to find the Xs in front of it.
  int fd = ::mkostemps(name.data(), static_cast<int>(ending.size()), O_CLOEXEC);
  if (fd < 0) return fail(core::sysError("create", name, errno));
  file.path_ = name;  // from here on the destructor removes it
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the code of the failed write is saved first.
      int code = errno;
      ::close(fd);
      return fail(core::sysError("write", name, code));
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface here; returning then destroys file, which removes what was
  // written.
  if (::close(fd) != 0) return fail(core::sysError("close", name, errno));
  return file;
}

Result<ScratchFile> ScratchFile::icon(const std::string& icon, const std::string& dir) {
  // The empty path makes providerPairs leave out the icon setting.
  if (icon.empty()) return ScratchFile();
  bool svg = std::string_view(icon).substr(0, 512).find("<svg") != std::string_view::npos;
  return write(icon, "vellor-icon-", svg ? ".svg" : ".png", dir);
}

}  // namespace vel::magpie
