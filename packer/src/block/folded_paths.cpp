#include "folded_paths.h"

namespace tarnwick::pack {

std::vector<std::string> folded_folders(std::string_view path) {
    const std::string folded = fold_case(path);
    std::vector<std::string> out;
    for (size_t end = folded.find('\\', 2); end != std::string::npos; end = folded.find('\\', end + 1)) {
        out.push_back(folded.substr(0, end));
    }
    return out;
}

}  // namespace tarnwick::pack
