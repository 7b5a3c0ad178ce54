#pragma once
// Large buffers on 2 MiB boundaries, advised for transparent huge pages: the kernel then backs
// them with one fault (and one zeroing) per 2 MiB instead of one per 4 KiB page.
#include <cstddef>

namespace qent_core::pages {

inline constexpr size_t kHugePage = size_t(2) << 20;

// A zero-filled private mapping of at least `bytes` bytes (> 0) starting on a huge page boundary;
// `mapped` receives its length, for unmap(). Throws std::bad_alloc when it cannot be had.
void* map_huge(size_t bytes, size_t& mapped);
void unmap(void* p, size_t mapped);

// Releases a map_huge() buffer; usable as a smart pointer's deleter.
struct Unmap {
    size_t mapped = 0;
    void operator()(void* p) const { unmap(p, mapped); }
};

}  // namespace qent_core::pages
