// The help texts of tarnwick-pack, each ending in '\n'. The tool's help is
// tool_help_head, then the list of commands that the command table gives,
// then tool_help_tail.
#pragma once

namespace tarnwick::pack {

extern const char tool_help_head[];
extern const char tool_help_tail[];

extern const char pack_help[];
extern const char build_help[];
extern const char verify_help[];
extern const char list_help[];
extern const char extract_help[];
extern const char diff_help[];
extern const char align_help[];
extern const char cache_help[];

}  // namespace tarnwick::pack
