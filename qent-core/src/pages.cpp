#include "qent_core/pages.hpp"

#include <sys/mman.h>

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

}  // namespace qent_core::pages
