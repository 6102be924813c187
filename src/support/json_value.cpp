/*
 * Walks a nlohmann DOM value recursively in two ways: one builds a Node tree, the other appends
 * compact JSON text to a string the caller passes down. Both turn discarded and binary values into
 * null instead of reporting an error. The call depth follows the nesting depth of the input.
 */
#include "support/json_value.h"

namespace tessaro_lib::support::json {

Node node_from_value(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: n.kind = Node::Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.b = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Uint;
      n.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      // Non-negative integers become Uint however the DOM stored them, so 5 has one kind whether
      // it was signed or unsigned. Int is left for negatives such as -3.
      if (i >= 0) {
        n.kind = Node::Kind::Uint;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::Int;
        n.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.f = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.s = v.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& e : v) n.items.push_back(node_from_value(e));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // keys, key_ends and items grow together, so one index names the same member in all three.
        // A DOM value has no text positions, hence the 0.
        n.keys.push_back(it.key());
        n.key_ends.push_back(0);
        n.items.push_back(node_from_value(it.value()));
      }
      break;
    case nlohmann::json::value_t::binary: n.kind = Node::Kind::Null; break;
  }
  return n;
}

void dump_sorted(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: write_f64(out, v.get<double>()); break;
    // get_ref borrows the string held in the DOM, which spares a copy.
    case nlohmann::json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // The comma goes before every element but the first, so an empty array gives [] and two
        // elements give [1,2].
        if (!first) out += ',';
        first = false;
        dump_sorted(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's default object is a std::map: iteration is already in byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        // Nested objects pass through here too, so {"b":1,"a":{"d":2,"c":3}} comes out as
        // {"a":{"c":3,"d":2},"b":1}.
        dump_sorted(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

std::string dump_sorted(const nlohmann::json& v) {
  std::string out;
  dump_sorted(out, v);
  return out;
}

}  // namespace tessaro_lib::support::json
