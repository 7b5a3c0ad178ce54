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
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto loaded = qent_core::quant::load_q4(path);
    ::close(fd);
    if (loaded) {
        // What the loader accepted must be unpackable and readable: every matrix (each is unpacked
        // as it is first asked for), and the first and last embedding rows.
        const auto& cp = loaded->checkpoint;
        for (size_t l = 0; l < cp.config().n_layers && l < 4; ++l)
            for (const auto& t : {cp.wq(l), cp.wk(l), cp.wv(l), cp.wo(l), cp.w1(l), cp.w2(l), cp.w3(l)})
                if (t.rows() > 0) (void)t.row(t.rows() - 1);
        const auto emb = cp.tok_embeddings();
        volatile float sink = 0;
        for (size_t r : {size_t{0}, emb.rows() - 1})
            if (r < emb.rows())
                for (float f : emb.row(r)) sink = sink + f;
    }
    return 0;
}
