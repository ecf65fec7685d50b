#pragma once
// PNG files for the stand-ins' pictures, written without a compression library.

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::standins {

// A PNG file of `scanlines` (each row a filter byte, 0, then its pixels) with the given
// bit depth and colour type (0 greyscale, 2 RGB), in stored deflate blocks.
std::string pngFile(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                    std::string_view scanlines);

}  // namespace vel::standins
