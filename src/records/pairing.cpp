/*
 * Converts pairing and desktop status values between their typed and outside forms: command names
 * to enum values, window records and shortcut states to JSON tables, an autostart entry to
 * diagnostic text, and a query row to a NumericCommitRow. The row reader relies on the file's
 * local helpers, which check the storage class SQLite delivered and turn a mismatch into an error
 * naming the column. Nothing here keeps state between calls apart from the JSON tables.
 */
#include "records/pairing.h"

#include "support/text.h"

namespace tessaro_lib::records {

namespace sq = support::sqlite;

std::optional<NumericPairingCommand> numeric_pairing_command(std::string_view name) {
  if (name == "status") return NumericPairingCommand::Status;
  if (name == "cancel") return NumericPairingCommand::Cancel;
  if (name == "approve") return NumericPairingCommand::Approve;
  if (name == "open_window") return NumericPairingCommand::OpenWindow;
  if (name == "close_window") return NumericPairingCommand::CloseWindow;
  return std::nullopt;
}

// The unnamed pointer parameter only selects the overload for a type; its value is never used. The
// table is a function-local static, so it is built on the first call, with initialisation guarded
// by the language against concurrent callers, and the returned reference stays valid afterwards.
const json::RecordSpec<NumericWindowOperation>& json_record(const NumericWindowOperation*) {
  using R = NumericWindowOperation;
  static const auto spec =
      json::record<R>("NumericWindowOperation").req("id", &R::id).req("binding", &R::binding).req("sas", &R::sas).build();
  return spec;
}

const json::RecordSpec<NumericWindowResult>& json_record(const NumericWindowResult*) {
  using R = NumericWindowResult;
  static const auto spec = json::record<R>("NumericWindowResult")
                               .req("operation", &R::operation)
                               .req("commit_id", &R::commit_id)
                               .req("member_current", &R::member_current)
                               .build();
  return spec;
}

const json::EnumSpec<ShortcutRegistrationStatus>& json_enum(const ShortcutRegistrationStatus*) {
  using E = ShortcutRegistrationStatus;
  static const json::EnumSpec<E> spec{"ShortcutRegistrationStatus",
                                      {{E::Registered, "registered"},
                                       {E::Conflict, "conflict"},
                                       {E::Unsupported, "unsupported"},
                                       {E::Invalid, "invalid"},
                                       {E::Error, "error"}}};
  return spec;
}

// For kind None the other fields are left out even if they are set. Quoting the command and the
// raw value keeps an empty string visible and distinct from an absent one.
std::string diag_text(const AutostartEntryOwnership& o) {
  using K = AutostartEntryOwnership::Kind;
  if (o.kind == K::None) return "None";
  std::string s = o.kind == K::OwnedByCurrent ? "OwnedByCurrent" : "OwnedByOther";
  s += " { enabled: ";
  s += o.enabled ? "true" : "false";
  s += ", command: " + support::text::debug_quote(o.command);
  s += ", restore_raw: ";
  s += o.restore_raw ? "Some(" + support::text::debug_quote(*o.restore_raw) + ")" : "None";
  s += " }";
  return s;
}

namespace {

// The case numbers follow the order of the alternatives in the value's variant. Reordering those
// would still compile but put wrong type names into the error texts.
const char* storage_class_name(const sq::Value& v) {
  switch (v.storage().index()) {
    case 0: return "Null";
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    default: return "Blob";
  }
}

support::Error column_type_error(const sq::Statement& st, int col, const sq::Value& v) {
  return sq::DbError::of(sq::DbError::Kind::ColumnType, "Invalid column type " + std::string(storage_class_name(v)) +
                                                            " at index: " + std::to_string(col) +
                                                            ", name: " + st.column_name(col));
}

// Requires real text: an integer 5 in the column is an error, not "5". SQLite does not check that
// stored text is valid UTF-8, hence the separate test before the string is handed on.
sq::SqlResult<std::string> text_col(const sq::Statement& st, int col) {
  sq::Value v = st.get_value(col);
  const auto* s = std::get_if<std::string>(&v.storage());
  if (!s) return column_type_error(st, col, v);
  if (!support::text::is_valid_utf8(*s))
    return sq::DbError::of(sq::DbError::Kind::Utf8, "invalid utf-8 in column " + std::to_string(col));
  return *s;
}

}  // namespace

sq::SqlResult<NumericCommitRow> read_commit_row(sq::Statement& st, const std::vector<std::string>& values) {
  // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches nothing, so too
  // few values would otherwise look like a missing row.
  if (static_cast<int>(values.size()) != st.parameter_count()) {
    return sq::DbError::of(sq::DbError::Kind::ParameterCount,
                           "Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                               ", needed " + std::to_string(st.parameter_count()));
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    VX_TRY(st.bind(static_cast<int>(k) + 1, sq::Value(values[k])));
  }
  // Declared before the step so that its destructor runs on each return below, including a failed
  // step and a wrong column type. SQLite refuses new bindings on a stepped statement until it is
  // reset, so reuse depends on this.
  struct Reset {
    sq::Statement& s;
    ~Reset() { s.reset(); }
  } reset{st};
  VX_TRY_ASSIGN(auto stepped, st.step());
  if (!stepped) return sq::DbError::of(sq::DbError::Kind::NoRows, "Query returned no rows");

  NumericCommitRow row;
  VX_TRY_ASSIGN(auto id, text_col(st, 0));
  row.commit_id = std::move(id);
  sq::Value flag = st.get_value(1);
  const auto* i = std::get_if<std::int64_t>(&flag.storage());
  if (!i) return column_type_error(st, 1, flag);
  // Any non-zero integer counts as true; a NULL flag has already been refused above.
  row.viewer_trusted = *i != 0;
  VX_TRY_ASSIGN(auto key_id, text_col(st, 2));
  row.desktop_key_id = std::move(key_id);
  sq::Value key = st.get_value(3);
  const auto* blob = std::get_if<sq::Blob>(&key.storage());
  if (!blob) return column_type_error(st, 3, key);
  row.public_key = *blob;
  return row;
}

}  // namespace tessaro_lib::records
