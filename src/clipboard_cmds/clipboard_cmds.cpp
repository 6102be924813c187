/*
 * Rewrites a rich copy on the clipboard so that its inline Base64 pictures become files in a lease
 * directory that the HTML names through a base address. The normalization runs under one
 * process-wide lock: it reads a snapshot, checks marker and picture counts, writes the files,
 * rebuilds the HTML Format payload and puts it back. A cleanup loop reads the clipboard, takes the
 * lease name out of its HTML and deletes old entries beside it. The two paths share no lock, only
 * the root directory, the lease naming pattern and the age limit of the sweep.
 */
#include "clipboard_cmds/clipboard_cmds.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "image_format/image_format.h"
#include "platform/opener.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::clipboard_cmds {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = kLogTarget;
constexpr std::string_view kStartMarker = "<!--StartFragment-->";
constexpr std::string_view kEndMarker = "<!--EndFragment-->";
// Group 1 is the MIME type and group 2 the Base64 text. Line breaks are allowed inside group 2, so
// a wrapped picture is one match, and the decoding step has to strip them.
constexpr const char* kDataUri =
    "(?i)data:(image/(?:png|jpeg|jpg|gif|webp|bmp|svg\\+xml)|application/octet-stream);base64,([A-Za-z0-9+/=\\r\\n]+)";

std::string lower_ascii(std::string_view s) { return support::text::ascii_lower(s); }

// A pattern compiled for one call; its error text when it does not compile.
support::Result<std::unique_ptr<RE2>> compile(const std::string& pattern, const char* code) {
  RE2::Options opts;
  // RE2 would otherwise write a bad pattern to its own log; here the text travels only in the
  // returned error, behind the caller's code.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return support::err(std::string(code) + ": " + re->error());
  return re;
}

// Non-overlapping matches, leftmost first, with their groups.
template <class F>
void for_each_match(const RE2& re, std::string_view text, F&& f) {
  // One more than the capturing groups, because slot 0 holds the whole match. The slots point into
  // the text, so callers can turn them into offsets, and the text must outlive the call.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    // A callback that returns false ends the scan; callers use this to stop on an error or after
    // the first hit.
    if (!f(groups)) return;
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match moves on by one byte, or the same position would match forever. A match
    // covering bytes 4 to 9 resumes the scan at 9.
    pos = groups[0].empty() ? end + 1 : end;
  }
}

// The clipboard takes JPEG, PNG, GIF, WebP and BMP pictures.
std::optional<std::string> extension_of_bytes(std::string_view b) {
  using image_format::ImageFormat;
  // Unrecognized bytes are mapped to Svg, which has no case below, so they end in the default
  // branch together with real SVG and give no extension.
  switch (image_format::sniff(b).value_or(ImageFormat::Svg)) {
    case ImageFormat::Jpeg: return "jpg";
    case ImageFormat::Png: return "png";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Webp: return "webp";
    case ImageFormat::Bmp: return "bmp";
    default: return std::nullopt;
  }
}

// A specific image type is taken at its word without a look at the bytes; only
// application/octet-stream is decided by content. The type must already be in lower case.
std::optional<std::string> extension_of(const std::string& mime, std::string_view bytes) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "image/bmp") return "bmp";
  if (mime == "image/svg+xml") return "svg";
  if (mime == "application/octet-stream") return extension_of_bytes(bytes);
  return std::nullopt;
}

void remove_lease(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a failure leaves it to the sweep
}

// One normalization at a time; a body that ends by a throw breaks the lock for the process.
std::mutex g_normalize_mu;
// Once set it is not cleared, so later calls that reach the lock are refused until the process
// restarts.
bool g_normalize_poisoned = false;  // under g_normalize_mu

}  // namespace

std::string document_from_html_format(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // The position found in the lowered copy is applied to the original text, which relies on
  // lowering to keep each byte in its place.
  const std::size_t at = lower_ascii(text).find("<html");
  return std::string(at == std::string::npos ? text : text.substr(at));
}

