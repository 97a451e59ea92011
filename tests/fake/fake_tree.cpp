// The fake's directory tree removal operations, over world().nodes.
//
// Handles of kind "tree" name the node they were opened on. An open stays on
// a link itself unless world().opens_follow_links (the Wine behaviour), when
// it lands on the link's target. Links own no children: what they point to is
// keyed under the target's path, so removing a link never reaches it, and
// removing through a handle that landed on the target does.
#include <cstdint>

#include "fake_platform.h"

namespace tarnwick {
namespace fake {

// Creates the parent directories, then replaces whatever node was at the path, so old content and
// flags do not carry over. The target need not exist; it is normalised here because landing looks
// it up as a key without further treatment.
void add_link(const NativeString& path, const NativeString& target, bool directory) {
    NativeString key = normalise(path);
    add_directory(parent_of(key));
    Node& node = world().nodes[key];
    node = Node{};
    node.directory = directory;
    node.reparse_point = true;
    node.link_target = normalise(target);
}

}  // namespace fake

namespace {

using fake::enter;
using fake::world;

// `key` must already be normalised. The lookup uses find, so asking about a missing path never
// creates a node.
fake::Node* node_at(const NativeString& key) {
    auto it = world().nodes.find(key);
    return it == world().nodes.end() ? nullptr : &it->second;
}

// Where an open of `key` lands.
bool landing(NativeString key, NativeString& landed) {
    // The limit ends link cycles. Eight nodes are examined, so a chain of seven links still
    // reaches its target, while an eighth link makes the open fail. Only the element itself is
    // followed, not a link in the middle of the path.
    for (int depth = 0; depth < 8; ++depth) {
        const fake::Node* node = node_at(key);
        if (node == nullptr) return false;
        if (!world().opens_follow_links || node->link_target.empty()) {
            landed = key;
            return true;
        }
        key = node->link_target;
    }
    return false;
}

uint32_t attributes_of(const fake::Node& node) {
    // When opens follow links, a link to a file is listed without its reparse attribute, but a
    // directory link keeps it in both modes.
    const bool listed_as_link = node.reparse_point && (node.directory || !world().opens_follow_links);
    return (node.directory ? attribute_directory : 0) | (node.read_only ? attribute_read_only : 0) |
           (listed_as_link ? attribute_reparse_point : 0);
}

// Gives an empty path for a handle that is unknown or of another kind, leaving the caller to
// report the error.
NativeString tree_path(Handle handle) {
    const fake::OpenHandle* info = fake::handle_info(handle);
    return info != nullptr && info->kind == "tree" ? info->path : NativeString{};
}

bool has_children(const NativeString& key) {
    const NativeString prefix = key + u"\\";
    // Keys are sorted, so the first one at or after the prefix settles the question. The trailing
    // backslash in the prefix keeps "C:\ab" from passing as a child of "C:\a".
    auto it = world().nodes.lower_bound(prefix);
    return it != world().nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

SysError open_tree_root(const NativeString& path, Handle& handle) {
    handle = nullptr;
    if (uint32_t e = enter("open_tree_root", path)) return SysError{e};
    NativeString landed;
    if (!landing(fake::normalise(path), landed)) return SysError{sys::file_not_found};
    handle = fake::open_handle("tree", landed);
    return SysError{};
}

// Looks at the node under the path itself, without landing, so a link is described as a link even
// when an open would follow it. basic_attributes describes the node its handle landed on instead.
SysError listed_attributes(const NativeString& path, uint32_t& attributes) {
    if (uint32_t e = enter("listed_attributes", path)) return SysError{e};
    const fake::Node* node = node_at(fake::normalise(path));
    if (node == nullptr) return SysError{sys::file_not_found};
    attributes = attributes_of(*node);
    return SysError{};
}

SysError basic_attributes(Handle handle, uint32_t& attributes) {
    const NativeString path = tree_path(handle);
    if (uint32_t e = enter("basic_attributes", path)) return SysError{e};
    const fake::Node* node = node_at(path);
    if (node == nullptr) return SysError{sys::invalid_parameter};
    attributes = attributes_of(*node);
    return SysError{};
}

SysError element_path(Handle handle, NativeString& path) {
    // Set before the checks, so it is overwritten even on failure. It is the path the open landed
    // on, which differs from the one requested when a link was followed.
    path = tree_path(handle);
    if (uint32_t e = enter("element_path", path)) return SysError{e};
    if (node_at(path) == nullptr) return SysError{sys::invalid_parameter};
    return SysError{};
}

SysError list_directory(Handle directory, std::vector<DirEntry>& entries) {
    entries.clear();
    const NativeString path = tree_path(directory);
    if (uint32_t e = enter("list_directory", path)) return SysError{e};
    const fake::Node* node = node_at(path);
    if (node == nullptr || !node->directory) return SysError{sys::directory};
    const NativeString prefix = path + u"\\";
    for (auto it = world().nodes.lower_bound(prefix);
         it != world().nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        NativeString name = it->first.substr(prefix.size());
        // The scan passes over the whole subtree, and a further backslash marks a deeper element.
        // Under "C:\a", the key "C:\a\b" is listed as "b" and "C:\a\b\c" is skipped. A directory
        // link has no keys below it and lists as empty.
        if (name.find(u'\\') == NativeString::npos) entries.push_back(DirEntry{name, attributes_of(it->second)});
    }
    return SysError{};
}

SysError open_relative(Handle directory, const NativeString& name, bool as_directory, Handle& handle) {
    (void)as_directory;
    handle = nullptr;
    const NativeString parent = tree_path(directory);
    // `name` is joined without normalising, so it must match the stored key, as the names from
    // list_directory do.
    const NativeString path = parent + u"\\" + name;
    if (uint32_t e = enter("open_relative", path)) return SysError{e};
    const fake::Node* node = node_at(parent);
    if (parent.empty() || node == nullptr || !node->directory) return SysError{sys::invalid_parameter};
    NativeString landed;
    if (!landing(path, landed)) return SysError{sys::file_not_found};
    handle = fake::open_handle("tree", landed);
    return SysError{};
}

SysError mark_for_deletion(Handle handle, DeleteStyle style) {
    const NativeString path = tree_path(handle);
    const bool posix_ex = style == DeleteStyle::posix_ex;
    // The two styles are recorded under different operation names, so a test can fail one and let
    // the other succeed.
    if (uint32_t e = enter(posix_ex ? "mark_for_deletion_ex" : "mark_for_deletion", path)) return SysError{e};
    const fake::Node* node = node_at(path);
    if (node == nullptr) return SysError{sys::invalid_parameter};
    // A link skips the child check because it is removed by itself. For a real directory this
    // check precedes the read-only one, so a full read-only directory reports dir_not_empty.
    if (node->directory && node->link_target.empty() && has_children(path)) return SysError{sys::dir_not_empty};
    // Like Windows, the plain request refuses a read-only element.
    if (!posix_ex && node->read_only) return SysError{sys::access_denied};
    // The element goes at once, not when the handle closes, and `node` dangles from here on. Later
    // calls through the handle find no node and fail, and world().deleted keeps the removal order.
    world().nodes.erase(path);
    world().deleted.push_back(path);
    return SysError{};
}

// Changes the stored node, so a plain deletion that was refused for the read-only flag can succeed
// when repeated.
SysError clear_read_only(Handle handle) {
    const NativeString path = tree_path(handle);
    if (uint32_t e = enter("clear_read_only", path)) return SysError{e};
    fake::Node* node = node_at(path);
    if (node == nullptr) return SysError{sys::invalid_parameter};
    node->read_only = false;
    return SysError{};
}

void yield_processor() {
    // There is no way to report an error here, so the result of enter is dropped and the yield is
    // counted regardless.
    enter("yield_processor");
    ++world().yields;
}

}  // namespace tarnwick
