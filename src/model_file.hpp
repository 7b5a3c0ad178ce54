#pragma once
// The model file a command works on: where it is (the weights path rule), opening it, and the
// tokenizer found beside the working directory. Below every command that loads weights; prints
// nothing itself (report() is the one place an opening failure becomes a message and a status).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/checkpoint.hpp"
#include "qent_core/encode.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu {

// The weights path: the argument, else $KOLU_MODEL (when valid UTF-8, even empty), else ./model.q4.
std::string model_path(const std::optional<std::string>& arg = std::nullopt);

struct OpenedModel {
    std::string path;
    qent_core::checkpoint::Checkpoint checkpoint;
    qent_core::quant::PendingDigest digest;  // computed by its first get()
    uint64_t size = 0;  // bytes, from the file's metadata after the load
};

// Why a command's model did not open.
struct OpenError {
    enum class Kind {
        Help,   // -h or --help: the command's usage is the answer
        Usage,  // a bad argument; `message` says which
        Load,   // the file did not load; `message` is "{path}: {why}"
    };
    Kind kind;
    std::string message;
};

// Reads a command's MODEL argument (at most one; `command` names it in the messages) and loads the
// weights.
qent_core::Result<OpenedModel, OpenError> open_model(const std::vector<std::string>& args,
                                                     const std::string& command);

// Prints an opening failure the way every command does (help or the usage error on the command's
// `usage`, a load failure as "error: ...") and gives the status to exit with.
int report(const OpenError& e, std::string_view usage);

// The tokenizer path the kernel, the reference and `tokenize` use: resolved from the current
// directory (or from the empty path when that cannot be read).
std::optional<std::string> tokenizer_here();

// Where tokenizer.json is, asked once, when the tokenizer is first needed (nullopt: none).
using FindTokenizer = std::function<std::optional<std::string>()>;

// The tokenizer at `path` (nullopt: none was found), or the message that says why there is none.
qent_core::Result<qent_core::encode::Encoder> load_encoder(const std::optional<std::string>& path);

}  // namespace transformer_kolu
