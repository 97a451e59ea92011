// What the help of verify and list says about the Brotli decoder this build
// links, chosen at link time: nothing for the host's own library
// (decoder_note_system.cpp), a warning for the decoder compiled from the
// bundled source (decoder_note_bundled.cpp).
#pragma once

namespace tarnwick::pack {

// "" or paragraphs, each line ending in '\n', to follow the help of verify
// and list.
extern const char* const decoder_note;

}  // namespace tarnwick::pack
