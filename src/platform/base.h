#pragma once
// The rule every site base address must meet.

#include <string_view>

namespace vel::platform {

// True for an https URL with any host, or http on 127.0.0.1 or localhost (any port);
// never with user information, a query, a fragment or a path other than "" or "/".
bool ValidBase(std::string_view url);

}  // namespace vel::platform
