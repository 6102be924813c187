/*
 * Turns one feedback entry into a multipart POST and the answer into a result. The form is a list
 * of pieces, text held in memory and files held as open descriptors, which the HTTP client pulls
 * through a callback, so files are read in small blocks. Input, account, captcha, archive and
 * pictures are checked before the request is sent. Failures come back as error texts, several of
 * them a code followed by "|" and a message.
 */
#include "feedback/submit.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/envelope.h"
#include "platform/http_client.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::feedback {
namespace {

constexpr size_t kReadBytes = 4096;

// One piece of the form: framing text, or a file streamed from its open descriptor.
struct Piece {
  std::string text;
  std::shared_ptr<int> fd;
};

std::string quoted(std::string_view s) {
  // Names and file names of the form are ours (fixed names, "image-<hex>.<ext>"); a quote or a
  // line end could still never break the framing.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}

// The type is written unquoted into a part's header, so characters outside this set, line ends
// among them, must not pass: "image/png" does, "image/" and "text/plain; a=b" do not.
bool valid_media_type(std::string_view t) {
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '+' || c == '-' || c == '.';
  });
}

// Calls go in one order: text and file, then close, then read until it returns zero. The read
// position never goes back to an earlier piece, so one Form sends its body once.
class Form {
 public:
  Form() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a form boundary");
    // Values are copied in without a search for the boundary; 16 random bytes make a chance match
    // practically impossible.
    boundary_ = "vornix-" + support::hash::to_hex(b, sizeof b);
  }
  const std::string& boundary() const { return boundary_; }
  void text(std::string_view name, std::string_view value) {
    pieces_.push_back({"--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" +
                           std::string(value) + "\r\n",
                       nullptr});
  }
  void file(std::string_view name, std::string_view filename, std::string_view type, std::shared_ptr<int> fd) {
    pieces_.push_back({"--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name) +
                           "; filename=" + quoted(filename) + "\r\nContent-Type: " + std::string(type) + "\r\n\r\n",
                       nullptr});
    pieces_.push_back({"", std::move(fd)});
    pieces_.push_back({"\r\n", nullptr});
  }
  void close() { pieces_.push_back({"--" + boundary_ + "--\r\n", nullptr}); }

  // The next bytes of the body: files in reads of at most 4096 bytes, from their start.
  support::Result<size_t> read(char* buf, size_t cap) {
    // Finished pieces are stepped over within the same call, because zero stands for the end of
    // the body. For that, cap must be above zero.
    while (index_ < pieces_.size()) {
      Piece& p = pieces_[index_];
      if (p.fd) {
        // The descriptor may have been read before, so a file's first read starts by going back to
        // byte 0.
        if (offset_ == 0 && ::lseek(*p.fd, 0, SEEK_SET) < 0) return support::err(std::strerror(errno));
        const ssize_t n = ::read(*p.fd, buf, std::min(cap, kReadBytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return support::err(std::strerror(errno));
        if (n == 0) {
          ++index_;
          offset_ = 0;
          continue;
        }
        offset_ += static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      if (offset_ >= p.text.size()) {
        ++index_;
        offset_ = 0;
        continue;
      }
      // A text longer than cap goes out in parts: 100 bytes with a cap of 64 give 64, then 36.
      const size_t n = std::min(cap, p.text.size() - offset_);
      std::memcpy(buf, p.text.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return size_t{0};
  }

 private:
  std::string boundary_;
  std::vector<Piece> pieces_;
  size_t index_ = 0, offset_ = 0;
};

nlohmann::ordered_json captcha_json(const records::AuthCaptchaInput& k) {
  nlohmann::ordered_json j;
  j["token"] = k.token;
  j["x"] = k.x;
  j["y"] = k.y;
  j["width"] = k.width;
  j["height"] = k.height;
  return j;
}

}  // namespace

support::Status validate_submission(const records::FeedbackSubmitInput& in) {
  // Two limits on different texts: 5000 characters after trimming, 20480 bytes before it. So 5000
  // ASCII letters followed by 15481 spaces pass the first and fail the second.
  const std::string_view trimmed = support::text::trim(in.description);
  if (trimmed.empty() || support::text::char_count(trimmed) > 5000 || in.description.size() > 20480)
    return support::err("FEEDBACK_DESCRIPTION_INVALID");
  if (in.feedback_type != "suggestion" && in.feedback_type != "problem") return support::err("FEEDBACK_TYPE_INVALID");
  if (in.images.size() > 5) return support::err("FEEDBACK_IMAGES_LIMIT");
  return {};
}

support::Result<records::FeedbackSubmitResponse> submit(const records::FeedbackSubmitInput& in, const SubmitDeps& deps) {
  VX_TRY(validate_submission(in));
  // An error ends the submission, while success without credentials means signed out: that picks
  // the other base address, demands the captcha and leaves out the Authorization header.
  VX_TRY_ASSIGN(const auto credentials, deps.credentials());
  const std::string base = credentials ? credentials->server_base_url : deps.signed_out_base_url();
  VX_TRY_ASSIGN(const std::string device, deps.device_descriptor());

  auto form = std::make_shared<Form>();
  form->text("clientSubmissionId", in.client_submission_id);
  form->text("type", in.feedback_type);
  form->text("description", in.description);
  form->text("includeDiagnostics", in.include_diagnostics ? "true" : "false");
  form->text("device", device);

  // Opened before the pictures are loaded, so an unavailable archive fails early; it joins the
  // form after them.
  std::optional<diagnostics::feedback_export::OpenedFeedbackDiagnostics> archive;
  if (in.include_diagnostics) {
    if (!in.diagnostic_artifact_id) return support::err("FEEDBACK_DIAGNOSTICS_REQUIRED");
    auto opened = deps.open_archive(*in.diagnostic_artifact_id);
    if (!opened.ok()) return support::err(diagnostics::feedback_export::kUnavailable);
    archive = std::move(*opened);
  }
  if (!credentials) {
    if (!in.captcha || !in.honeypot) return support::err("CAPTCHA_REQUIRED");
    nlohmann::ordered_json c;
    c["captcha"] = captcha_json(*in.captcha);
    c["honeypot"] = {{"name", in.honeypot->name}, {"value", in.honeypot->value}};
    form->text("captcha", c.dump());
  }
  std::uint64_t total = 0;
  for (const auto& image : in.images) {
    auto opened = deps.load_image(image.artifact_id);
    if (!opened.ok()) return support::err(kImageUnavailable);
    // Saturates so that a huge recorded size cannot wrap the sum below the limit. Three pictures
    // of 10485760 bytes reach 31457280 exactly and pass; one byte more is refused.
    total = total > std::numeric_limits<std::uint64_t>::max() - opened->record.byte_size
                ? std::numeric_limits<std::uint64_t>::max()
                : total + opened->record.byte_size;
    if (total > kMaxImagesTotalBytes) return support::err("FEEDBACK_IMAGES_LIMIT");
    if (!valid_media_type(opened->record.mime_type)) return support::err("invalid media type: " + opened->record.mime_type);
    form->file("images", opened->record.safe_name, opened->record.mime_type, opened->fd);
  }
  if (archive) form->file("diagnostics", "diagnostics.zip", "application/zip", archive->fd);
  form->close();

  records::UploadProgressCounter progress([&deps](const records::FeedbackUploadProgress& p) {
    if (deps.progress) deps.progress(support::json::write(p));
  });
  platform::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/feedback";
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + form->boundary()});
  if (credentials) req.headers.push_back({"Authorization", "Bearer " + credentials->access_token, true});
  // Progress counts the framing as well as the file bytes. The callback shares ownership of the
  // form but refers to progress in this stack frame, so it must not be called after submit
  // returns.
  req.body_source = [form, &progress](char* buf, size_t cap) -> support::Result<size_t> {
    VX_TRY_ASSIGN(size_t n, form->read(buf, cap));
    if (n > 0) progress.add(n);
    return n;
  };
  req.timeout = std::chrono::seconds(120);
  req.max_body_bytes = kMaxAnswerBytes;
  // Tells a request that failed before an answer began from one that broke later: the first is
  // reported as NETWORK_ERROR, the second with the client's own text.
  bool head = false;
  req.on_head = [&head](int, const std::vector<std::pair<std::string, std::string>>&) { head = true; };
  auto answer = deps.http->send(req);
  if (!answer.ok()) {
    if (platform::http_failed_with(answer.error(), platform::http_failure::kHttpsRequired))
      return support::err("NETWORK_ERROR|https required");
    if (!head) return support::err("NETWORK_ERROR|" + answer.error());
    return support::err(answer.error());
  }
  // Called before the body is decoded, so the status is passed on even when the answer cannot be
  // read.
  if (credentials && deps.answered) deps.answered(*credentials, answer->status);

  records::FeedbackSubmitResponse out;
  auto envelope = auth::read_api_response(answer->body, auth::Payload::Record, [&](std::string_view data) -> support::Status {
    VX_TRY_ASSIGN(out, support::json::read<records::FeedbackSubmitResponse>(data));
    return {};
  });
  if (!envelope.ok()) return support::err(envelope.error());
  if (!envelope->ok) {
    // Without an error object the status stands in: 502 gives "HTTP_502|feedback submission
    // failed".
    if (envelope->error)
      return support::err(envelope->error->code + "|" + envelope->error->message.value_or(""));
    return support::err("HTTP_" + std::to_string(answer->status) + "|feedback submission failed");
  }
  progress.finish();
  // Without this test, a success that carried no data would return a default-constructed response.
  if (!envelope->data) return support::err("EMPTY_RESPONSE");
  return out;
}

}  // namespace tessaro_lib::feedback
