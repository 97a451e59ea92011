#include "brotli/decoder_note.h"

namespace tarnwick::pack {

// The bundled source is Debian's 1.0.9-2; its security update (an
// out-of-bounds write on invalid streams) is published as binary packages
// only, so this build decodes without that fix.
const char* const decoder_note = R"(
On Windows, streams are decoded with a Brotli decoder that lacks a later fix
of an out-of-bounds write on invalid streams: use this command on files you
made yourself, and check a launcher or block from anyone else with
'tarnwick-pack verify' on a Linux host.
)";

}  // namespace tarnwick::pack
