// Stored paths indexed as Windows matches them, letter case ignored: by
// fold_case (file_names.h), so that the paths that name one file there are
// one entry. The index holds what its user keeps for each such file (the
// number of the entry, its spelling, its state); the first path added for a
// file keeps its place.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "block/file_names.h"

namespace tarnwick::pack {

template <typename Value>
struct FoldedPaths {
    std::map<std::string, Value> entries;  // fold_case of a path -> what is kept for it; in that order
};

// Adds `value` for `path` (or for the text `folded` that fold_case gives of
// a path, or of one cut before a backslash, see folded_folders), unless a
// path that folds as it does is there already. Returns the entry for it and
// whether it was added (std::map's emplace).
template <typename Value>
auto add_folded(FoldedPaths<Value>& paths, std::string folded, std::type_identity_t<Value> value) {
    return paths.entries.emplace(std::move(folded), std::move(value));
}

template <typename Value>
auto add_path(FoldedPaths<Value>& paths, std::string_view path, std::type_identity_t<Value> value) {
    return add_folded(paths, fold_case(path), std::move(value));
}

// What is kept for `path` (for `folded`, a text of fold_case's), letter case
// ignored; null when nothing is.
template <typename Value>
const Value* find_folded(const FoldedPaths<Value>& paths, const std::string& folded) {
    auto it = paths.entries.find(folded);
    return it == paths.entries.end() ? nullptr : &it->second;
}

template <typename Value>
Value* find_folded(FoldedPaths<Value>& paths, const std::string& folded) {
    auto it = paths.entries.find(folded);
    return it == paths.entries.end() ? nullptr : &it->second;
}

template <typename Value>
const Value* find_path(const FoldedPaths<Value>& paths, std::string_view path) {
    return find_folded(paths, fold_case(path));
}

// What is kept for `path`, made empty (Value's default) first when nothing is.
template <typename Value>
Value& entry_for(FoldedPaths<Value>& paths, std::string_view path) {
    return paths.entries[fold_case(path)];
}

// The first of the entries for paths below the folder `folder` (that begin
// with its components and a backslash, letter case ignored), in folded
// order; null when there is none.
template <typename Value>
const std::pair<const std::string, Value>* first_below(const FoldedPaths<Value>& paths, std::string_view folder) {
    const std::string below = fold_case(folder) + "\\";
    auto it = paths.entries.lower_bound(below);
    return it != paths.entries.end() && it->first.compare(0, below.size(), below) == 0 ? &*it : nullptr;
}

// The folded texts of the folders on the way to the stored path `path`,
// outermost first, not its ".": fold_case(path) cut before each backslash
// after the ".\" (".\a\b\c" gives ".\A" and ".\A\B"). Folding moves bytes
// (dotless i becomes the shorter I) but keeps every backslash: no character
// folds to or from one, and decoding keeps each ASCII byte.
std::vector<std::string> folded_folders(std::string_view path);

}  // namespace tarnwick::pack
