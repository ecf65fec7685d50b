/*
 * Draws a code-like picture of a text and wraps it as PNG bytes in a data URL. addressPicture
 * fills a grid of 25 by 25 modules from hash digits and three finder squares, enlarges it to
 * pixels and passes those to encodePng, which packs them one bit each. The picture depends on the
 * text alone, so one address gives the same picture on every run.
 */
#include "standins/site/png.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/crypto.h"
#include "standins/common/png.h"

namespace vel::standins::site {

std::string encodePng(const std::vector<std::vector<bool>>& dark) {
  const uint32_t height = uint32_t(dark.size());
  // The first row sets the width, so no later row may be shorter.
  const uint32_t width = height ? uint32_t(dark[0].size()) : 0;
  std::string raw;
  const size_t rowBytes = (width + 7) / 8;
  for (const auto& row : dark) {
    raw.push_back(0);  // filter: none
    std::string bits(rowBytes, '\0');
    // The leftmost pixel takes the highest bit: x = 10 sets 0x20 in byte 1.
    for (uint32_t x = 0; x < width; ++x) {
      // In greyscale 0 is black.
      if (!row[x]) bits[x / 8] = char(uint8_t(bits[x / 8]) | (0x80 >> (x % 8)));
    }
    raw += bits;
  }
  return pngFile(width, height, 1, 0, raw);  // 1-bit greyscale
}

std::string addressPicture(std::string_view text) {
  constexpr int modules = 25, quiet = 3, scale = 4;
  std::string bits;
  // Hex digits carry four bits each: enough digits for one bit per module.
  for (int i = 0; bits.size() * 4 < modules * modules; ++i) {
    // A digest has 64 digits, or 256 bits, so 625 modules take three rounds; the counter makes the
    // rounds differ.
    std::string digest = core::sha256Hex(std::string(text) + "#" + std::to_string(i));
    bits += digest;
  }
  auto finder = [](int x, int y, bool& inside) {
    for (auto [ox, oy] : {std::pair{0, 0}, {modules - 7, 0}, {0, modules - 7}}) {
      int dx = x - ox, dy = y - oy;
      if (dx < 0 || dy < 0 || dx > 7 || dy > 7) continue;
      inside = true;
      if (dx == 7 || dy == 7) return false;  // white separator
      // Distance from the centre: 0 and 1 form the dark core, 2 the white ring, 3 the dark border.
      int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
      return ring != 2;
    }
    inside = false;
    return false;
  };
  std::vector<std::vector<bool>> modulesDark(modules, std::vector<bool>(modules, false));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      bool inside = false;
      bool d = finder(x, y, inside);
      if (!inside) {
        int n = y * modules + x;
        // Each hex digit carries four bits.
        int nibble =
            bits[size_t(n / 4)] <= '9' ? bits[size_t(n / 4)] - '0' : bits[size_t(n / 4)] - 'a' + 10;
        d = (nibble >> (n % 4)) & 1;
      }
      modulesDark[size_t(y)][size_t(x)] = d;
    }
  }
  const int side = (modules + 2 * quiet) * scale;
  std::vector<std::vector<bool>> px(size_t(side), std::vector<bool>(size_t(side), false));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Pixels 0 to 11 give -3 to -1, the white margin; pixel 12 starts module 0.
      int mx = x / scale - quiet, my = y / scale - quiet;
      if (mx >= 0 && my >= 0 && mx < modules && my < modules) {
        px[size_t(y)][size_t(x)] = modulesDark[size_t(my)][size_t(mx)];
      }
    }
  }
  return "data:image/png;base64," + core::base64Encode(encodePng(px));
}

}  // namespace vel::standins::site