support::Result<std::string> build_html_clipboard_payload(std::string_view document, std::string_view source_url) {
  auto header = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    return fmt::format("Version:1.0\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:010}\r\n"
                       "SourceURL:{}\r\n",
                       a, b, c, d, source_url);
  };
  // The offsets count from the start of the header, so its length must be known before they are.
  // Zero-padding to ten digits makes the length independent of the values: 117 bytes plus the
  // source URL.
  const std::size_t header_len = header(0, 0, 0, 0).size();
  std::string body;
  if (document.find(kStartMarker) != std::string_view::npos && document.find(kEndMarker) != std::string_view::npos)
    body = std::string(document);
  else
    body = "<html><body>" + std::string(kStartMarker) + std::string(document) + std::string(kEndMarker) +
           "</body></html>";
  // Example: a 20-byte URL gives a 137-byte header. An 8-byte document without markers becomes a
  // 72-byte body whose start marker is at 12, so StartHTML is 137, EndHTML 209, StartFragment 169
  // and EndFragment 177.
  const std::size_t start = body.find(kStartMarker);
  if (start == std::string::npos) return support::err("RICH_CLIPBOARD_START_MARKER_MISSING");
  const std::size_t end = body.find(kEndMarker);
  if (end == std::string::npos) return support::err("RICH_CLIPBOARD_END_MARKER_MISSING");
  std::string h = header(header_len, header_len + body.size(), header_len + start + kStartMarker.size(), header_len + end);
  // An offset of more than ten digits would lengthen the header and shift everything after it, so
  // the offsets would no longer hold.
  if (h.size() != header_len) return support::err("RICH_CLIPBOARD_HEADER_OVERFLOW");
  h += body;
  // The closing NUL lies after EndHTML and is not counted in it.
  h += '\0';
  return h;
}

// Counts what the pattern matches without decoding it, so a picture counted here can still fail
// when it is materialized.
support::Result<std::size_t> count_data_images(std::string_view html) {
  VX_TRY_ASSIGN(auto re, compile(kDataUri, "RICH_CLIPBOARD_PATTERN_INVALID"));
  std::size_t n = 0;
  for_each_match(*re, html, [&](auto&) { return ++n, true; });
  return n;
}

std::optional<std::string> decode_base64(std::string_view s) { return support::text::decode_base64(s); }

support::Result<std::pair<std::string, std::size_t>> materialize_data_images(std::string_view html,
                                                                             const fs::path& lease_dir) {
  VX_TRY_ASSIGN(auto re, compile(kDataUri, "RICH_CLIPBOARD_PATTERN_INVALID"));
  std::string out;
  out.reserve(html.size());
  std::size_t last = 0, n = 0, total = 0;
  // The callback can only say stop or go on, so the reason for a stop is carried out of it here.
  std::optional<support::Error> failure;
  for_each_match(*re, html, [&](std::vector<re2::StringPiece>& g) {
    auto fail = [&](std::string text) {
      failure = support::err(std::move(text));
      return false;
    };
    // Counted before the check, so numbering starts at 1, and picture 33 fails the whole call.
    if (++n > kMaxImages) return fail("RICH_CLIPBOARD_TOO_MANY_IMAGES");
    if (g[0].data() == nullptr) return fail("RICH_CLIPBOARD_IMAGE_MATCH_MISSING");
    if (g[1].data() == nullptr) return fail("RICH_CLIPBOARD_IMAGE_MIME_MISSING");
    const std::string mime = lower_ascii(std::string_view(g[1].data(), g[1].size()));
    if (g[2].data() == nullptr) return fail("RICH_CLIPBOARD_IMAGE_DATA_MISSING");
    std::string b64;
    // The decoder is strict, so the line breaks the pattern let through must go first.
    for (char c : std::string_view(g[2].data(), g[2].size()))
      if (c != '\r' && c != '\n') b64 += c;
    auto bytes = decode_base64(b64);
    if (!bytes) return fail("RICH_CLIPBOARD_IMAGE_BASE64_INVALID");
    if (bytes->size() > kMaxImageBytes) return fail("RICH_CLIPBOARD_IMAGE_TOO_LARGE");
    // The sum saturates instead of wrapping round, so an overflow could not slip under the limit
    // below.
    total = total > SIZE_MAX - bytes->size() ? SIZE_MAX : total + bytes->size();
    if (total > kMaxTotalImageBytes) return fail("RICH_CLIPBOARD_IMAGES_TOO_LARGE");
    auto ext = extension_of(mime, *bytes);
    if (!ext) return fail("RICH_CLIPBOARD_IMAGE_TYPE_UNSUPPORTED");
    const std::string name = fmt::format("image-{:03}.{}", n, *ext);
    {
      std::ofstream f(lease_dir / name, std::ios::binary | std::ios::trunc);
      f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      // Closed before the stream is tested, so that a write error that shows only on the final
      // flush is caught too.
      f.close();
      if (!f) return fail("RICH_CLIPBOARD_IMAGE_WRITE_FAILED: cannot write " + (lease_dir / name).string());
    }
    // The match points into html, so the pointer difference is its offset. The text since the
    // previous picture is copied unchanged, then the bare file name replaces the whole data URI.
    const std::size_t begin = static_cast<std::size_t>(g[0].data() - html.data());
    out.append(html.substr(last, begin - last));
    out += name;
    last = begin + g[0].size();
    return true;
  });
  // Files written before the failure stay in the directory; the caller removes it.
  if (failure) return std::move(*failure);
  out.append(html.substr(last));
  return std::make_pair(std::move(out), n);
}

