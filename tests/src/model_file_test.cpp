// The model a command opens: the weights path rule, the errors open_model hands back, and the
// tokenizer loader.
#include "model_file.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "kernel_fixture.hpp"
#include "support/tmpdir.hpp"

namespace {

using transformer_kolu::OpenError;

// Sets KOLU_MODEL (or unsets it) for one test and restores it afterwards.
class ModelEnv {
public:
    // Saves any current value so the destructor can restore it; a null value leaves the variable
    // unset for the test.
    explicit ModelEnv(const char* value) {
        if (const char* v = std::getenv("KOLU_MODEL")) saved_ = v;
        if (value)
            ::setenv("KOLU_MODEL", value, 1);
        else
            ::unsetenv("KOLU_MODEL");
    }
    ~ModelEnv() {
        if (saved_)
            ::setenv("KOLU_MODEL", saved_->c_str(), 1);
        else
            ::unsetenv("KOLU_MODEL");
    }

private:
    // Empty when KOLU_MODEL was unset at construction, which the destructor restores as unset.
    std::optional<std::string> saved_;
};

// An argument wins even when empty. Otherwise KOLU_MODEL is used, even when empty, unless it is
// not valid UTF-8. When it is invalid or unset, "./model.q4" is used. The literal is split after
// \xff because a hex escape would otherwise swallow the following "e".
TEST(ModelPath, ArgumentThenValidEnvironmentEvenEmptyThenTheDefault) {
    struct Case {
        std::optional<std::string> arg;
        const char* env;
        std::string want;
    } cases[] = {
        {"given.q4", "env.q4", "given.q4"},          {"", "env.q4", ""},
        {std::nullopt, "env.q4", "env.q4"},          {std::nullopt, "", ""},
        {std::nullopt, "mo\xff" "el.q4", "./model.q4"}, {std::nullopt, nullptr, "./model.q4"},
    };
    for (const auto& c : cases) {
        ModelEnv env(c.env);
        EXPECT_EQ(transformer_kolu::model_path(c.arg), c.want) << (c.env ? c.env : "(unset)");
    }
}

TEST(OpenModel, HandsBackWhatWentWrongWithoutPrinting) {
    // The cases run with KOLU_MODEL unset.
    ModelEnv env(nullptr);
    struct Case {
        std::vector<std::string> args;
        OpenError::Kind kind;
        std::string message;
    } cases[] = {
        {{"-h"}, OpenError::Kind::Help, ""},
        {{"a.q4", "--help"}, OpenError::Kind::Help, ""},
        {{"--fast"}, OpenError::Kind::Usage, "unknown option \"--fast\""},
        {{"a.q4", "-v"}, OpenError::Kind::Usage, "unknown option \"-v\""},
        {{"a.q4", "b.q4"},
         OpenError::Kind::Usage,
         "check takes one model path, got an extra \"b.q4\""},
        {{"/nonexistent/m.q4"},
         OpenError::Kind::Load,
         "/nonexistent/m.q4: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // Both streams are captured around each call to show that open_model reports through its
        // result and prints nothing.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        auto opened = transformer_kolu::open_model(c.args, "check");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Help flags in any position give Help with an empty message, unknown options and a second
        // path give Usage, and a missing file gives Load with the OS error text.
        ASSERT_FALSE(opened.ok()) << c.args[0];
        EXPECT_EQ(opened.error().kind, c.kind) << c.args[0];
        EXPECT_EQ(opened.error().message, c.message) << c.args[0];
    }
}

TEST(LoadEncoder, WrapsTheLoaderError) {
    kolu_test::TempDir dir;
    auto bad = dir.write("tokenizer.json", "{\"vocab_size\":1}");
    auto e = transformer_kolu::load_encoder(bad.string());
    ASSERT_FALSE(e.ok());
    // rfind at position 0 checks that the message starts with the prefix; the loader's own detail
    // after it is left unchecked.
    EXPECT_EQ(e.error().rfind("cannot load the tokenizer: " + bad.string() + ": not a tokenizer table: ", 0), 0u)
        << e.error();
    auto good = transformer_kolu::load_encoder(dir.write("t2.json", kernel_fixture::small_tokenizer()).string());
    ASSERT_TRUE(good.ok());
    // The fixture tokenizer turns "ab" into ids 1 and 263 when the flag is true.
    EXPECT_EQ(good->encode("ab", true), (std::vector<uint32_t>{1, 263}));
}

}  // namespace
