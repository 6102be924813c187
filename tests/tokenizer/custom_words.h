// Custom words for the shared segmenter, the easiest way to give it overlapping words: rare
// characters that no installed dictionary joins are joined by these alone.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scanner/tokenizer/tokenizer.h"
#include "support/sqlite.h"

namespace tokenizer_test {

inline void custom_words(const std::vector<std::string>& words) {
  namespace sql = tessaro_lib::support::sqlite;
  auto conn = std::move(sql::Connection::open_memory()).value();
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE knowledge_entities(id INTEGER PRIMARY KEY, status TEXT, nlp_score);"
      "CREATE TABLE entity_aliases(entity_id INTEGER, alias, status TEXT);"
      "CREATE TABLE settings(key TEXT PRIMARY KEY, value);"
      "INSERT INTO knowledge_entities VALUES(1,'TRUSTED',100);"));
  for (const auto& w : words) ASSERT_TRUE(conn.execute("INSERT INTO entity_aliases VALUES(1, ?, 'ACTIVE')", {w}));
  tessaro_lib::scanner::tokenizer::rebuild_segmenter(true, &conn);
}

}  // namespace tokenizer_test