// Lets the relative picture names resolve against the lease directory. The element goes right
// after the opening head tag, else into a new head after the opening html tag, else the text is
// wrapped in a whole new document.
std::string inject_base_href(std::string_view html, std::string_view base) {
  const std::string element = "<base href=\"" + std::string(base) + "\">";
  const std::string lower = lower_ascii(html);
  auto insert_after = [&](std::size_t at, const std::string& what) {
    return std::string(html.substr(0, at)) + what + std::string(html.substr(at));
  };
  if (auto head = lower.find("<head"); head != std::string::npos) {
    if (auto gt = lower.find('>', head); gt != std::string::npos) return insert_after(gt + 1, element);
  }
  if (auto open = lower.find("<html"); open != std::string::npos) {
    if (auto gt = lower.find('>', open); gt != std::string::npos)
      return insert_after(gt + 1, "<head>" + element + "</head>");
  }
  return "<html><head>" + element + "</head><body>" + std::string(html) + "</body></html>";
}

std::string file_url_from_path(const fs::path& path) { return platform::file_url_from_path(path); }

support::Result<std::optional<std::string>> lease_from_html(std::string_view html) {
  VX_TRY_ASSIGN(auto re, compile("(?i)rich-clipboard/(copy-[^/\"'<>\\s]+)", "RICH_CLIPBOARD_LEASE_PATTERN_INVALID"));
  std::optional<std::string> lease;
  // The first match is enough. The name ends at a slash, quote, angle bracket or white space, so
  // rich-clipboard/copy-7-42/image-001.png yields copy-7-42.
  for_each_match(*re, html, [&](std::vector<re2::StringPiece>& g) {
    lease = std::string(g[1].data(), g[1].size());
    return false;
  });
  return lease;
}

void sweep_rich_clipboard_root(const fs::path& root, const std::optional<std::string>& protected_name) {
  std::error_code ec;
  // A root that is missing or unreadable sets the error code, and the loop below does not start.
  fs::directory_iterator it(root, ec), end;
  const auto now = fs::file_time_type::clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool has_name = support::text::is_valid_utf8(name);
    if (has_name && protected_name && name == *protected_name) continue;
    std::error_code tec;
    const auto written = it->last_write_time(tec);
    // Entries whose time cannot be read, or lies in the future, are kept.
    if (tec || written > now) continue;
    // Whole seconds are compared: an entry 599.9 s old counts as 599 and stays, one of 600 s goes.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - written).count() < kLeaseMaxAgeSeconds) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // errors ignored: the next sweep tries again
  }
}

support::Status rich_clipboard_cleanup_once(platform::Clipboard& clipboard, const fs::path& root) {
  // A failed read returns before the sweep, because without the HTML it is unknown which lease is
  // still in use. A clipboard without HTML does sweep, with no entry protected.
  VX_TRY_ASSIGN(auto html, clipboard.read_html_format_text());
  std::optional<std::string> lease;
  if (html) {
    VX_TRY_ASSIGN(lease, lease_from_html(*html));
  }
  sweep_rich_clipboard_root(root, lease);
  return {};
}

