/*
 * Builds a PNG in memory: pngFile packs the header fields, zlibStored wraps the scanlines in a
 * zlib stream, and chunk adds a length and a CRC around each part. adler32 closes the zlib stream
 * inside IDAT, while crc32 covers whole chunks. The scanlines go in as given, so they must match
 * the size, depth and colour type passed beside them.
 */
#include "standins/common/png.h"

#include <algorithm>
#include <array>

namespace vel::standins {
namespace {

// Both sums stay below 65521, so each fits 16 bits. For "a" both end at 98, giving 0x00620062.
uint32_t adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, but the CRC covers type and data together.
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBE32(out, crc32(body));
}

// zlib framing around stored (uncompressed) deflate blocks: valid for any reader and
// simple enough to need no compression library.
std::string zlibStored(std::string_view raw) {
  std::string out = "\x78\x01";
  size_t pos = 0;
  // Runs at least once, so empty input still gets its final block.
  do {
    // A stored block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465.
    size_t len = std::min<size_t>(raw.size() - pos, 65535);
    bool last = pos + len == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(~len & 0xFF);
    out += static_cast<char>((~len >> 8) & 0xFF);
    out.append(raw.substr(pos, len));
    pos += len;
  } while (pos < raw.size());
  putBE32(out, adler32(raw));
  return out;
}

}  // namespace

uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string pngFile(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                    std::string_view scanlines) {
  std::string header;
  putBE32(header, width);
  putBE32(header, height);
  header += static_cast<char>(bitDepth);
  header += static_cast<char>(colourType);
  // The explicit length keeps the NUL bytes, which would otherwise end the string at once.
  header += std::string("\x00\x00\x00", 3);  // deflate, adaptive filtering, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlibStored(scanlines));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace vel::standins
