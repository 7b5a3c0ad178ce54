/*
 * Builds the fixed inputs for the kernel protocol tests. write_model packs a one-layer 4-bit model
 * with chosen embedding rows and norm values into a file, and returns its path with the SHA-256 of
 * the written bytes. small_tokenizer produces the tokenizer JSON. protocol_cases pairs each
 * request line with the exact response line the kernel should print for that model and tokenizer.
 * The hash from write_model must be passed to protocol_cases, since the config answer echoes it,
 * and some expected errors reuse the library's own parse and base64 messages so the table does not
 * fix their wording.
 */
#pragma once
// A tiny model with hand-picked weights and a tiny tokenizer, and the table of kernel requests with
// the exact response line each one gets from them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qent_core/b64.hpp"
#include "qent_core/json.hpp"
#include "qent_core/quant.hpp"
#include "support/model_writer.hpp"
#include "support/tokenizer_writer.hpp"
#include "support/tmpdir.hpp"

namespace kernel_fixture {

namespace fs = std::filesystem;
using qent_core::weights::LayerKind;
using qent_core::weights::WeightName;

// One row of a quantized section: its single group's scale and the 4-bit values.
inline void set_row(kolu_test::Q4Section& s, size_t r, float scale, const std::vector<int>& q) {
    // Every group of row r gets the same scale, stored as half precision; 0.5 and 1.0 are exact in
    // that form, so the values read back are exact too.
    size_t groups = s.cols / s.group;
    for (size_t g = 0; g < groups; ++g) s.scales[r * groups + g] = kolu_test::f32_to_f16(scale);
    // Packs two 4-bit values per byte, the even column in the low nibble, so q must hold at least
    // cols entries and cols must be even. Masking keeps the two's-complement low bits of
    // negatives: for row 5, {1,-2,3,-4} packs as 1|14<<4 and 3|12<<4, which at scale 0.5 reads
    // back as 0.5, -1, 1.5, -2.
    for (size_t c = 0; c < s.cols; c += 2) {
        uint8_t lo = static_cast<uint8_t>(q[c] & 0xf), hi = static_cast<uint8_t>(q[c + 1] & 0xf);
        // The byte offset is r*cols/2 + c/2: with cols 4, row 5 fills bytes 10 and 11.
        s.packed[r * s.cols / 2 + c / 2] = static_cast<uint8_t>(lo | (hi << 4));
    }
}

// A written model file together with the hex SHA-256 of exactly the bytes written to it.
struct Model {
    fs::path path;
    std::string sha;
};

// dim 4, hidden 8, 1 layer, vocab 6. tok_embeddings (= output): row 0 zeros, rows 1-4 the unit
// vectors, row 5 [0.5, -1, 1.5, -2]. rms_att = [inf, NaN, -0, 0.1]; rms_final = [1, 0.25, -3, 1e-6].
inline Model write_model(const fs::path& dir) {
    kolu_test::ModelSpec shape;  // dim 4, hidden 8, 1 layer, 2 heads, 1 kv head, vocab 6, seq 3
    // Starts from the generated model of that shape and overwrites only the embedding rows and the
    // two norm vectors; every other weight keeps whatever make_q4_model put there.
    auto m = kolu_test::make_q4_model(shape);
    // The embedding section doubles as the output matrix, so these rows are also what matmul on
    // output returns and what weight reads under either name return.
    auto& emb = m.section(WeightName::tok_embeddings());
    set_row(emb, 0, 1.0f, {0, 0, 0, 0});
    set_row(emb, 1, 1.0f, {1, 0, 0, 0});
    set_row(emb, 2, 1.0f, {0, 1, 0, 0});
    set_row(emb, 3, 1.0f, {0, 0, 1, 0});
    set_row(emb, 4, 1.0f, {0, 0, 0, 1});
    set_row(emb, 5, 0.5f, {1, -2, 3, -4});
    // Non-finite values and negative zero check that norms pass through as stored: weight reads of
    // rms_att come back as null, null, -0.0, 0.1.
    const float att[4] = {INFINITY, NAN, -0.0f, 0.1f};
    const float fin[4] = {1.0f, 0.25f, -3.0f, 1e-6f};
    for (int i = 0; i < 4; ++i) {
        m.norms[i] = att[i];       // layers.0.rms_att
        m.norms[8 + i] = fin[i];   // rms_final
    }
    // The hash is taken over the same bytes that are written, so it matches the file the kernel
    // later loads and reports in config.
    std::string bytes = m.bytes();
    fs::path p = dir / "model.q4";
    kolu_test::write_file(p, bytes);
    return {p, qent_core::quant::sha256_hex(qent_core::quant::sha256(bytes))};
}

// Byte pieces at 3-258, " " at 259; then 260 "a", 261 "b", 262 "ab" (score 2), 263 " ab" (score 1),
// 264 "\"".
inline std::string small_tokenizer() {
    // Merge pieces take ids in list order from 260. The tokenize cases expect "ab" to come out as
    // BOS then 263: a and b join into ab, then the space joins that, so each of these pieces must
    // be present.
    kolu_test::TokenizerSpec vocab;
    vocab.merges = {{"a", 0.0f}, {"b", 0.0f}, {"ab", 2.0f}, {" ab", 1.0f}, {"\"", 0.0f}};
    return kolu_test::tokenizer_json(vocab);
}

// One table row: a request line and the complete response line expected for it, compared as text.
struct Case {
    std::string request;
    std::string response;
};

// Builds an error response. The message goes through the JSON string writer, so quotes and
// backslashes in it are escaped as in the kernel's own output, as the ["a\"b"] case needs.
inline std::string fail(const std::string& message) {
    std::string out = "{\"ok\":false,\"error\":";
    qent_core::json::write_string(out, message);
    return out + "}";
}

// Every op and every request error against write_model's model and small_tokenizer, in order.
inline std::vector<Case> protocol_cases(const std::string& sha) {
    // Shared prefix of matmul requests on the output matrix, left unclosed so each case appends
    // its own fields and the closing brace.
    const std::string mm = R"({"op":"matmul","name":"output",)";
    // Expected output for x = [1,2,3,4]: row 0 is zeros, rows 1-4 pick out 1, 2, 3, 4, and row 5
    // gives 0.5*1 - 1*2 + 1.5*3 - 2*4 = -5. Likewise x = [3e38,0,0,0] gives 3e38 from row 1 and
    // 1.5e38 from row 5, and [0,0,0,1] gives 1 and -2.
    const std::string out_y = "[0.0,1.0,2.0,3.0,4.0,-5.0]";
    // The order of cases fixes several rules. A flat x answers a flat y and a nested x a nested y,
    // while x_b64 answers in base64 unless encoding is json, and a null field counts as absent.
    // The name and its layer are checked before x, and x's presence before the encoding. Element
    // types come before ranges, so tokens [0,9,-1] reports the -1, yet a bad encoding is reported
    // before an out-of-range token. An integral float such as 1e2 is refused as a token, and a
    // matrix needs a row while a vector has only row 0.
    return {
        {R"({"op":"ping"})", R"({"ok":true})"},
        {R"({"op":"ping","extra":[1,2]})", R"({"ok":true})"},
        {R"({"op":"config"})",
         R"({"ok":true,"config":{"dim":4,"hidden_dim":8,"n_layers":1,"n_heads":2,"n_kv_heads":1,)"
         R"("vocab_size":6,"seq_len":3,"rope_theta":10000.0,"shared_classifier":true},)"
         R"("format_version":2,"weights_sha256":")" + sha + "\"}"},
        // Request shape.
        {"{\"op\":", fail("invalid json: " + qent_core::json::parse("{\"op\":").error())},
        {"[1]", fail("request must be a JSON object")},
        {"{}", fail("missing field: op")},
        {R"({"op":null})", fail("field op must be a string")},
        {R"({"op":5})", fail("field op must be a string")},
        {R"({"op":"PING"})", fail("unknown op: PING")},
        // matmul: answers.
        {mm + R"("x":[1,2,3,4]})", R"({"ok":true,"y":)" + out_y + "}"},
        {mm + R"("x":[1,2,3,4],"encoding":"json"})", R"({"ok":true,"y":)" + out_y + "}"},
        {mm + R"("x":[1,2,3,4],"encoding":null})", R"({"ok":true,"y":)" + out_y + "}"},
        {mm + R"("x":[[1,2,3,4]]})", R"({"ok":true,"y":[)" + out_y + "]}"},
        {mm + R"("x":[1,2,3,4],"encoding":"b64"})",
         R"({"ok":true,"y_b64":"AAAAAAAAgD8AAABAAABAQAAAgEAAAKDA","rows":1,"cols":6})"},
        {mm + R"("x_b64":"AACAPwAAAEAAAEBAAACAQAAAAAAAAAAAAAAAAAAAgD8="})",
         R"({"ok":true,"y_b64":"AAAAAAAAgD8AAABAAABAQAAAgEAAAKDAAAAAAAAAAAAAAAAAAAAAAAAAgD8AAADA",)"
         R"("rows":2,"cols":6})"},
        {mm + R"("x_b64":"AACAPwAAAEAAAEBAAACAQA==","encoding":"json"})",
         R"({"ok":true,"y":[)" + out_y + "]}"},
        {mm + R"("x":null,"x_b64":"AACAfwAAAAAAAAAAAAAAAA==","encoding":"json"})",
         R"({"ok":true,"y":[[null,null,null,null,null,null]]})"},
        {mm + R"("x":[3e38,0,0,0]})", R"({"ok":true,"y":[0.0,3e38,0.0,0.0,0.0,1.5e38]})"},
        {mm + R"("x":[[1,2,3,4],[0,0,0,1]]})",
         R"({"ok":true,"y":[)" + out_y + ",[0.0,0.0,0.0,0.0,1.0,-2.0]]}"},
        // matmul: errors, in check order.
        {R"({"op":"matmul"})", fail("missing field: name")},
        {R"({"op":"matmul","name":null,"x":[1]})", fail("missing field: name")},
        {R"({"op":"matmul","name":7})", fail("field name must be a string, got 7")},
        {R"({"op":"matmul","name":["a\"b"]})", fail(R"(field name must be a string, got ["a\"b"])")},
        {R"({"op":"matmul","name":"wq"})", fail("unknown weight: wq")},
        {R"({"op":"matmul","name":"layers.01.wq","x":[]})",
         fail("layer 1 out of range: layers.01.wq needs a layer below 1")},
        {R"({"op":"matmul","name":"rms_final","x":"junk"})",
         fail("not a matrix: rms_final is a 4-element vector (use op weight to read it)")},
        {R"({"op":"matmul","name":"layers.0.rms_ffn"})",
         fail("not a matrix: layers.0.rms_ffn is a 4-element vector (use op weight to read it)")},
        {mm + R"("encoding":"xml"})", fail("matmul requires x or x_b64")},
        {mm + R"("x":null,"x_b64":null})", fail("matmul requires x or x_b64")},
        {mm + R"("x":[1,2,3,4],"x_b64":""})", fail("matmul takes exactly one of x or x_b64, not both")},
        {mm + R"("x":{"a":1}})", fail("field x must be an array of 4 numbers (or an array of such rows)")},
        {mm + R"("x":[]})", fail("x length mismatch: expected 4, got 0")},
        {R"({"op":"matmul","name":"layers.0.w2","x":[1,2,3,4]})",
         fail("x length mismatch: expected 8, got 4")},
        {mm + R"("x":[1,2,"3",4]})", fail(R"(x[2] must be a number, got "3")")},
        {mm + R"("x":[1,2,null,4]})", fail("x[2] must be a number, got null")},
        {mm + R"("x":[1e39,0,0,0]})",
         fail("x[0] is not finite as f32: 1000000000000000000000000000000000000000 (f32 "
              "overflows past 3.4e38)")},
        {mm + R"("x":[0,-3.5e38,0,0]})",
         fail("x[1] is not finite as f32: -350000000000000000000000000000000000000 (f32 "
              "overflows past 3.4e38)")},
        {mm + R"("x":[[1,2,3,4],5]})", fail("x[1] must be an array of numbers")},
        {mm + R"("x":[[1,2,3,4],[1,2]]})", fail("x[1] length mismatch: expected 4, got 2")},
        {mm + R"("x":[[1,2,3,4],[1,2,true,4]]})", fail("x[1][2] must be a number, got true")},
        {mm + R"("x_b64":5})", fail("field x_b64 must be a base64 string, got 5")},
        {mm + R"("x_b64":"AAA"})",
         fail("x_b64 is not valid base64: " + qent_core::b64::decode("AAA").error())},
        {mm + R"("x_b64":"AAAA"})",
         fail("x_b64 length mismatch: 3 bytes is not a multiple of 16 (4 f32 per row)")},
        {mm + R"("x_b64":""})", fail("x_b64 is empty: expected at least one row")},
        {mm + R"("x":[1,2,3,4],"encoding":"xml"})",
         fail(R"(unknown encoding: "xml" (expected "json" or "b64"))")},
        {mm + R"("x":[1,2,3,4],"encoding":1})",
         fail(R"(unknown encoding: 1 (expected "json" or "b64"))")},
        // embed.
        {R"({"op":"embed","token":5})", R"({"ok":true,"y":[0.5,-1.0,1.5,-2.0]})"},
        {R"({"op":"embed","token":5,"encoding":"b64"})",
         R"({"ok":true,"y_b64":"AAAAPwAAgL8AAMA/AAAAwA==","rows":1,"cols":4})"},
        {R"({"op":"embed","token":null,"tokens":[5,3]})",
         R"({"ok":true,"y":[[0.5,-1.0,1.5,-2.0],[0.0,0.0,1.0,0.0]]})"},
        {R"({"op":"embed","tokens":[]})", R"({"ok":true,"y":[]})"},
        {R"({"op":"embed","tokens":[],"encoding":"b64"})",
         R"({"ok":true,"y_b64":"","rows":0,"cols":4})"},
        {R"({"op":"embed","token":1,"tokens":[1]})",
         fail("embed takes exactly one of token or tokens, not both")},
        {R"({"op":"embed"})", fail("embed requires token or tokens")},
        {R"({"op":"embed","token":3.0})", fail("token must be a non-negative integer, got 3.0")},
        {R"({"op":"embed","token":1e2})", fail("token must be a non-negative integer, got 100.0")},
        {R"({"op":"embed","token":-1})", fail("token must be a non-negative integer, got -1")},
        {R"({"op":"embed","token":"1"})", fail(R"(token must be a non-negative integer, got "1")")},
        {R"({"op":"embed","token":6})", fail("token 6 out of range: vocab size is 6")},
        {R"({"op":"embed","token":18446744073709551615})",
         fail("token 18446744073709551615 out of range: vocab size is 6")},
        {R"({"op":"embed","tokens":{}})", fail("field tokens must be an array of token ids, got {}")},
        {R"({"op":"embed","tokens":[0,1.5]})",
         fail("tokens[1] must be a non-negative integer, got 1.5")},
        {R"({"op":"embed","tokens":[0,9,-1]})",
         fail("tokens[2] must be a non-negative integer, got -1")},
        {R"({"op":"embed","tokens":[0,9]})", fail("token 9 out of range: vocab size is 6")},
        {R"({"op":"embed","tokens":[9],"encoding":"xx"})",
         fail(R"(unknown encoding: "xx" (expected "json" or "b64"))")},
        // weight.
        {R"({"op":"weight","name":"output","row":5})", R"({"ok":true,"y":[0.5,-1.0,1.5,-2.0]})"},
        {R"({"op":"weight","name":"tok_embeddings","row":2,"encoding":"json"})",
         R"({"ok":true,"y":[0.0,1.0,0.0,0.0]})"},
        {R"({"op":"weight","name":"rms_final"})", R"({"ok":true,"y":[1.0,0.25,-3.0,1e-6]})"},
        {R"({"op":"weight","name":"layers.0.rms_att","row":0})",
         R"({"ok":true,"y":[null,null,-0.0,0.1]})"},
        {R"({"op":"weight","name":"layers.0.rms_att","encoding":"b64"})",
         R"({"ok":true,"y_b64":"AACAfwAAwH8AAACAzczMPQ==","rows":1,"cols":4})"},
        {R"({"op":"weight","row":0})", fail("missing field: name")},
        {R"({"op":"weight","name":"layers.0.w9"})", fail("unknown weight: layers.0.w9")},
        {R"({"op":"weight","name":"layers.2.w1","row":0})",
         fail("layer 2 out of range: layers.2.w1 needs a layer below 1")},
        {R"({"op":"weight","name":"output"})",
         fail("field row is required for output: it is a 6x4 matrix, read one row of 4 values at "
              "a time")},
        {R"({"op":"weight","name":"layers.0.w2","row":null,"encoding":"xml"})",
         fail("field row is required for layers.0.w2: it is a 4x8 matrix, read one row of 8 "
              "values at a time")},
        {R"({"op":"weight","name":"output","row":6})", fail("row 6 out of range: output has 6 rows")},
        {R"({"op":"weight","name":"rms_final","row":1})",
         fail("row 1 out of range: rms_final has 1 row")},
        {R"({"op":"weight","name":"output","row":-1})", fail("row must be a non-negative integer, got -1")},
        {R"({"op":"weight","name":"output","row":0,"encoding":"b65"})",
         fail(R"(unknown encoding: "b65" (expected "json" or "b64"))")},
        // tokenize.
        {R"({"op":"tokenize","text":"ab"})", R"({"ok":true,"ids":[1,263],"pieces":["<s>"," ab"]})"},
        {R"({"op":"tokenize","text":"\""})",
         R"({"ok":true,"ids":[1,259,264],"pieces":["<s>"," ","\""]})"},
        {R"({"op":"tokenize","text":""})", R"({"ok":true,"ids":[1],"pieces":["<s>"]})"},
        {R"({"op":"tokenize"})", fail(R"(tokenize needs "text": a string)")},
        {R"({"op":"tokenize","text":null})", fail(R"(tokenize needs "text": a string)")},
        {R"({"op":"tokenize","text":["ab"]})", fail(R"(tokenize needs "text": a string)")},
    };
}

}  // namespace kernel_fixture