void start_cleanup_thread(std::shared_ptr<platform::Clipboard> clipboard, fs::path root) {
  std::thread([clipboard = std::move(clipboard), root = std::move(root)] {
    std::string last_error;
    for (;;) {
      auto st = rich_clipboard_cleanup_once(*clipboard, root);
      // The same failure every minute is logged once. A machine without a display clipboard is
      // no failure: the start said so in its one debug line.
      if (!st.ok() && st.error() != last_error && st.error() != "RICH_CLIPBOARD_HTML_FORMAT_UNAVAILABLE")
        VX_WARN(kTarget, "[CLIPBOARD] Rich clipboard cleanup failed: {}", st.error());
      // Cleared by a success, so the same failure is logged again if it returns after a good
      // round.
      last_error = st.ok() ? std::string() : st.error();
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  }).detach();
}

fs::path rich_clipboard_root(const fs::path& data_dir) { return data_dir / "temp" / "rich-clipboard"; }

namespace {

bool marker_valid(const std::string& m) {
  if (m.empty() || m.size() > 128) return false;
  // The unsigned type matters: isalnum is undefined for negative char values.
  for (unsigned char c : m)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

// The first PNG picture of the copy, offered as image/png beside the HTML for programs that paste
// pictures only; empty when there is none.
std::string first_png(const fs::path& lease, std::size_t count) {
  for (std::size_t n = 1; n <= count; ++n) {
    const fs::path file = lease / fmt::format("image-{:03}.png", n);
    std::ifstream in(file, std::ios::binary);
    // Numbers are shared by all picture types, so a missing PNG at n may just mean that picture n
    // is a JPEG; the search goes on.
    if (!in) continue;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
  }
  return {};
}

support::Result<uint64_t> normalize_locked(platform::Clipboard& clipboard, const fs::path& data_dir,
                                           const std::string& marker, uint64_t expected, const std::string& window) {
  VX_TRY_ASSIGN(auto snap, clipboard.read_rich());
  if (snap.html.size() > kMaxHtmlBytes) return support::err("RICH_CLIPBOARD_HTML_TOO_LARGE");
  const std::string doc = document_from_html_format(snap.html);
  // The marker is quoted so that its characters match literally, between either kind of quote.
  VX_TRY_ASSIGN(auto marker_re, compile("(?i)data-vornix-rich-copy\\s*=\\s*[\"']" + RE2::QuoteMeta(marker) + "[\"']",
                                        "RICH_CLIPBOARD_MARKER_PATTERN_INVALID"));
  uint64_t markers = 0;
  for_each_match(*marker_re, doc, [&](auto&) { return ++markers, true; });
  if (markers != expected) return support::err("RICH_CLIPBOARD_MARKER_MISMATCH");
  VX_TRY_ASSIGN(auto pictures, count_data_images(doc));
  // Markers must match the expected count exactly, while extra pictures are allowed.
  if (pictures < expected) return support::err("RICH_CLIPBOARD_IMAGES_MISSING");
  const fs::path root = rich_clipboard_root(data_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return support::err("RICH_CLIPBOARD_CREATE_FAILED: " + ec.message());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return support::err("RICH_CLIPBOARD_CLOCK_FAILED: the clock is before 1970");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The clipboard sequence number and the time in nanoseconds keep the names of successive copies
  // apart. The copy- prefix is what the cleanup looks for in the HTML.
  const std::string lease_name = fmt::format("copy-{}-{}", snap.sequence, ns);
  const fs::path lease = root / lease_name;
  fs::create_directories(lease, ec);
  if (ec) return support::err("RICH_CLIPBOARD_GENERATION_CREATE_FAILED: " + ec.message());
  auto written = materialize_data_images(doc, lease);
  if (!written.ok()) {
    remove_lease(lease);
    return support::err(written.error());
  }
  if (written->second == 0) {
    remove_lease(lease);
    return uint64_t{0};
  }
  // The closing slash makes the last segment a directory; without it a relative name would replace
  // the lease name instead of being added to it.
  const std::string base = file_url_from_path(lease) + "/";
  // A payload that cannot be built leaves the lease to the sweep.
  VX_TRY_ASSIGN(auto payload, build_html_clipboard_payload(inject_base_href(written->first, base), base));
  auto wrote = clipboard.write_rich(payload, snap.text, snap.sequence, window, first_png(lease, written->second));
  if (!wrote.ok()) {
    remove_lease(lease);
    return support::err(wrote.error());
  }
  // A text inside a successful result is only a warning; the pictures still count as normalized.
  if (*wrote) VX_WARN(kTarget, "[CLIPBOARD] Rich HTML was written without the plain-text fallback: {}", **wrote);
  // Runs after the write, when the clipboard names the new lease, so older ones need no
  // protection.
  sweep_rich_clipboard_root(root, lease_name);
  return static_cast<uint64_t>(written->second);
}

}  // namespace

support::Result<uint64_t> normalize_rich_clipboard(platform::Clipboard& clipboard, const fs::path& data_dir,
                                                   const std::string& marker, uint64_t expected,
                                                   const std::string& window) {
  // With nothing expected the clipboard is left untouched, and neither the marker nor the lock is
  // looked at.
  if (expected == 0) return uint64_t{0};
  if (!marker_valid(marker)) return support::err("RICH_CLIPBOARD_MARKER_INVALID");
  std::lock_guard lk(g_normalize_mu);
  if (g_normalize_poisoned) return support::err("RICH_CLIPBOARD_LOCK_POISONED");
  try {
    return normalize_locked(clipboard, data_dir, marker, expected, window);
  } catch (...) {
    // Set while the lock is still held, then the exception goes on to the caller. Errors returned
    // as results do not set it.
    g_normalize_poisoned = true;
    throw;
  }
}

}  // namespace tessaro_lib::clipboard_cmds
