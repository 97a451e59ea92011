// The fake's start-up, stream, fatal-end, memory and file operations.
#include "fake_platform.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "text.h"

namespace tarnwick {
namespace fake {
namespace {

// The single state behind the test helpers and the platform operations. It outlives a test, so
// without reset() the nodes, faults and logged calls of one test would reach the next.
World the_world;

// The path part is compared with the path as the caller passed it, not normalised and
// case-sensitive. An operation that passes no path to enter() can only match a fault whose
// path_part is empty.
bool matches(const Fault& fault, const std::string& operation, const NativeString& path) {
    return fault.operation == operation &&
           (fault.path_part.empty() || path.find(fault.path_part) != NativeString::npos);
}

}  // namespace

World& world() { return the_world; }

// A block is either in buffers or in kept, not in both, because give_back takes it out of the set
// first; so nothing is freed twice here. A ByteBuffer that still holds memory must not be used or
// released after this call.
void reset() {
    for (void* block : the_world.buffers) std::free(block);
    std::free(the_world.kept);
    the_world = World{};
}

uint32_t enter(const char* operation, const NativeString& path) {
    World& w = the_world;
    size_t index = w.calls.size();
    w.calls.push_back(Call{operation, path});
    // The rules count this call even when the indexed fault decides it, so
    // that they still meet the calls they were written for.
    uint32_t outcome = 0;
    // The first rule that still applies decides, and the rules after it neither count nor skip
    // this call. With skip 1 and times 1, the first matching call lowers skip to 0 and passes on,
    // the second fails and lowers times to 0, and the third no longer meets the rule. A rule with
    // error 0 lets the call through and shields it from later rules.
    for (Fault& fault : w.faults) {
        if (!matches(fault, operation, path) || fault.times == 0) continue;
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        // A negative times is left as it is, so such a rule stays in force until the world is
        // reset.
        if (fault.times > 0) --fault.times;
        outcome = fault.error;
        break;
    }
    // The index was taken before the call was logged, so 0 is the first call since reset(). On
    // that call fail_call_error replaces whatever a rule had chosen.
    return index == w.fail_call_index ? w.fail_call_error : outcome;
}

std::vector<NativeString> resolved_components(std::u16string_view path) {
    std::vector<NativeString> parts;
    NativeString part;
    // Runs one step past the end so that the last component is flushed without a trailing
    // separator. For "a\.\b\..\c" the parts go a, then a b, then a, then a c.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            if (part == u"..") {
                // A ".." with nothing left to take back is dropped, so a path cannot climb above
                // its root.
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != u".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += path[i];
        }
    }
    return parts;
}

// Only a drive prefix is kept apart; everything else becomes rooted, so "a/b" gives "\a\b", "C:\"
// gives "C:" and an empty path gives "\". Letter case is kept, so node keys differ by case.
NativeString normalise(const NativeString& path) {
    const bool drive = path.size() >= 2 && path[1] == u':';
    NativeString out = drive ? path.substr(0, 2) : NativeString{};
    for (const NativeString& p : resolved_components(std::u16string_view(path).substr(drive ? 2 : 0))) {
        out += u"\\" + p;
    }
    return out.empty() ? u"\\" : out;
}

// Expects a normalised path. "C:\a\b" gives "C:\a", "C:\a" gives "C:", and "C:" gives an empty
// string, which ends the loops that climb with it.
NativeString parent_of(const NativeString& normalised) {
    size_t cut = normalised.find_last_of(u'\\');
    return cut == NativeString::npos ? NativeString{} : normalised.substr(0, cut);
}

void add_directory(const NativeString& path) {
    NativeString key = normalise(path);
    // Stops at the bare drive, which gets no node: "C:\a\b" adds "C:\a\b" and "C:\a".
    while (!key.empty() && key.find(u'\\') != NativeString::npos) {
        the_world.nodes[key].directory = true;
        key = parent_of(key);
    }
}

// Replaces the content of a node already there, but leaves its other fields, such as
// reported_size, unchanged. With read_only set, create_for_write refuses the path.
void add_file(const NativeString& path, const std::string& content, bool read_only) {
    NativeString key = normalise(path);
    add_directory(parent_of(key));
    Node& node = the_world.nodes[key];
    node.directory = false;
    node.content = content;
    node.read_only = read_only;
}

