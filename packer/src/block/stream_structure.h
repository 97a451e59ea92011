// The structure of a Brotli stream, walked without the decoder: which
// meta-blocks it holds and what lies between them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pack {

// Empty when `stream` is one whole Brotli stream (RFC 7932) that holds only
// what the packer's encoder writes: meta-blocks of data (compressed or
// stored), empty metadata blocks and zero bits as padding, and nothing after
// the last meta-block. Otherwise what is there instead: a metadata block
// that carries bytes (which the decoder skips, so that two streams of one
// content can carry different bytes), or a fault of the stream. `content` is what the stream decodes to: its bytes give the
// literals' contexts, as the decoder's output would. A stream that decodes to
// anything else may be refused for a fault it does not have; check the
// content with the decoder as well. Reads nothing outside `stream` and
// `content`; its work grows with their sizes only.
std::string stream_structure_problem(std::string_view stream, std::string_view content);

}  // namespace tarnwick::pack
