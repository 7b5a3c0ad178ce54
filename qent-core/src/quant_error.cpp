/*
 * Renders a loader error as text: the system's wording for OS errors, otherwise the stored
 * message.
 */
#include "qent_core/quant_error.hpp"

#include "qent_core/text.hpp"

namespace qent_core::quant {

std::string Error::display() const {
    // For an OS error the stored message is ignored; only the errno is shown.
    if (kind == Kind::Os) return text::os_error_text(os_errno);
    return message;
}

}  // namespace qent_core::quant
