// The existence test of platform.h, over its two platform calls.
#include "platform.h"

namespace tarnwick {
namespace {

struct Status {
    bool exists = false;
    bool directory = false;
};

Status status_of(const NativeString& path) {
    Status status;
    const SysError error = path_metadata(path, status.directory);
    if (!error) {
        status.exists = true;
        return status;
    }
    // These two errors can come from a file that is there but cannot be opened, so they need a
    // second look; after other errors the path counts as missing.
    if (error.code != sys::access_denied && error.code != sys::sharing_violation) return status;
    uint32_t attributes = 0;
    // If this lookup fails too, the path is reported as not existing.
    if (listed_attributes(path, attributes)) return status;
    status.exists = true;
    status.directory = (attributes & attribute_directory) != 0;
    return status;
}

}  // namespace

bool path_exists(const NativeString& path) { return status_of(path).exists; }

bool is_directory(const NativeString& path) { return status_of(path).directory; }

}  // namespace tarnwick
