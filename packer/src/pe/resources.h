// The launcher's resource section.
#pragma once

#include <cstdint>
#include <string>

#include "pe/icon.h"

namespace tarnwick::pack {

// The content of a resource section that is to lie at `section_rva` in the
// image: the group icon TARNWICK_ICON holding `icon` as icon 1, both in US
// English, and nothing else (no manifest, no version block).
std::string icon_resource_section(const IconImage& icon, uint32_t section_rva);

}  // namespace tarnwick::pack
