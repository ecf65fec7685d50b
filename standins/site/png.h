#pragma once
// Small black-and-white PNG pictures for deposit addresses.

#include <string>
#include <string_view>
#include <vector>

namespace vel::standins::site {

// A PNG file of a 1-bit picture; `dark[y][x]` true paints the pixel black.
std::string encodePng(const std::vector<std::vector<bool>>& dark);

// A square code-like picture derived from `text` (finder squares in three corners,
// the rest from its SHA-256), as a "data:image/png;base64,..." URL. It is meant for
// eyes in tests, not for scanners.
std::string addressPicture(std::string_view text);

}  // namespace vel::standins::site
