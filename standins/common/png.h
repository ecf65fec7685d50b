#pragma once
// PNG files for the stand-ins' pictures, written without a compression library, and
// the CRC-32 they (and the stand-in's zip archives) check their data with.

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::standins {

// CRC-32 (IEEE 802.3, as PNG chunks and zip entries use it).
uint32_t crc32(std::string_view data);

// A PNG file of `scanlines` (each row a filter byte, 0, then its pixels) with the given
// bit depth and colour type (0 greyscale, 2 RGB), in stored deflate blocks.
std::string pngFile(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                    std::string_view scanlines);

}  // namespace vel::standins