// Each pass looks up one key and either ends or rewrites the key through one link. Eight passes
// allow seven links, so links that point at each other end in nullptr instead of an endless loop.
const Node* find_node(const NativeString& path) {
    NativeString key = normalise(path);
    // Links resolve to their targets, as the system's path lookups do.
    for (int depth = 0; depth < 8; ++depth) {
        auto it = the_world.nodes.find(key);
        if (it != the_world.nodes.end()) {
            if (it->second.link_target.empty()) return &it->second;
            key = it->second.link_target;
            continue;
        }
        // A link higher up the path redirects the rest of it.
        bool redirected = false;
        // The nearest link above wins. If "C:\a" links to "D:\b", a lookup of "C:\a\x" replaces
        // the front and goes on with "D:\b\x".
        for (NativeString up = parent_of(key); !up.empty() && up.find(u'\\') != NativeString::npos;
             up = parent_of(up)) {
            auto link = the_world.nodes.find(up);
            if (link != the_world.nodes.end() && !link->second.link_target.empty()) {
                key = link->second.link_target + key.substr(up.size());
                redirected = true;
                break;
            }
        }
        if (!redirected) return nullptr;
    }
    return nullptr;
}

bool has_node(const NativeString& path) { return find_node(path) != nullptr; }

std::string file_content(const NativeString& path) {
    const Node* node = find_node(path);
    return node == nullptr ? std::string{} : node->content;
}

// Ids start above zero and are not reused before reset(), so an open handle is never null and a
// closed one cannot be mistaken for a newer one.
Handle open_handle(const std::string& kind, const NativeString& path) {
    uintptr_t id = the_world.next_handle;
    the_world.next_handle += 4;
    the_world.handles[id] = OpenHandle{kind, path};
    return reinterpret_cast<Handle>(id);
}

// Gives nullptr for a null, closed or unknown handle. The pointer holds until that handle is
// closed or the world is reset.
OpenHandle* handle_info(Handle handle) {
    auto it = the_world.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == the_world.handles.end() ? nullptr : &it->second;
}

// Repeated calls stay in the list, one entry each, so a test can check both order and count.
std::vector<std::string> calls_named(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const Call& call : the_world.calls) {
        if (std::find(names.begin(), names.end(), call.operation) != names.end()) out.push_back(call.operation);
    }
    return out;
}

}  // namespace fake

using fake::enter;
using fake::the_world;

// ---- start-up ---------------------------------------------------------------

SysError load_system_libraries() {
    if (uint32_t e = enter("load_system_libraries")) return SysError{e};
    return SysError{};
}

const char16_t* command_line() {
    // The call is logged, but a fault on it has no effect; only has_command_line makes the result
    // null.
    enter("command_line");
    return the_world.has_command_line ? the_world.command_line.c_str() : nullptr;
}

SysError module_path(NativeString& out) {
    if (uint32_t e = enter("module_path")) return SysError{e};
    out = the_world.module_path;
    return SysError{};
}

KnownFolder local_app_data() {
    // Puts the error code into the low half of a failing HRESULT, so error 5 becomes 0x80070005.
    if (uint32_t e = enter("local_app_data")) return KnownFolder{static_cast<int32_t>(0x80070000u | e), {}};
    return the_world.local_app_data;
}

// ---- streams ----------------------------------------------------------------

StreamKind stream_kind(StdStream stream) {
    enter("stream_kind");
    return the_world.stream_kinds[static_cast<int>(stream)];
}

namespace {

// The stream's name is the call's path: "output" or "error".
const char16_t* stream_name(StdStream stream) {
    return stream == StdStream::input ? u"input" : stream == StdStream::output ? u"output" : u"error";
}

}  // namespace

SysError write_console(StdStream stream, const char16_t* text, size_t length, size_t& written) {
    written = 0;
    if (uint32_t e = enter("write_console", stream_name(stream))) return SysError{e};
    // A text over the limit is refused whole, with nothing recorded and written left at 0. The
    // caller has to split long texts.
    if (length > console_write_limit) return SysError{sys::not_enough_memory};
    const std::u16string units(text, length);
    the_world.console_writes.push_back(units);
    // A console shows what it is given: a lone surrogate, which the product
    // must have replaced, shows as a marker no line of the product contains.
    std::string& bytes = stream == StdStream::error ? the_world.stderr_text : the_world.stdout_text;
    for (size_t i = 0; i < units.size(); ++i) {
        // A pair counts only when both halves are in this call. A caller that splits a text
        // between them gets two "<lone surrogate>" markers, one from each call.
        const size_t n = is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1]) ? 2 : 1;
        if (n == 1 && (is_high_surrogate(units[i]) || is_low_surrogate(units[i]))) {
            bytes += "<lone surrogate>";
        } else {
            bytes += utf16_to_utf8_lossy(std::u16string_view(units).substr(i, n));
        }
        // Steps over the second half of a pair; the loop's own increment covers the first.
        i += n - 1;
    }
    ++the_world.stream_writes[static_cast<int>(stream)];
    written = length;
    return SysError{};
}

