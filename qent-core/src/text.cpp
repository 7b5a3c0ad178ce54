#include "qent_core/text.hpp"

#include <cstring>

namespace qent_core::text {

std::string os_error_text(int errnum) {
    char buf[256];
    const char* s = strerror_r(errnum, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace qent_core::text
