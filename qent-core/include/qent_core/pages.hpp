#pragma once
// Large buffers on 2 MiB boundaries, advised for transparent huge pages: the kernel then backs
// fresh memory with one fault (and one zeroing) per 2 MiB instead of one per 4 KiB page. They come
// from the heap, so a process that loads again reuses memory it has already faulted in.
#include <cstddef>

namespace qent_core::pages {

inline constexpr size_t kHugePage = size_t(2) << 20;

// At least `bytes` bytes starting on a huge page boundary, contents unspecified; released with
// std::free. Throws std::bad_alloc when they cannot be had.
void* allocate_huge(size_t bytes);

// At least `bytes` bytes (one when 0) on a 64-byte boundary, from `huge_from` bytes on through
// allocate_huge; contents unspecified, released with std::free, std::bad_alloc when they cannot be
// had.
void* allocate(size_t bytes, size_t huge_from);

// Faults in the small pages of [p, p + bytes) for writing in one call, where the system can: far
// cheaper than one fault per page as they are first written. Nothing happens where it cannot.
void populate_for_writing(void* p, size_t bytes);

}  // namespace qent_core::pages
