/*
 * Tests how a vendor's logo and the product icon are joined into one SVG, and when the product
 * icon is used alone. The shipped files are composed for several platforms and run through
 * wellFormed, a small checker that has a test of its own. A tiny icon and logo then let the whole
 * output be compared byte for byte, and a table of odd logos shows which root tags are accepted.
 * The icons reach providerIcon through an in-memory file tree, so a test can leave a file out or
 * make one up.
 */
#include "catalog/icon.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace vel::catalog {
namespace {

// ---- a small well-formedness check ----
// Enough XML for icons: one root element, nested elements closed in order, quoted
// attributes without duplicates, comments and processing instructions skipped, no
// text outside the root. Returns what is wrong, or empty.

bool nameChar(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

// One pass with the cursor i, stopping at the first fault. open is the stack of elements not yet
// closed: for "<svg><g></svg>" it holds svg and g, and the end tag svg does not match g on top.
std::string wellFormed(std::string_view s) {
  std::vector<std::string> open;
  int roots = 0;
  size_t i = 0;
  // substr cuts off at the end of the text, so a mark that no longer fits simply compares unequal.
  // It would throw if i were past the end, which the callers rule out first.
  auto at = [&](std::string_view what) { return s.substr(i, what.size()) == what; };
  auto spaces = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Gives an empty string and leaves i in place when no name starts here; the start tag and
  // attribute steps treat that as a fault.
  auto name = [&] {
    size_t from = i;
    while (i < s.size() && nameChar(s[i])) ++i;
    return std::string(s.substr(from, i - from));
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      if (open.empty() && !std::isspace(static_cast<unsigned char>(s[i])))
        return "text outside the root at " + std::to_string(i);
      // XML allows a bare '>' in text, but here it is a fault: a tag cut off in the wrong place
      // leaves one behind.
      if (s[i] == '>') return "stray '>' at " + std::to_string(i);
      ++i;
      continue;
    }
    // Must come before the start tag branch, where '!' or '?' after '<' would be reported as a bad
    // tag.
    if (at("<!--") || at("<?")) {
      std::string_view close = at("<!--") ? "-->" : "?>";
      auto end = s.find(close, i);
      if (end == std::string_view::npos) return "unclosed comment";
      i = end + close.size();
      continue;
    }
    if (at("</")) {
      i += 2;
      std::string n = name();
      spaces();
      if (i >= s.size() || s[i] != '>') return "bad end tag " + n;
      ++i;
      if (open.empty() || open.back() != n) return "end tag " + n + " closes nothing open";
      open.pop_back();
      continue;
    }
    ++i;
    std::string n = name();
    // A DOCTYPE or CDATA section ends up here as well, as '!' is not part of a name.
    if (n.empty()) return "bad tag at " + std::to_string(i);
    // The count goes up only while nothing is open, so nested elements leave it alone. The first
    // root compares 0 > 0 and passes, the second 1 > 0 and fails.
    if (open.empty() && roots++ > 0) return "second root " + n;
    std::set<std::string> attrs;
    for (;;) {
      spaces();
      if (i >= s.size()) return "unclosed tag " + n;
      // A self-closing element is never pushed, so it needs no end tag. As a root it has already
      // been counted.
      if (at("/>")) {
        i += 2;
        break;
      }
      if (s[i] == '>') {
        ++i;
        open.push_back(n);
        break;
      }
      std::string a = name();
      if (a.empty()) return "bad attribute in " + n;
      if (!attrs.insert(a).second) return "attribute " + a + " twice in " + n;
      spaces();
      if (i >= s.size() || s[i] != '=') return "attribute " + a + " without value";
      ++i;
      spaces();
      if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return "unquoted " + a;
      // The value runs to the same kind of quote that opened it, so the other kind may appear
      // inside.
      auto end = s.find(s[i], i + 1);
      if (end == std::string_view::npos) return "unclosed value of " + a;
      // Besides being forbidden in XML, a '<' here reveals a missing quote, which makes the value
      // swallow the tags that follow.
      if (s.substr(i, end - i).find('<') != std::string_view::npos) return "'<' in " + a;
      i = end + 1;
    }
  }
  if (!open.empty()) return "unclosed " + open.back();
  // A second root was refused above, so this means none was found, as in an empty text.
  if (roots != 1) return "no root";
  return "";
}

TEST(WellFormedCheck, CatchesTheFaultsItIsFor) {
  struct Case {
    const char* xml;
    bool ok;
  } cases[] = {
      {R"(<svg a="1"><g><path d="M0 0"/></g></svg>)", true},
      {"<!-- c --><svg>\n<title>x</title></svg>\n", true},
      {"<svg><g></svg>", false},
      {"<svg></svg><svg></svg>", false},
      {"<svg a=1></svg>", false},
      {R"(<svg a="1" a="2"></svg>)", false},
      {"x<svg></svg>", false},
      {"<svg><title>x</svg>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // Only whether a fault is found is compared, not which; the message prints it.
    EXPECT_EQ(wellFormed(c.xml).empty(), c.ok) << wellFormed(c.xml);
  }
}

// ---- the icons ----

std::string readFile(const std::string& path) {
  // Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives an
  // empty string, which shipped reports as a failure.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The icon tree as it ships.
core::FileTree shipped(std::set<std::string> leaveOut = {}) {
  std::map<std::string, std::string> files;
  std::string root = std::string(VEL_SOURCE_DIR) + "/frontend/icons/";
  for (std::string name : {"velloran.svg", "vendors/claude-color.svg", "vendors/openai.svg",
                           "vendors/gemini-color.svg", "vendors/xai.svg"}) {
    if (leaveOut.count(name)) continue;
    files[name] = readFile(root + name);
    EXPECT_FALSE(files[name].empty()) << name;
  }
  return core::FileTree::fromMap(std::move(files));
}

platform::Group on(std::string platform) {
  platform::Group g;
  g.id = 1;
  g.platform = std::move(platform);
  return g;
}

TEST(ProviderIcon, ShippedLogosComposeIntoWellFormedIcons) {
  auto icons = shipped();
  const std::string product(*icons.read("velloran.svg"));
  // Five platforms share the four vendor logos in the tree, so at least two of them use the same
  // file.
  for (const char* platform : {"anthropic", "openai", "gemini", "antigravity", "grok"}) {
    for (IconOrder order : {IconOrder::productFirst, IconOrder::vendorFirst}) {
      SCOPED_TRACE(std::string(platform) +
                   (order == IconOrder::vendorFirst ? " vendor first" : " product first"));
      auto icon = providerIcon(icons, order, on(platform));
      ASSERT_TRUE(icon);
      ASSERT_NE(*icon, product) << "every shipped logo must be usable";
      EXPECT_EQ(wellFormed(*icon), "");
      EXPECT_TRUE(icon->starts_with(
          R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"><style>)"));
      EXPECT_TRUE(icon->ends_with("</svg></svg>"));
      // Searching without the closing '>' also catches a title that has attributes.
      EXPECT_EQ(icon->find("<title"), std::string::npos);
      EXPECT_NE(icon->find(R"(<circle class="disc" cx="73" cy="73" r="26" stroke-width="2"/>)"),
                std::string::npos);
    }
  }
  // The shipped set has both kinds of logo.
  EXPECT_NE(providerIcon(icons, IconOrder::productFirst, on("grok"))->find(R"( class="mono">)"),
            std::string::npos);
  EXPECT_EQ(providerIcon(icons, IconOrder::productFirst, on("gemini"))->find(R"(class="mono")"),
            std::string::npos);
}

TEST(ProviderIcon, FallsBackToTheProductIcon) {
  auto icons = shipped({"vendors/xai.svg"});
  const std::string product(*icons.read("velloran.svg"));
  EXPECT_EQ(providerIcon(icons, IconOrder::productFirst, on("grok")), product) << "unreadable logo";
  EXPECT_EQ(providerIcon(icons, IconOrder::productFirst, on("mistral")), product)
      << "no logo for the platform";
  EXPECT_EQ(providerIcon(icons, IconOrder::productFirst, on("Anthropic")), product)
      << "platforms match exactly";

  // Without the product icon there is nothing to fall back to, so the result is empty, even in the
  // second case, where the vendor's logo can be read.
  EXPECT_FALSE(providerIcon(core::FileTree(), IconOrder::productFirst, on("openai")));
  EXPECT_FALSE(providerIcon(shipped({"velloran.svg"}), IconOrder::productFirst, on("openai")));
}

// A tiny product icon and logo, so the whole composition can be compared.
constexpr const char* kMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><path id="p"
  d="M1 2h3z" fill="#000"/><path d="M9 9"/></svg>)";
// Must equal the style block in the composed icon byte for byte. The plain rules give the light
// colours, and the media query replaces them in a dark scheme.
constexpr const char* kStyle =
    "<style>.ink{fill:#1c1c21}.disc{fill:#fff;stroke:rgba(0,0,0,.14)}.mono{fill:#1c1c21}"
    "@media (prefers-color-scheme:dark){.ink{fill:#ededf1}.disc{fill:#2c2c31;"
    "stroke:rgba(255,255,255,.16)}.mono{fill:#ededf1}}</style>";

// The logo is stored as OpenAI's, so callers must ask for the platform "openai" to get it.
core::FileTree tree(std::string logo) {
  return core::FileTree::fromMap({{"velloran.svg", kMark}, {"vendors/openai.svg", logo}});
}

// Only the d of the mark's first path is taken over. It has to follow white space: the d=" inside
// id="p" comes earlier but follows an i, so "p" is not mistaken for path data.
TEST(ProviderIcon, ComposesInBothOrders) {
  // White space before the root is accepted, and currentColor on the root tag makes the logo mono.
  // Both titles go, including the one broken over two lines.
  auto icons = tree(
      "\n  <svg xmlns=\"http://www.w3.org/2000/svg\"\n   fill=\"currentColor\" viewBox=\"0 0 24 "
      "24\">\n<title>A\nB</title><rect width=\"24\" height=\"24\"/><title>C</title>\n</svg>\n");
  const std::string head =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">)" + std::string(kStyle);
  // Radius 26 plus half the stroke reaches 27 from the centre at 73, so the disc just touches the
  // edge of the 100 wide view box.
  const std::string disc = R"(<circle class="disc" cx="73" cy="73" r="26" stroke-width="2"/>)";
  // The body keeps what lay between its last title and the closing tag.
  const std::string body = "<rect width=\"24\" height=\"24\"/>\n";

  // SVG paints in document order: the disc covers a corner of the large picture, and the small one
  // lies on the disc. The small logo starts at 57 and is 32 wide, so its centre is 57 + 16 = 73,
  // that of the disc.
  EXPECT_EQ(*providerIcon(icons, IconOrder::productFirst, on("openai")),
            head +
                R"(<svg x="0" y="0" width="84" height="84" viewBox="-6 -4 108 108">)"
                R"(<path class="ink" fill-rule="evenodd" d="M1 2h3z"/></svg>)" +
                disc +
                R"(<svg x="57" y="57" width="32" height="32" viewBox="0 0 24 24")"
                R"( class="mono">)" +
                body + "</svg></svg>");
  EXPECT_EQ(*providerIcon(icons, IconOrder::vendorFirst, on("openai")),
            head + R"(<svg x="4" y="4" width="70" height="70" viewBox="0 0 24 24" class="mono">)" +
                body + "</svg>" + disc +
                R"(<svg x="56" y="57" width="34" height="34" viewBox="-6 -4 108 108">)"
                R"(<path class="ink" fill-rule="evenodd" d="M1 2h3z"/></svg></svg>)");
}

// The view box and currentColor count only on the root tag itself, and nothing but white space may
// stand before it. A logo that breaks these rules gives the unchanged product icon, not an error.
TEST(ProviderIcon, LogoRootTagRules) {
  struct Case {
    const char* what;
    const char* logo;
    bool composed;
    bool mono;
  } cases[] = {
      {"coloured", R"(<svg viewBox="0 0 1 1"><rect fill="#f00"/></svg>)", true, false},
      {"currentColor only in the body",
       R"(<svg viewBox="0 0 1 1"><rect fill="currentColor"/></svg>)", true, false},
      {"something before the root", R"(<?xml version="1.0"?><svg viewBox="0 0 1 1"></svg>)", false,
       false},
      {"not a whole word", R"(<svgx viewBox="0 0 1 1"></svgx>)", false, false},
      {"no view box", R"(<svg width="1"><rect/></svg>)", false, false},
      {"view box only in the body", R"(<svg><svg viewBox="0 0 1 1"/></svg>)", false, false},
      {"root never closed", R"(<svg viewBox="0 0 1 1")", false, false},
      {"empty file", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto icon = providerIcon(tree(c.logo), IconOrder::productFirst, on("openai"));
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon != kMark, c.composed);
    if (!c.composed) continue;
    EXPECT_EQ(wellFormed(*icon), "");
    EXPECT_EQ(icon->find(R"(class="mono")") != std::string::npos, c.mono);
  }

  // A product icon whose path data never follows white space is used as it is.
  const std::string flat = R"(<svg viewBox="0 0 1 1"><path d-x="M0 0"/><path id="q"/></svg>)";
  // Neither attribute passes for path data: d-x has another name, and in id="q" the d follows an
  // i. The logo is usable, so the fallback is due to the product icon alone.
  auto noPath = core::FileTree::fromMap(
      {{"velloran.svg", flat}, {"vendors/openai.svg", R"(<svg viewBox="0 0 1 1"></svg>)"}});
  EXPECT_EQ(providerIcon(noPath, IconOrder::productFirst, on("openai")), flat);
}

}  // namespace
}  // namespace vel::catalog
