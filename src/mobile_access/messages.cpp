#include "mobile_access/messages.h"

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "support/json.h"
#include "support/text.h"

namespace tessaro_lib::mobile_runtime {

namespace json = support::json;
using json::Node;

namespace {

int depth_of(const Node& n) {
  if (n.kind != Node::Kind::Array && n.kind != Node::Kind::Object) return 0;
  int deepest = 0;
  for (const auto& item : n.items) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// The members of the object other than "type", each named once and each one of `fields`.
class Members {
 public:
  Members(std::string_view text, const Node& object, std::vector<std::string_view> fields)
      : text_(text), object_(object), fields_(std::move(fields)) {}

  // Every member but "type" is a field, none twice, none missing.
  bool complete() const {
    std::vector<int> seen(fields_.size(), 0);
    for (const auto& key : object_.keys) {
      if (key == "type") continue;
      std::size_t f = 0;
      while (f < fields_.size() && fields_[f] != key) ++f;
      if (f == fields_.size() || seen[f]++) return false;
    }
    for (int s : seen)
      if (s != 1) return false;
    return true;
  }
  const Node& at(std::string_view key) const {
    for (std::size_t k = 0; k < object_.keys.size(); ++k)
      if (object_.keys[k] == key) return object_.items[k];
    return object_;  // not reached after complete()
  }
  bool text(std::string_view key, std::string& out) const {
    const Node& n = at(key);
    if (n.kind != Node::Kind::String) return false;
    out = n.s;
    return true;
  }
  template <class T>
  bool unsigned_int(std::string_view key, T& out) const {
    const Node& n = at(key);
    // Uint only: negative numbers, fractions and exponents (1.0, 1e3) are other kinds.
    if (n.kind != Node::Kind::Uint || n.u > std::numeric_limits<T>::max()) return false;
    const std::string_view raw = text_.substr(n.begin, n.end - n.begin);
    if (raw.find_first_of(".eE") != std::string_view::npos) return false;
    out = static_cast<T>(n.u);
    return true;
  }

 private:
  std::string_view text_;
  const Node& object_;
  std::vector<std::string_view> fields_;
};

std::optional<Message> read_variant(std::string_view tag, const Members& m) {
  if (!m.complete()) return std::nullopt;
  if (tag == "display_profile") {
    DisplayProfile v;
    if (m.text("request_id", v.request_id) && m.text("fingerprint", v.fingerprint) && m.text("display_name", v.display_name))
      return v;
  } else if (tag == "hello") {
    Hello v;
    if (m.text("session_id", v.session_id) && m.text("proof", v.proof)) return v;
  } else if (tag == "hello_v2") {
    HelloV2 v;
    if (m.text("session_id", v.session_id) && m.text("proof", v.proof) && m.text("auth", v.auth)) return v;
  } else if (tag == "search") {
    Search v;
    std::string mode;
    if (!m.text("request_id", v.request_id) || !m.text("query", v.query) || !m.text("mode", mode) ||
        !m.unsigned_int("page", v.page))
      return std::nullopt;
    if (mode == "mixed") v.mode = SearchMode::Mixed;
    else if (mode == "name_only") v.mode = SearchMode::NameOnly;
    else if (mode == "content_only") v.mode = SearchMode::ContentOnly;
    else return std::nullopt;
    return v;
  } else if (tag == "download") {
    Download v;
    if (m.text("transfer_id", v.transfer_id) && m.text("download_ref", v.download_ref)) return v;
  } else if (tag == "download_ready") {
    DownloadReady v;
    if (m.text("transfer_id", v.transfer_id)) return v;
  } else if (tag == "download_cancel") {
    DownloadCancel v;
    if (m.text("transfer_id", v.transfer_id)) return v;
  } else if (tag == "download_complete") {
    DownloadComplete v;
    if (m.text("transfer_id", v.transfer_id) && m.text("sha256", v.sha256)) return v;
  } else if (tag == "read_text") {
    ReadText v;
    if (m.text("request_id", v.request_id) && m.text("result_id", v.result_id) && m.unsigned_int("offset", v.offset) &&
        m.text("version", v.version))
      return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> fields_of(std::string_view tag) {
  if (tag == "display_profile") return {"request_id", "fingerprint", "display_name"};
  if (tag == "hello") return {"session_id", "proof"};
  if (tag == "hello_v2") return {"session_id", "proof", "auth"};
  if (tag == "search") return {"request_id", "query", "mode", "page"};
  if (tag == "download") return {"transfer_id", "download_ref"};
  if (tag == "download_ready" || tag == "download_cancel") return {"transfer_id"};
  if (tag == "download_complete") return {"transfer_id", "sha256"};
  if (tag == "read_text") return {"request_id", "result_id", "offset", "version"};
  return {};
}

}  // namespace

support::Result<Message> decode_message(std::string_view bytes) {
  const auto invalid = [] { return support::err(std::string(kInvalidMessage)); };
  if (!support::text::is_valid_utf8(bytes)) return invalid();
  auto root = json::parse_node(bytes);
  if (!root) return invalid();
  json::Ctx ctx(bytes);
  if (!json::check_trailing(ctx, root->end)) return invalid();
  if (root->kind != Node::Kind::Object || depth_of(*root) > kMaxMessageDepth) return invalid();
  const Node* type = nullptr;
  for (std::size_t k = 0; k < root->keys.size(); ++k)
    if (root->keys[k] == "type") {
      if (type) return invalid();
      type = &root->items[k];
    }
  if (!type || type->kind != Node::Kind::String) return invalid();
  const auto fields = fields_of(type->s);
  if (fields.empty()) return invalid();
  Members members(bytes, *root, fields);
  auto message = read_variant(type->s, members);
  if (!message) return invalid();
  return std::move(*message);
}

support::Result<Message> accept_frame(bool is_text, std::string_view bytes) {
  if (!is_text || bytes.size() > kMaxFrameBytes) return support::err(std::string(kFrameTooLarge));
  VX_TRY_ASSIGN(auto message, decode_message(bytes));
  if (!std::holds_alternative<HelloV2>(message) && bytes.size() > kMaxBusinessMessageBytes)
    return support::err(std::string(kBusinessTooLarge));
  return message;
}

}  // namespace tessaro_lib::mobile_runtime

namespace tessaro_lib::mobile_download {

std::string content_type_for_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "pdf") return "application/pdf";
  if (ext == "txt") return "text/plain";
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == "pptx") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return "application/octet-stream";
}

}  // namespace tessaro_lib::mobile_download
