#include "brotli/decoder_note.h"

namespace tarnwick::pack {

// The host's library is kept up to date by the system's own updates.
const char* const decoder_note = "";

}  // namespace tarnwick::pack