SysError write_stream(StdStream stream, const char* bytes, size_t length) {
    if (uint32_t e = enter("write_stream", stream_name(stream))) return SysError{e};
    (stream == StdStream::error ? the_world.stderr_text : the_world.stdout_text).append(bytes, length);
    ++the_world.stream_writes[static_cast<int>(stream)];
    return SysError{};
}

// ---- fatal end ----------------------------------------------------------------

std::u16string error_text(uint32_t code) {
    switch (code) {
        case sys::file_not_found: return u"The system cannot find the file specified.";
        case sys::path_not_found: return u"The system cannot find the path specified.";
        case sys::access_denied: return u"Access is denied.";
        case sys::sharing_violation:
            return u"The process cannot access the file because it is being used by another process.";
        case sys::disk_full: return u"There is not enough space on the disk.";
        default: return u"";
    }
}

// Throwing stops the code under test at this point and hands control back to the test, where a
// real process would end.
void fail_fast() { throw fake::FailFast{}; }

// Not logged, so faults cannot reach it. The value is left untouched when the variable is missing.
bool environment_variable(const char16_t* name, NativeString& value) {
    auto it = the_world.variables.find(name);
    if (it == the_world.variables.end()) return false;
    value = it->second;
    return true;
}

// One fixed frame keeps the report the same on every run.
std::vector<Frame> capture_backtrace(size_t max) {
    std::vector<Frame> frames;
    if (max > 0) frames.push_back(Frame{u"fake.exe", 0x1234});
    return frames;
}

// ---- memory -------------------------------------------------------------------

bool buffer_reserve(ByteBuffer& buffer, size_t limit) {
    // The old contents are dropped without being freed, so a buffer that holds memory must be
    // released before it is reserved again.
    buffer = ByteBuffer{};
    if (enter("buffer_reserve")) return false;
    if (limit == 0) return true;
    // The fake has no address space to reserve: it commits on demand with
    // realloc, so a test sees the same contract.
    buffer.reserved = limit;
    return true;
}

bool buffer_commit(ByteBuffer& buffer, size_t bytes) {
    // Requests already covered, and those beyond the reservation, return before the call is
    // logged. Faults and call counts therefore see only commits that have to obtain memory.
    if (bytes <= buffer.committed) return true;
    if (bytes > buffer.reserved) return false;
    if (enter("buffer_commit")) return false;
    if (the_world.keep_memory && buffer.data == nullptr && the_world.kept != nullptr) {
        buffer.data = static_cast<uint8_t*>(the_world.kept);
        // With 4096 bytes kept and 1000 reserved, the buffer reports 1000 committed, and a commit
        // of 500 is met at once with the stale bytes still in place.
        buffer.committed = the_world.kept_size < buffer.reserved ? the_world.kept_size : buffer.reserved;
        the_world.kept = nullptr;
        the_world.buffers.insert(buffer.data);
        if (bytes <= buffer.committed) return true;
    }
    void* grown = std::realloc(buffer.data, bytes);
    // A failed realloc leaves the old block valid, so the buffer and the set stay as they were.
    if (grown == nullptr) return false;
    // The block may have moved, so the set must follow the new address, and pointers into the old
    // data no longer hold.
    the_world.buffers.erase(buffer.data);
    the_world.buffers.insert(grown);
    buffer.data = static_cast<uint8_t*>(grown);
    buffer.committed = bytes;
    return true;
}

// The reservation stays (reserved is kept); the memory goes back at once.
namespace {

void give_back(ByteBuffer& buffer) {
    if (buffer.data == nullptr) return;
    // Leaves the set before it is freed or kept, since reset() frees everything in both places.
    the_world.buffers.erase(buffer.data);
    if (!the_world.keep_memory) {
        std::free(buffer.data);
        return;
    }
    // Only one block is kept at a time; the newest replaces the one before.
    std::free(the_world.kept);
    the_world.kept = buffer.data;
    the_world.kept_size = buffer.committed;
}

}  // namespace

void buffer_decommit(ByteBuffer& buffer) {
    enter("buffer_decommit");
    give_back(buffer);
    // The reserved size is not cleared, so the buffer can commit again without a new reservation.
    buffer.data = nullptr;
    buffer.size = 0;
    buffer.committed = 0;
}

void buffer_release(ByteBuffer& buffer) {
    // Not logged, unlike a decommit. Releasing an empty buffer changes nothing, because give_back
    // returns on null data.
    give_back(buffer);
    buffer = ByteBuffer{};
}

