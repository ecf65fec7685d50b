#pragma once

#include <string>
#include <string_view>

namespace vel::standins::magpie {

// A small real PNG (RGB, 8 bits) whose colours follow from `seed`, so different
// prompts give different pictures.
std::string drawPng(std::string_view seed, int size = 32);

}  // namespace vel::standins::magpie
