// Bridge between nlohmann::json values and the record reader/writer. Include only where a DOM
// is really needed: this header pulls in nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/json.h"

namespace tessaro_lib::support::json {

// Tree of a DOM value (no positions; object keys in the DOM's order).
Node node_from_value(const nlohmann::json& value);

// Reads a record from a DOM value (for instance a command argument). Errors carry no position.
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  Node n = node_from_value(value);
  Ctx ctx(std::string_view(), false);
  return read_node<T>(ctx, n);
}

// A record as a DOM value (its key order is lost in nlohmann's object map).
template <class T>
nlohmann::json to_value(const T& v) {
  return nlohmann::json::parse(write(v));
}

// Compact text of a generic value, keys of every object in ascending byte order, numbers in the
// same form the record writer uses.
std::string dump_sorted(const nlohmann::json& value);
void dump_sorted(std::string& out, const nlohmann::json& value);

}  // namespace tessaro_lib::support::json