// The decoder's blocks are not recorded: the decoder's own calls are not
// the launcher's to test.
void* work_alloc(size_t size) { return std::malloc(size != 0 ? size : 1); }

void work_free(void* block) { std::free(block); }

// Leaves keep_memory as it is, so the next buffer given back is kept again.
void release_kept_memory() {
    std::free(the_world.kept);
    the_world.kept = nullptr;
    the_world.kept_size = 0;
}

// The host's decoder has the dictionary built in.
bool decoder_dictionary_ready() { return true; }

// ---- files --------------------------------------------------------------------

SysError path_metadata(const NativeString& path, bool& directory) {
    directory = false;
    if (uint32_t e = enter("path_metadata", path)) return SysError{e};
    // The lookup follows links, so a link to a directory is reported as a directory.
    const fake::Node* node = fake::find_node(path);
    if (node == nullptr) return SysError{sys::file_not_found};
    directory = node->directory;
    return SysError{};
}

SysError create_directory(const NativeString& path) {
    if (uint32_t e = enter("create_directory", path)) return SysError{e};
    NativeString key = fake::normalise(path);
    if (fake::has_node(key)) return SysError{sys::already_exists};
    // Missing parents are not made, so callers must create directories from the outermost inwards.
    const fake::Node* parent = fake::find_node(fake::parent_of(key));
    if (parent == nullptr || !parent->directory) return SysError{sys::path_not_found};
    the_world.nodes[key].directory = true;
    return SysError{};
}

SysError read_whole_file(const NativeString& path, ByteBuffer& out) {
    out = ByteBuffer{};
    if (uint32_t e = enter("read_whole_file", path)) return SysError{e};
    const fake::Node* node = fake::find_node(path);
    if (node == nullptr) return SysError{sys::file_not_found};
    if (node->directory) return SysError{sys::access_denied};
    const size_t reported = node->reported_size != SIZE_MAX ? node->reported_size : node->content.size();
    // Room for the larger of the two sizes lets a test report a wrong size without overrunning the
    // copy. With 10 bytes of content, a reported 4 gives room for 10 and a reported 100 gives room
    // for 100, while out.size is 10 both times.
    const size_t room = reported > node->content.size() ? reported : node->content.size();
    if (!buffer_reserve(out, room) || !buffer_commit(out, room)) {
        buffer_release(out);
        fatal_allocation(room);
    }
    // An empty file with no larger reported size commits nothing, so out.data may be null here.
    if (!node->content.empty()) std::memcpy(out.data, node->content.data(), node->content.size());
    out.size = node->content.size();
    return SysError{};
}

SysError create_for_write(const NativeString& path, Handle& file) {
    file = nullptr;
    if (uint32_t e = enter("create_for_write", path)) return SysError{e};
    NativeString key = fake::normalise(path);
    const fake::Node* parent = fake::find_node(fake::parent_of(key));
    if (parent == nullptr || !parent->directory) return SysError{sys::path_not_found};
    auto it = the_world.nodes.find(key);
    if (it != the_world.nodes.end() && (it->second.directory || it->second.read_only)) {
        return SysError{sys::access_denied};
    }
    // A fresh node empties an existing file as soon as it is opened, before any write.
    the_world.nodes[key] = fake::Node{};
    file = fake::open_handle("write", key);
    return SysError{};
}

SysError write_file(Handle file, const uint8_t* bytes, size_t length, size_t& written) {
    written = 0;
    fake::OpenHandle* info = fake::handle_info(file);
    // The handle is looked up first so that a fault can match on the file's path.
    uint32_t e = enter("write_file", info != nullptr ? info->path : NativeString{});
    if (e == fake::zero_write) return SysError{};
    // Halving rounds down: 7 bytes become 3, and a single byte becomes 0. The call still succeeds,
    // so the caller must check written.
    if (e == fake::short_write) length /= 2;
    else if (e != 0) return SysError{e};
    if (info == nullptr || info->kind != "write") return SysError{sys::invalid_parameter};
    the_world.nodes[info->path].content.append(reinterpret_cast<const char*>(bytes), length);
    written = length;
    return SysError{};
}

void close_handle(Handle handle) {
    // Closing null is not logged, so it does not shift the index of later calls. For other handles
    // a fault is ignored and the handle is closed anyway.
    if (handle == nullptr) return;
    enter("close_handle");
    the_world.handles.erase(reinterpret_cast<uintptr_t>(handle));
}

bool md5(const uint8_t* bytes, size_t length, uint8_t digest[16]) {
    if (enter("md5")) return false;
    unsigned int size = 16;
    return EVP_Digest(bytes, length, digest, &size, EVP_md5(), nullptr) == 1;
}

}  // namespace tarnwick
