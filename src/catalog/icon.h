#pragma once
// The icon of the provider this program creates for a group in the user's tools: the
// product's mark with the group's vendor logo on a badge, so that several relay
// providers side by side can be told apart at a glance.

#include <optional>
#include <string>
#include <string_view>

#include "core/embed.h"
#include "platform/account.h"

namespace vel::catalog {

// Which picture is large and which sits on the badge.
enum class IconOrder { productFirst, vendorFirst };

// The vendor logo file (below "vendors/", without ".svg") of a group platform.
std::optional<std::string_view> vendorLogo(std::string_view platform);

// The SVG text of the group's provider icon, from the icon tree (rooted where
// "velloran.svg" and "vendors/" lie). Nothing without a readable product icon; the
// plain product icon when the group's vendor has no usable logo.
std::optional<std::string> providerIcon(const core::FileTree& icons, IconOrder order,
                                        const platform::Group& group);

}  // namespace vel::catalog
