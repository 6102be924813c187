#include "lumbra/src/fastfield/fast_values.h"

namespace lumbra::fastfield {

using columns::NumericalValue;

LResult<FastValueRecorder> FastValueRecorder::for_schema(const Schema& schema,
                                                         const tokenizer::TokenizerManager& fast_tokenizers) {
  FastValueRecorder r;
  const size_t n = schema.num_fields();
  r.tokenizers_.resize(n);
  r.precisions_.assign(n, DateTimePrecision::Seconds);
  r.expand_dots_.assign(n, false);
  for (Field f = 0; f < n; ++f) {
    const FieldEntry& e = schema.get_field_entry(f);
    if (!e.is_fast()) continue;
    const auto& o = e.field_type().options;
    const std::string* tok = nullptr;
    if (auto* t = std::get_if<TextOptions>(&o)) tok = t->fast.tokenizer();
    if (auto* j = std::get_if<JsonObjectOptions>(&o)) {
      tok = j->fast.tokenizer();
      r.expand_dots_[f] = j->expand_dots_enabled;
    }
    if (auto* d = std::get_if<DateOptions>(&o)) r.precisions_[f] = d->precision;
    if (tok) {
      auto a = fast_tokenizers.get(*tok);
      if (!a) return fail(LumbraError::invalid_argument("Tokenizer " + quote_text(*tok) + " not found"));
      r.tokenizers_[f] = std::move(*a);
    }
  }
  return r;
}

void FastValueRecorder::record_text(uint32_t doc, std::string_view column, std::string_view text,
                                    tokenizer::TextAnalyzer* tok, columns::ColumnarWriter& out) {
  if (!tok) {
    out.record_str(doc, column, text);
    return;
  }
  auto& stream = tok->token_stream(text);
  while (stream.advance()) out.record_str(doc, column, stream.token().text);
}

void FastValueRecorder::record(const Schema& schema, Field f, uint32_t doc, const OwnedValue& value,
                               columns::ColumnarWriter& out) {
  if (f >= tokenizers_.size()) return;
  const FieldEntry& e = schema.get_field_entry(f);
  if (!e.is_fast()) return;
  tokenizer::TextAnalyzer* tok = tokenizers_[f] ? &*tokenizers_[f] : nullptr;
  if (e.field_type().value_type() == Type::Json) {
    if (auto* arr = std::get_if<OwnedValue::Array>(&value.v)) {
      for (const OwnedValue& x : *arr) record(schema, f, doc, x, out);
      return;
    }
    path_.clear();
    path_.set_expand_dots(false);
    path_.push(e.name());
    path_.set_expand_dots(expand_dots_[f]);
    if (auto* obj = std::get_if<ObjectEntries>(&value.v)) {
      for (const auto& [k, child] : *obj) {
        path_.push(k);
        record_json(doc, child, JSON_DEPTH_LIMIT, tok, out);
        path_.pop();
      }
      return;
    }
    // A bare value of a JSON field is kept under the field's own column.
    path_.clear();
    path_.push(e.name());
    record_json(doc, value, JSON_DEPTH_LIMIT, tok, out);
    return;
  }
  const std::string& name = e.name();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) record_text(doc, name, x, tok, out);
        else if constexpr (std::is_same_v<T, uint64_t>) out.record_numerical(doc, name, NumericalValue::from_u64(x));
        else if constexpr (std::is_same_v<T, int64_t>) out.record_numerical(doc, name, NumericalValue::from_i64(x));
        else if constexpr (std::is_same_v<T, double>) out.record_numerical(doc, name, NumericalValue::from_f64(x));
        else if constexpr (std::is_same_v<T, bool>) out.record_bool(doc, name, x);
        else if constexpr (std::is_same_v<T, DateTime>)
          out.record_datetime(doc, name, truncate(x, precisions_[f]).into_timestamp_nanos());
        else if constexpr (std::is_same_v<T, Facet>) out.record_str(doc, name, x.encoded());
        else if constexpr (std::is_same_v<T, OwnedValue::Bytes>) out.record_bytes(doc, name, x);
        else if constexpr (std::is_same_v<T, IpAddr>) {
          columns::Ipv6Addr a;
          a.octets = x;
          out.record_ip_addr(doc, name, a);
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          for (const Token& t : x.tokens) out.record_str(doc, name, t.text);
        } else if constexpr (std::is_same_v<T, OwnedValue::Array>) {
          for (const OwnedValue& v : x) record(schema, f, doc, v, out);
        }
      },
      value.v);
}

void FastValueRecorder::record_json(uint32_t doc, const OwnedValue& value, uint32_t depth, tokenizer::TextAnalyzer* tok,
                                    columns::ColumnarWriter& out) {
  if (depth == 0) return;
  if (auto* obj = std::get_if<ObjectEntries>(&value.v)) {
    for (const auto& [k, child] : *obj) {
      path_.push(k);
      record_json(doc, child, depth - 1, tok, out);
      path_.pop();
    }
    return;
  }
  if (auto* arr = std::get_if<OwnedValue::Array>(&value.v)) {
    for (const OwnedValue& x : *arr) record_json(doc, x, depth - 1, tok, out);
    return;
  }
  const std::string& column = path_.as_str();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) record_text(doc, column, x, tok, out);
        else if constexpr (std::is_same_v<T, uint64_t>) out.record_numerical(doc, column, NumericalValue::from_u64(x));
        else if constexpr (std::is_same_v<T, int64_t>) out.record_numerical(doc, column, NumericalValue::from_i64(x));
        else if constexpr (std::is_same_v<T, double>) out.record_numerical(doc, column, NumericalValue::from_f64(x));
        else if constexpr (std::is_same_v<T, bool>) out.record_bool(doc, column, x);
        else if constexpr (std::is_same_v<T, DateTime>) out.record_datetime(doc, column, x.into_timestamp_nanos());
        // Facets, bytes, addresses and pre-tokenized texts are refused before recording starts.
      },
      value.v);
}

}  // namespace lumbra::fastfield
