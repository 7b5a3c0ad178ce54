#pragma once
// The small model and tokenizer loaded into a kernel, in a directory of its own; the same for the
// course's model (benchmarks); and a JSON literal reader for test tables.
//
//   kolu_test::KernelWorld w;              // w.dir, w.files.model, w.files.tokenizer, w.kernel
//   kolu_test::CourseKernel c;             // c.dir holds the course's files, c.kernel its model
//   Value v = kolu_test::J(R"({"y":[1]})");
#include <memory>

#include "qent_core/json.hpp"
#include "support/course_writer.hpp"
#include "support/fast_participant.hpp"
#include "support/tmpdir.hpp"
#include "viz/kernel.hpp"

namespace kolu_test {

// A JSON literal the test wrote; a typo in it fails the test that reads it.
inline qent_core::json::Value J(const char* text) { return qent_core::json::parse(text).value(); }

struct KernelWorld {
    TempDir dir;
    SmallWorld files = write_small_world(dir.path());
    std::shared_ptr<transformer_kolu::viz::kernel::Kernel> kernel =
        transformer_kolu::viz::kernel::Kernel::load(files.model.string(), files.tokenizer.string())
            .value();
};

// The course's files at the default seed, its model and tokenizer loaded (32,000 x 288, 6 layers).
struct CourseKernel {
    TempDir dir;
    std::shared_ptr<transformer_kolu::viz::kernel::Kernel> kernel;
    CourseKernel() {
        course::write_files(dir.path(), course::default_seed);
        kernel = transformer_kolu::viz::kernel::Kernel::load((dir / "model.q4").string(),
                                                             (dir / "model/tokenizer.json").string())
                     .value();
    }
};

}  // namespace kolu_test
