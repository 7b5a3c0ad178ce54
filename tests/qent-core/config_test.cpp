/*
 * Checks that the Config debug text lists all eight fields in declaration order, that head_size is
 * 64/4 = 16, and that kv_dim is 32.
 */
#include <gtest/gtest.h>

#include "qent_core/config.hpp"

TEST(Config, DebugFormListsEveryFieldInOrder) {
    qent_core::config::Config c{64, 172, 2, 4, 2, 512, 128, true};
    EXPECT_EQ(c.debug(),
              "Config { dim: 64, hidden_dim: 172, n_layers: 2, n_heads: 4, n_kv_heads: 2, vocab_size: 512, "
              "seq_len: 128, shared_classifier: true }");
    EXPECT_EQ(c.head_size(), 16u);
    EXPECT_EQ(c.kv_dim(), 32u);
}
