// The launcher's resource section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pe/icon.h"

namespace tarnwick::pack {

// The content of a resource section that is to lie at `section_rva` in the
// image: the group icon TARNWICK_ICON holding `icon` as icon 1, both in US
// English, and nothing else (no manifest, no version block).
std::string icon_resource_section(const IconImage& icon, uint32_t section_rva);

// The icon that icon_resource_section put into `content` (a resource
// section's bytes from its start), read where that function puts the image
// and the group entry's planes and bit count. No check beyond the bounds:
// the result is a candidate, which a caller writes again and compares with
// `content`. An empty image when `content` is too short to hold them.
IconImage icon_in_resource_section(std::string_view content);

}  // namespace tarnwick::pack
