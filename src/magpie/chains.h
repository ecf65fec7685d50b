#pragma once
// Reading Magpie's routing groups ("chains"): what `group <id>` prints.

#include <string>
#include <string_view>

#include "engine/engine.h"

namespace vel::magpie {

// The minimum Magpie that has routing groups.
inline constexpr const char* kChainsSince = "0.1.1246";

// The chain `id` as `group <id>` printed it: the name from the header line
// "<name>  group/<id>", the members from the numbered lines below it.
engine::Chain parseChain(std::string_view output, const std::string& id);

}  // namespace vel::magpie
