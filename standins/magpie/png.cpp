/*
 * Draws a square gradient as raw RGB rows, with both end colours taken from the seed's SHA-256
 * digest, and wraps them as a PNG.
 */
#include "standins/magpie/png.h"

#include "core/crypto.h"
#include "standins/common/png.h"

namespace vel::standins::magpie {

std::string drawPng(std::string_view seed, int size) {
  // Two colours from the seed's digest, blended corner to corner.
  std::string digest = core::sha256Hex(seed);
  auto byteAt = [&](size_t i) {
    return static_cast<int>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
  };
  int from[3] = {byteAt(0), byteAt(1), byteAt(2)};
  int to[3] = {byteAt(3), byteAt(4), byteAt(5)};

  std::string raw;
  // Each row is one filter byte plus three per pixel: size 32 needs 32 * 97 = 3104 bytes.
  raw.reserve(static_cast<size_t>(size) * (1 + 3 * static_cast<size_t>(size)));
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < size; ++x) {
      int t = x + y, span = 2 * (size - 1);
      for (int c = 0; c < 3; ++c) {
        // The weights add up to span, keeping results within 0 to 255.
        raw += static_cast<char>((from[c] * (span - t) + to[c] * t) / (span > 0 ? span : 1));
      }
    }
  }

  return pngFile(static_cast<uint32_t>(size), static_cast<uint32_t>(size), 8, 2, raw);
}

}  // namespace vel::standins::magpie
