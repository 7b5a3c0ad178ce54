#include "qent_core/pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace qent_core::pages {

void* map_huge(size_t bytes, size_t& mapped) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    // Map one huge page more than needed and cut the ends off so the buffer starts on a huge
    // page boundary.
    const size_t len = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* m = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (start > base) ::munmap(m, start - base);
    if (size_t tail = base + kHugePage - start) ::munmap(reinterpret_cast<void*>(start + len), tail);
    ::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
    mapped = len;
    return reinterpret_cast<void*>(start);
}

void unmap(void* p, size_t mapped) {
    if (p && mapped) ::munmap(p, mapped);
}

}  // namespace qent_core::pages
