/*
 * Turns a release feed's text into a version and a list of files, then picks one of them by name.
 * fetchManifest makes one bounded GET and passes the body to parseManifest, which walks it line by
 * line without a YAML library. No state is kept between calls. The pointer from pickFile points
 * into the manifest it was given, so that manifest must outlive it.
 */
#include "cherry/manifest.h"

#include "cherry/messages.h"
#include "core/text.h"

namespace vel::cherry {
namespace {

constexpr size_t kMaxManifest = 1 << 20;
constexpr size_t kMaxLine = 64 << 10;
constexpr auto kManifestTime = std::chrono::seconds(30);

// Trims spaces, then one layer of quotation marks at both ends.
std::string value(std::string_view raw) {
  std::string v = core::trim(raw);
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.erase(v.begin());
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.pop_back();
  return v;
}

}  // namespace

Result<Manifest> parseManifest(std::string_view text) {
  Manifest m;
  bool inFiles = false;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return fail(err(msg::kBadManifest));
    if (line.empty()) continue;

    // Indentation carries the structure: an unindented line is a top-level key and ends the files
    // list, so entries count only when indented below "files:".
    if (line.front() != ' ') {
      inFiles = false;
      if (line.starts_with("version:")) m.version = value(line.substr(8));
      if (line.starts_with("files:")) inFiles = true;
      continue;
    }
    if (!inFiles) continue;
    std::string trimmed = core::trim(line);
    // The dash opens a new entry and the rest of the line is its first field: "  - url: a.zip"
    // adds a file and sets its url to a.zip.
    if (trimmed.starts_with("- ")) {
      m.files.emplace_back();
      trimmed = trimmed.substr(2);
    }
    if (m.files.empty()) continue;
    size_t colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    std::string key = core::trim(trimmed.substr(0, colon));
    std::string v = value(trimmed.substr(colon + 1));
    ManifestFile& f = m.files.back();
    if (key == "url") {
      f.url = v;
    } else if (key == "sha512") {
      f.sum = v;
    } else if (key == "size") {
      // A size that does not read, or could not be one, is no size.
      auto n = core::parseInt64(v);
      f.size = n && *n > 0 ? *n : 0;
    }
  }
  // Single entries are not checked, so a file may still have an empty url or sum, or size 0.
  if (m.version.empty() || m.files.empty()) return fail(err(msg::kBadManifest));
  return m;
}

Result<Manifest> fetchManifest(const Context& ctx, core::HttpClient& client,
                               const std::string& url) {
  core::HttpRequest req;
  req.url = url;
  core::HttpOptions o;
  o.timeout = kManifestTime;
  o.max_body = kMaxManifest;
  o.redirects = core::Redirects::refuse;
  auto answer = TRY(client.exchange(ctx, req, o));
  if (answer.status != 200) return fail(errorf(msg::kHttpStatus, answer.status));
  return parseManifest(answer.body);
}

const ManifestFile* pickFile(const Manifest& m, std::string_view suffix) {
  const ManifestFile* chosen = nullptr;
  for (const auto& f : m.files) {
    // There is no early exit, so a later match replaces an earlier one.
    if (core::endsWith(f.url, suffix) && f.url.find('/') == std::string::npos) chosen = &f;
  }
  return chosen;
}

}  // namespace vel::cherry
