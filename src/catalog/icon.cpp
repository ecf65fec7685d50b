// Provider icons: the product's mark and a vendor logo, composed into one SVG.
//
// Both pictures are nested as <svg> elements rather than parsed: the product icon
// gives only its path data, drawn in the theme's ink, and the logo keeps its own
// drawing and view box. A logo that says fill="currentColor" on its root is drawn in
// the theme's ink too, so a black mark does not vanish on a dark badge.

#include "catalog/icon.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace vel::catalog {

namespace {

constexpr const char* kProduct =
    "<svg x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" viewBox=\"-6 -4 108 108\">"
    "<path class=\"ink\" fill-rule=\"evenodd\" d=\"%s\"/></svg>";
constexpr const char* kLogo =
    "<svg x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" viewBox=\"%s\"%s>%s</svg>";
constexpr const char* kMono = " class=\"mono\"";
constexpr const char* kDisc =
    "<circle class=\"disc\" cx=\"73\" cy=\"73\" r=\"26\" stroke-width=\"2\"/>";
constexpr const char* kOpen = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">";
constexpr const char* kStyle =
    "<style>.ink{fill:#1c1c21}.disc{fill:#fff;stroke:rgba(0,0,0,.14)}.mono{fill:#1c1c21}"
    "@media (prefers-color-scheme:dark){.ink{fill:#ededf1}.disc{fill:#2c2c31;"
    "stroke:rgba(255,255,255,.16)}.mono{fill:#ededf1}}</style>";

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool wordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The quoted value of the first attribute `name` that follows white space in `text`.
std::optional<std::string_view> attribute(std::string_view text, std::string_view name) {
  for (size_t i = 0; i + 1 + name.size() < text.size(); ++i) {
    if (!space(text[i]) || text.substr(i + 1, name.size()) != name) continue;
    size_t j = i + 1 + name.size();
    while (j < text.size() && space(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && space(text[j])) ++j;
    if (j >= text.size() || (text[j] != '"' && text[j] != '\'')) continue;
    size_t end = text.find(text[j], j + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(j + 1, end - j - 1);
  }
  return std::nullopt;
}

// The logo's root tag, from "<svg" to the first ">", when it opens the file.
std::optional<std::string_view> rootTag(std::string_view logo) {
  size_t i = 0;
  while (i < logo.size() && space(logo[i])) ++i;
  constexpr std::string_view kSvg = "<svg";
  if (logo.substr(i, kSvg.size()) != kSvg) return std::nullopt;
  size_t after = i + kSvg.size();
  if (after < logo.size() && wordChar(logo[after])) return std::nullopt;
  size_t gt = logo.find('>', after);
  if (gt == std::string_view::npos) return std::nullopt;
  return logo.substr(i, gt - i + 1);
}

// What lies inside the logo's root, less its titles: a nested title would name the
// vendor where the tools show the provider's own name.
std::string logoBody(std::string_view rest) {
  std::string body = core::trim(rest);
  constexpr std::string_view kClose = "</svg>";
  if (core::endsWith(body, kClose)) body.resize(body.size() - kClose.size());
  constexpr std::string_view kTitle = "<title>";
  constexpr std::string_view kTitleEnd = "</title>";
  for (size_t from = 0;;) {
    size_t open = body.find(kTitle, from);
    if (open == std::string::npos) break;
    size_t close = body.find(kTitleEnd, open + kTitle.size());
    if (close == std::string::npos) break;
    body.erase(open, close + kTitleEnd.size() - open);
    from = open;
  }
  return body;
}

struct Box {
  int x, y, size;
};

std::string product(Box b, std::string_view path) {
  return core::format(kProduct, b.x, b.y, b.size, b.size, path);
}

std::string logo(Box b, std::string_view viewBox, bool mono, std::string_view body) {
  return core::format(kLogo, b.x, b.y, b.size, b.size, viewBox, mono ? kMono : "", body);
}

}  // namespace

std::optional<std::string_view> vendorLogo(std::string_view platform) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLogos{{
      {"anthropic", "claude-color"},
      {"openai", "openai"},
      {"gemini", "gemini-color"},
      {"antigravity", "gemini-color"},
      {"grok", "xai"},
  }};
  for (const auto& [name, file] : kLogos) {
    if (name == platform) return file;
  }
  return std::nullopt;
}

std::optional<std::string> providerIcon(const core::FileTree& icons, IconOrder order,
                                        const platform::Group& group) {
  auto mark = icons.read("velloran.svg");
  if (!mark) return std::nullopt;
  std::string plain(*mark);

  auto name = vendorLogo(group.platform);
  if (!name) return plain;
  auto file = icons.read("vendors/" + std::string(*name) + ".svg");
  if (!file) return plain;
  auto path = attribute(*mark, "d");
  auto root = rootTag(*file);
  if (!path || !root) return plain;
  auto viewBox = attribute(*root, "viewBox");
  if (!viewBox) return plain;

  size_t rootEnd = static_cast<size_t>(root->data() - file->data()) + root->size();
  std::string body = logoBody(file->substr(rootEnd));
  bool mono = root->find("fill=\"currentColor\"") != std::string_view::npos;

  std::string out = kOpen;
  out += kStyle;
  if (order == IconOrder::vendorFirst) {
    out += logo({4, 4, 70}, *viewBox, mono, body);
    out += kDisc;
    out += product({56, 57, 34}, *path);
  } else {
    out += product({0, 0, 84}, *path);
    out += kDisc;
    out += logo({57, 57, 32}, *viewBox, mono, body);
  }
  out += "</svg>";
  return out;
}

}  // namespace vel::catalog
