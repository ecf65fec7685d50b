// What Magpie's commands print: the last line of a failed command's output (quoted
// in messages, with the key masked), the answer of `magpie version` and a routing
// group as `magpie group <id>` lists it.
//
// Input: one byte giving the key's length, the key (letters, digits and "-"), then
// the output.

#include <algorithm>

#include "check.h"
#include "magpie/chains.h"
#include "magpie/last_line.h"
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
