// The launcher's memory: operator new, and the Win32 implementation of the
// memory operations of platform.h (large buffers and the decoder's blocks).
#include <windows.h>

#include <cstdlib>
#include <new>

#include "fatal.h"
#include "platform.h"

// Allocation failure ends the run with its own report instead of an
// exception: the product is built without exceptions.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    tarnwick::fatal_allocation(size);
}

void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace tarnwick {
namespace {

// One reservation holds the large buffers and, above them, the decoder's
// blocks. Every page of it that was ever committed stays committed until
// release_kept_memory, so a buffer or a decoder that is no larger than an
// earlier one takes no page fault and no system call; on Windows it also
// skips the zeroing of fresh pages.
//
// This keeps the extraction's memory bound, the larger of one entry's
// existing file and its decoded content plus the decoder's state: the buffer
// zone serves one buffer at a time (the read content or the decoded content
// of one entry, never both), so what it keeps is the largest such buffer so
// far; the work zone serves one decoder at a time and keeps the largest
// state a decoder has needed, which the block's window bounds for every
// stream alike. A kept page is never counted twice: a new buffer or block
// takes kept pages first and commits only what lies beyond them.
constexpr size_t buffer_zone = size_t{1} << 32;  // the packer keeps every file under 4 GiB
constexpr size_t work_zone = size_t{256} << 20;  // a 16 MiB window's state is far smaller

// Commits go in large steps: each is a system call.
constexpr size_t buffer_step = size_t{1} << 20;
constexpr size_t work_step = size_t{64} << 10;
constexpr size_t work_alignment = 16;

// A decoder holds about ten blocks at a time; more go to the heap.
constexpr size_t max_blocks = 32;

struct Block {
    size_t offset = 0;
    size_t size = 0;
};

struct Pool {
    uint8_t* base = nullptr;  // null until first needed
    bool unavailable = false; // the reservation was refused: every buffer has its own
    size_t kept = 0;          // committed bytes of the buffer zone
    bool held = false;        // a buffer holds the buffer zone's memory
    size_t work_kept = 0;     // committed bytes of the work zone
    Block blocks[max_blocks]; // in use, by offset
    size_t block_count = 0;
};

Pool pool;

bool pool_ready() {
    if (pool.base == nullptr && !pool.unavailable) {
        pool.base = static_cast<uint8_t*>(VirtualAlloc(nullptr, buffer_zone + work_zone, MEM_RESERVE, PAGE_NOACCESS));
        pool.unavailable = pool.base == nullptr;
    }
    return pool.base != nullptr;
}

bool in_pool(const ByteBuffer& buffer) { return buffer.data != nullptr && buffer.data == pool.base; }

size_t round_up(size_t bytes, size_t step) { return (bytes + step - 1) / step * step; }

// Commits [from, to) of the reservation.
bool commit_range(uint8_t* base, size_t from, size_t to) {
    return VirtualAlloc(base + from, to - from, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// A buffer with its own reservation: when the pool's buffer zone is taken
// or too small, or the pool could not be reserved.
bool private_commit(ByteBuffer& buffer, size_t bytes) {
    size_t target = round_up(bytes, buffer_step);
    if (target > buffer.reserved) target = buffer.reserved;
    if (!commit_range(buffer.data, buffer.committed, target)) return false;
    buffer.committed = target;
    return true;
}

bool pool_commit(ByteBuffer& buffer, size_t bytes) {
    if (buffer.committed == 0 && pool.held) return false;
    size_t target = round_up(bytes, buffer_step);
    if (target > buffer.reserved) target = buffer.reserved;
    if (target > pool.kept) {
        if (!commit_range(pool.base, pool.kept, target)) return false;
        pool.kept = target;
    }
    pool.held = true;
    buffer.committed = pool.kept < buffer.reserved ? pool.kept : buffer.reserved;
    return true;
}

}  // namespace

bool buffer_reserve(ByteBuffer& buffer, size_t limit) {
    buffer = ByteBuffer{};
    if (limit == 0) return true;
    if (limit <= buffer_zone && !pool.held && pool_ready()) {
        buffer.data = pool.base;
    } else {
        buffer.data = static_cast<uint8_t*>(VirtualAlloc(nullptr, limit, MEM_RESERVE, PAGE_NOACCESS));
        if (buffer.data == nullptr) return false;
    }
    buffer.reserved = limit;
    return true;
}

bool buffer_commit(ByteBuffer& buffer, size_t bytes) {
    if (bytes <= buffer.committed) return true;
    if (bytes > buffer.reserved) return false;
    return in_pool(buffer) ? pool_commit(buffer, bytes) : private_commit(buffer, bytes);
}

void buffer_decommit(ByteBuffer& buffer) {
    if (in_pool(buffer)) {
        if (buffer.committed != 0) pool.held = false;
    } else if (buffer.committed != 0) {
        VirtualFree(buffer.data, buffer.committed, MEM_DECOMMIT);
    }
    buffer.size = 0;
    buffer.committed = 0;
}

void buffer_release(ByteBuffer& buffer) {
    if (in_pool(buffer)) {
        if (buffer.committed != 0) pool.held = false;
    } else if (buffer.data != nullptr) {
        VirtualFree(buffer.data, 0, MEM_RELEASE);
    }
    buffer = ByteBuffer{};
}

void* work_alloc(size_t size) {
    size = round_up(size != 0 ? size : 1, work_alignment);
    if (pool.block_count == max_blocks || !pool_ready()) return std::malloc(size);
    // First fit by address: a metablock's tables are freed together, and
    // the next metablock's take their place.
    size_t offset = 0;
    size_t at = 0;
    while (at < pool.block_count && pool.blocks[at].offset - offset < size) {
        offset = pool.blocks[at].offset + pool.blocks[at].size;
        ++at;
    }
    if (size > work_zone - offset) return std::malloc(size);
    uint8_t* zone = pool.base + buffer_zone;
    if (offset + size > pool.work_kept) {
        size_t target = round_up(offset + size, work_step);
        if (!commit_range(zone, pool.work_kept, target)) return nullptr;
        pool.work_kept = target;
    }
    for (size_t i = pool.block_count; i > at; --i) pool.blocks[i] = pool.blocks[i - 1];
    pool.blocks[at] = Block{offset, size};
    ++pool.block_count;
    return zone + offset;
}

void work_free(void* block) {
    uint8_t* at = static_cast<uint8_t*>(block);
    uint8_t* zone = pool.base != nullptr ? pool.base + buffer_zone : nullptr;
    if (zone == nullptr || at < zone || at >= zone + work_zone) {
        std::free(block);
        return;
    }
    const size_t offset = static_cast<size_t>(at - zone);
    for (size_t i = 0; i < pool.block_count; ++i) {
        if (pool.blocks[i].offset != offset) continue;
        --pool.block_count;
        for (size_t j = i; j < pool.block_count; ++j) pool.blocks[j] = pool.blocks[j + 1];
        return;
    }
}

void release_kept_memory() {
    if (pool.base == nullptr || pool.held || pool.block_count != 0) return;
    if (pool.kept != 0) VirtualFree(pool.base, pool.kept, MEM_DECOMMIT);
    if (pool.work_kept != 0) VirtualFree(pool.base + buffer_zone, pool.work_kept, MEM_DECOMMIT);
    pool.kept = 0;
    pool.work_kept = 0;
}

}  // namespace tarnwick
