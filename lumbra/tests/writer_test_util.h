#pragma once

#include "lumbra/src/schema/schema.h"

namespace lumbra::testing {

// The writer tests' schema: a stored keyword id and a positional body text.
struct IdBodyFields {
  Schema schema;
  Field id, body;
};

inline IdBodyFields id_body_schema(bool store_body) {
  auto b = Schema::builder();
  TextOptions raw = TextOptions::keyword();
  raw.stored = true;
  Field id = b.add_text_field("id", raw);
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = store_body;
  Field text = b.add_text_field("body", body);
  return {std::move(b).build(), id, text};
}

}  // namespace lumbra::testing
