#pragma once

#include <utility>

#include "lumbra/src/schema/schema.h"

namespace lumbra::testing {

// The writer tests' schemas: a stored keyword id, a positional body text and, for some, a u64.
struct IdBodyFields {
  Schema schema;
  Field id, body;
};
struct IdBodyNumFields {
  Schema schema;
  Field id, body, num;
};

inline std::pair<Field, Field> add_id_body(SchemaBuilder& b, bool store_body) {
  TextOptions raw = TextOptions::keyword();
  raw.stored = true;
  Field id = b.add_text_field("id", raw);
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = store_body;
  return {id, b.add_text_field("body", body)};
}

inline IdBodyFields id_body_schema(bool store_body) {
  auto b = Schema::builder();
  auto [id, body] = add_id_body(b, store_body);
  return {std::move(b).build(), id, body};
}

// The u64 "num" is indexed and fast.
inline IdBodyNumFields id_body_num_schema(bool store_body, bool store_num) {
  auto b = Schema::builder();
  auto [id, body] = add_id_body(b, store_body);
  NumericOptions n;
  n.indexed = true;
  n.stored = store_num;
  n.fast = true;
  Field num = b.add_u64_field("num", n);
  return {std::move(b).build(), id, body, num};
}

}  // namespace lumbra::testing
