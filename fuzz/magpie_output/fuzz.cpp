// What Magpie's commands print: the last line of a failed command's output (quoted
// in messages, with the key masked), the answer of `magpie version`, a routing group
// as `magpie group <id>` lists it, the tools `magpie ls` found, what `magpie library`
// says of the image tool; the note block this program keeps in the shared
// instructions; and the gateway's answer to a test picture.
//
// Input: one byte giving the key's length, the key (letters, digits and "-"), then
// the output.

#include <algorithm>

#include "check.h"
#include "magpie/chains.h"
#include "magpie/draw.h"
#include "magpie/harness.h"
#include "magpie/last_line.h"
#include "magpie/sketch.h"
#include "magpie/versions.h"

namespace {

// Characters of a UTF-8 text, continuation bytes not counted.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t keyLength = std::min<size_t>(data[0] % 49, size - 1);
  std::string secret(vel::fuzz::text(data + 1, keyLength));
  for (char& c : secret) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
    c = kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
  }
  std::string output(vel::fuzz::text(data + 1 + keyLength, size - 1 - keyLength));

  std::string line = vel::magpie::lastLine(output, secret);
  FUZZ_CHECK(line.find('\n') == std::string::npos, line);
  FUZZ_CHECK(line.find('\x1b') == std::string::npos, line);
  FUZZ_CHECK(chars(line) <= vel::magpie::kLastLineChars + 1, line);
  // A key of a few characters could be part of any word; a real one is long.
  if (secret.size() >= 8) FUZZ_CHECK(line.find(secret) == std::string::npos, line);

  if (auto version = vel::magpie::reportedVersion(output)) {
    FUZZ_CHECK(!version->empty(), output);
    FUZZ_CHECK(version->find_first_of(" \t\n\r\v\f") == std::string::npos, *version);
  }

  // A routing group's name is one line; each member one model name.
  vel::engine::Chain chain = vel::magpie::parseChain(output, "vellor-claude-first");
  FUZZ_CHECK(chain.id == "vellor-claude-first", chain.id);
  FUZZ_CHECK(chain.name.find('\n') == std::string::npos, chain.name);
  for (const auto& m : chain.members) {
    FUZZ_CHECK(!m.empty() && m.find_first_of(" \t\r\n") == std::string::npos, m);
  }

  // `ls`: a tool's name and model are one trimmed line each, the model cut at " · ".
  for (const auto& [name, model] : vel::magpie::listedTools(output)) {
    FUZZ_CHECK(!name.empty() && name.find('\n') == std::string::npos, name);
    FUZZ_CHECK(model.find('\n') == std::string::npos, model);
    FUZZ_CHECK(model.find("·") == std::string::npos, model);
  }

  // `library`: agents are plain ids, never the "no agent" placeholder or empty.
  vel::magpie::LibraryView library = vel::magpie::parseLibrary(output);
  for (const auto* agents : {&library.tools, &library.readers}) {
    for (const auto& agent : *agents) {
      FUZZ_CHECK(!agent.empty() && agent != "no agent", agent);
      FUZZ_CHECK(agent.find_first_of(",\n") == std::string::npos, agent);
    }
  }
  if (!library.tool) FUZZ_CHECK(library.tools.empty(), output);

  // The note block: put in once whatever the text held before (a marker line the user
  // left alone is their text), and taken out again to what the text was without it;
  // doing either twice changes nothing.
  const std::string note = "draw with magpie-image";
  const std::string block = std::string(vel::magpie::kNoteBegin) + "\n" + note + "\n" +
                            std::string(vel::magpie::kNoteEnd) + "\n";
  std::string with = vel::magpie::withNote(output, note);
  FUZZ_CHECK(with.size() >= block.size() && with.ends_with(block), with);
  FUZZ_CHECK(vel::magpie::withNote(with, note) == with, with);
  std::string without = vel::magpie::withNote(output, "");
  FUZZ_CHECK(vel::magpie::withNote(with, "") == without, with);
  FUZZ_CHECK(vel::magpie::withNote(without, "") == without, without);

  // A picture answer: whatever comes back as a picture is one of the four image types,
  // read from its own bytes.
  for (int status : {200, 400}) {
    auto picture = vel::magpie::pictureFrom(status, output, false);
    if (!picture) continue;
    FUZZ_CHECK(status == 200, output);
    FUZZ_CHECK(!picture->data.empty(), output);
    FUZZ_CHECK(picture->type == vel::magpie::sniffImage(picture->data), picture->type);
    FUZZ_CHECK(!picture->type.empty(), output);
  }

  // Versions order strictly: never older than itself, never both ways.
  std::string_view a = output, b = output;
  if (size_t bar = output.find('|'); bar != std::string::npos) {
    a = std::string_view(output).substr(0, bar);
    b = std::string_view(output).substr(bar + 1);
  }
  FUZZ_CHECK(!vel::magpie::older(a, a), a);
  FUZZ_CHECK(!(vel::magpie::older(a, b) && vel::magpie::older(b, a)), output);
  if (auto n = vel::magpie::versionNumbers(a)) {
    FUZZ_CHECK(!n->empty(), a);
  }
  return 0;
}
