#pragma once
// The process entry: dispatches on the command word and exits with the command's status; and the
// model opening that the kernel and `check` share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qent_core/checkpoint.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu {

[[noreturn]] void main(int argc, char** argv);

// The weights path: the argument, else $KOLU_MODEL (when valid UTF-8, even empty), else ./model.q4.
std::string model_path(const std::optional<std::string>& arg);

struct OpenedModel {
    std::string path;
    qent_core::checkpoint::Checkpoint checkpoint;
    qent_core::quant::Digest digest;
    uint64_t size = 0;  // bytes, from the file's metadata after the load
};

// Reads a command's MODEL argument and loads the weights. Prints its own usage and errors; on
// failure (or help) the error is the status the command exits with.
qent_core::Result<OpenedModel, int> open_model(const std::vector<std::string>& args,
                                               const std::string& command,
                                               const std::string& usage);

// The usage text of `redevor`.
extern const char* const kRedevorUsage;

// `redevor [MODEL]`: loads the model, then answers one request per input line until the input
// ends. Returns the exit status.
int redevor(const std::vector<std::string>& args);

// The tokenizer path the kernel and `tokenize` use: resolved from the current directory (or from
// the empty path when that cannot be read).
std::optional<std::string> tokenizer_here();

}  // namespace transformer_kolu
