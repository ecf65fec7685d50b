#pragma once
// Magpie Image: the image model in Magpie's settings, the MCP server `magpie-image`
// that hands the image tool to coding tools, and a note for the AI in Magpie's shared
// instructions. What `library` prints is read here, and the note block is put into and
// taken out of the instructions text here; App's operations (draw.cpp) use both.

#include <string>
#include <string_view>
#include <vector>

namespace vel::magpie {

// The oldest Magpie that has the image tool.
inline constexpr const char* kDrawSince = "0.1.1184";

// The MCP server Magpie draws through.
inline constexpr const char* kImageTool = "magpie-image";

// The lines around this program's note in the shared instructions.
inline constexpr std::string_view kNoteBegin =
    "<!-- vellor:begin · Velloran写的生图说明，在Velloran里改 -->";
inline constexpr std::string_view kNoteEnd = "<!-- vellor:end -->";

// What `library` says about Magpie Image: whether the MCP server exists and which
// agents have it, and which agents read the shared instructions.
struct LibraryView {
  bool tool = false;
  std::vector<std::string> tools;
  std::vector<std::string> readers;
};

// Section headers start in the first column, their members are indented. In "MCP
// servers" the member whose first field is magpie-image lists its agents after "→";
// in "Instructions" the first member with "→" and " lines" lists the readers. "no
// agent" means none.
LibraryView parseLibrary(std::string_view output);

// `text` with this program's note block taken out (the parts around it joined with one
// blank line) and, when `note` is not empty, a fresh one put at the end after a blank
// line. Line feeds at both ends are trimmed; a result that is not empty ends with one.
std::string withNote(std::string_view text, std::string_view note);

// What the instructions should become when the note is taken out again. `backup` is
// the text as it was before this program last changed it: when it holds no note and
// differs from the cleaned text only in the line feeds at its ends, it comes back
// byte for byte; otherwise (the user changed the text since) the cleaned text does.
std::string withoutNote(std::string_view text, std::string_view backup, bool haveBackup);

// Whether two agent lists hold the same agents, order aside.
bool sameAgents(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace vel::magpie
