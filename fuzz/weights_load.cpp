// libFuzzer harness: the weights loader on any file image (handed over as an in-memory file).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qent_core/quant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("model.q4", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    auto loaded = qent_core::quant::load_q4("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (loaded) {
        // What the loader accepted must be readable: the first and last embedding rows.
        const auto emb = loaded->checkpoint.tok_embeddings();
        volatile float sink = 0;
        for (size_t r : {size_t{0}, emb.rows() - 1})
            if (r < emb.rows())
                for (float f : emb.row(r)) sink = sink + f;
    }
    return 0;
}
