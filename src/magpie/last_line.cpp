#include "magpie/last_line.h"

#include "core/process.h"
#include "core/text.h"

namespace vel::magpie {

namespace {

// Byte length of the first `chars` UTF-8 characters of `s` (all of it when shorter).
size_t prefixBytes(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == chars) return i;
    ++seen;
  }
  return s.size();
}

}  // namespace

std::string lastLine(std::string_view output, std::string_view secret) {
  std::string text = core::stripAnsi(output);
  // Whatever else steers a terminal (a lone escape, a carriage return) has no place
  // in a message. Gone before the key is masked, so that none can split the key.
  std::erase_if(text,
                [](char c) { return (c >= 0 && c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; });
  if (!secret.empty()) text = core::replaceAll(text, secret, "••••");
  text = core::trim(text);
  size_t nl = text.rfind('\n');
  std::string line =
      core::trim(nl == std::string::npos ? text : std::string_view(text).substr(nl + 1));
  size_t cut = prefixBytes(line, kLastLineChars);
  if (cut < line.size()) line = line.substr(0, cut) + "…";
  return line;
}

}  // namespace vel::magpie
