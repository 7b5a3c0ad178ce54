// libFuzzer harness: the weights loader on any file image (handed over as an in-memory file),
// through the mapping and through reads.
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
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto loaded = qent_core::quant::load_q4(path);
    // The reading path (used for files that cannot be mapped) judges every image alike.
    auto read = qent_core::quant::load_q4_read(path);
    ::close(fd);
    if (bool(loaded) != bool(read) || (!loaded && loaded.error().display() != read.error().display())) std::abort();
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
