#pragma once
// magpie://import?... links: how a provider reaches this program from outside.

#include <string_view>

#include "core/result.h"
#include "standins/magpie/state.h"

namespace vel::standins::magpie {

// Reads a link into a provider record, refusing anything malformed with a one-line
// message that never quotes the key.
Result<Provider> parseImportLink(std::string_view link);

// Provider and routing-group ids: lower-case letters, digits and hyphens.
bool validId(std::string_view id);

// An absolute http(s) address with a host and no user information.
bool webAddress(std::string_view text);

}  // namespace vel::standins::magpie
