#include "qent_core/pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qent_core::pages {

void* allocate_huge(size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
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
    void* p = std::aligned_alloc(kLine, (std::max<size_t>(bytes, 1) + kLine - 1) & ~(kLine - 1));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace qent_core::pages
