/*
 * Converts column types to and from their one-byte codes, names and categories, and works out
 * which numerical type a column of mixed numbers can use. CompatibleNumericalTypes narrows its
 * flags with each value passed to accept_value, and to_numerical_type picks a type from what is
 * left. coerce then turns a single value into a chosen type. The casts between enums depend on the
 * numbering set in the header.
 */
#include "lumbra/columns/column_type.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lumbra/base/fault.h"

namespace lumbra::columns {

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

ColumnTypeCategory column_type_category(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
    case ColumnType::Str: return ColumnTypeCategory::Str;
    case ColumnType::Bool: return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
  }
  return ColumnTypeCategory::Numerical;
}

std::optional<NumericalType> column_numerical_type(ColumnType t) {
  const uint8_t c = column_type_code(t);
  // Codes 0 to 2 mean the same in ColumnType and NumericalType, so a range check is enough before
  // the cast. Str, code 4, gives nullopt.
  if (c > 2) return std::nullopt;
  return static_cast<NumericalType>(c);
}

std::optional<NumericalType> numerical_type_from_code(uint8_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<NumericalType>(code);
}

std::string_view numerical_type_name(NumericalType t) {
  return column_type_name(numerical_column_type(t));
}

std::string NumericalValue::debug() const {
  switch (type) {
    case NumericalType::I64: return "I64(" + std::to_string(i64) + ")";
    case NumericalType::U64: return "U64(" + std::to_string(u64) + ")";
    case NumericalType::F64: {
      char buf[64];
      // Shortest form that reads back the same double.
      for (int prec = 1; prec <= 17; ++prec) {
        // Seventeen significant digits restore any finite double, so those end with a match; 0.1
        // stops at precision 1. NaN compares unequal to itself and runs through to 17.
        std::snprintf(buf, sizeof buf, "%.*g", prec, f64);
        if (std::strtod(buf, nullptr) == f64) break;
      }
      std::string s = buf;
      // Keeps whole numbers recognizable as doubles: 3.0 prints as "3" and becomes "3.0". Text
      // with an exponent, inf and nan stay unchanged.
      if (std::isfinite(f64) && s.find_first_of(".e") == std::string::npos) s += ".0";
      return "F64(" + s + ")";
    }
  }
  return "";
}

NumericalValue coerce(NumericalValue v, NumericalType to) {
  switch (to) {
    case NumericalType::I64:
      if (v.type == NumericalType::I64) return v;
      // Both integer casts keep the 64 bits, so the number survives only if both types can hold
      // it: U64 7 becomes I64 7, while I64 -1 becomes U64 18446744073709551615.
      if (v.type == NumericalType::U64) return NumericalValue::from_i64(static_cast<int64_t>(v.u64));
      break;
    case NumericalType::U64:
      if (v.type == NumericalType::U64) return v;
      if (v.type == NumericalType::I64) return NumericalValue::from_u64(static_cast<uint64_t>(v.i64));
      break;
    case NumericalType::F64:
      if (v.type == NumericalType::F64) return v;
      if (v.type == NumericalType::I64) return NumericalValue::from_f64(static_cast<double>(v.i64));
      return NumericalValue::from_f64(static_cast<double>(v.u64));
  }
  // Reached when an F64 value is asked to become an integer type, which has no conversion here.
  internal_fault("internal error: entered unreachable code");
}

void CompatibleNumericalTypes::accept_value(NumericalValue v) {
  if (forced_) {
    if (v.type != forced_type_) {
      internal_fault("Input type forbidden. This column has been forced to type " +
                     std::string(numerical_type_name(forced_type_)) + ", received " + v.debug());
    }
    return;
  }
  switch (v.type) {
    case NumericalType::I64:
      if (v.i64 < 0) all_u64_ = false;
      break;
    case NumericalType::U64:
      // 9223372036854775806 is the largest U64 value that leaves I64 open.
      if (v.u64 >= 9223372036854775807ull) all_i64_ = false;
      break;
    case NumericalType::F64:
      // Even a whole double such as 2.0 rules out both integer types, and no later value sets the
      // flags back.
      all_i64_ = false;
      all_u64_ = false;
      break;
  }
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType t) const {
  if (forced_) return t == forced_type_;
  switch (t) {
    case NumericalType::I64: return all_i64_;
    case NumericalType::U64: return all_u64_;
    case NumericalType::F64: return true;
  }
  return false;
}

void CompatibleNumericalTypes::force(NumericalType t) {
  // Once a type is forced, only that same type passes this check, so a second call cannot switch
  // it.
  if (!is_type_accepted(t))
    internal_fault("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  forced_ = true;
  forced_type_ = t;
}

NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (forced_) return forced_type_;
  // I64 wins when both flags hold, so a column with no values, or just U64 7, settles on I64. I64
  // -1 together with U64 9223372036854775808 clears both flags and gives F64.
  if (all_i64_) return NumericalType::I64;
  if (all_u64_) return NumericalType::U64;
  return NumericalType::F64;
}

}  // namespace lumbra::columns
