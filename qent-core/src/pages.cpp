/*
 * Gives out raw memory that std::free releases, either cache-line aligned or, for large requests,
 * aligned and rounded to kHugePage with a huge-page hint. populate_for_writing separately asks the
 * kernel to fault in a range before it is written.
 */
#include "qent_core/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qent_core::pages {

void* allocate_huge(size_t bytes) {
    // Zero, and any size whose rounding up could overflow, is refused with std::bad_alloc.
    if (bytes == 0 || bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
    // The mask rounds up only if kHugePage is a power of two.
    const size_t len = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = nullptr;
    if (::posix_memalign(&p, kHugePage, len) != 0) throw std::bad_alloc();
    ::madvise(p, len, MADV_HUGEPAGE);
    return p;
}

void* allocate(size_t bytes, size_t huge_from) {
    if (bytes >= huge_from) return allocate_huge(bytes);
    constexpr size_t kLine = 64;
    if (bytes > SIZE_MAX - kLine) throw std::bad_alloc();
    // aligned_alloc wants the size to be a multiple of the alignment: 100 bytes become 128, and 0
    // becomes 64.
    void* p = std::aligned_alloc(kLine, (std::max<size_t>(bytes, 1) + kLine - 1) & ~(kLine - 1));
    if (!p) throw std::bad_alloc();
    return p;
}

void populate_for_writing(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it with EINVAL
#endif
    // Queried once; 4096 is used if sysconf fails.
    static const uintptr_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? uintptr_t(n) : uintptr_t(4096);
    }();
    if (bytes == 0) return;
    // The range is widened outward to whole pages, since madvise needs a page-aligned start; its
    // result is ignored.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace qent_core::pages
