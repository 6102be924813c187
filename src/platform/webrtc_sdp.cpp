#include "platform/webrtc_sdp.h"

#include <fmt/core.h>

#include <charconv>

#include "support/text.h"

namespace tessaro_lib::platform::webrtc {

namespace {

using support::err;
using support::Result;

support::Error sdp_error(std::string_view reason) { return err(fmt::format("WEBRTC_SDP_INVALID|{}", reason)); }
support::Error cand_error(std::string_view reason) {
  return err(fmt::format("WEBRTC_CANDIDATE_INVALID|{}", reason));
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') return {};  // empty token: two spaces, or leading/trailing space
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
    if (j + 1 == s.size()) return {};  // trailing space
  }
  return out;
}

template <class T>
bool parse_uint(std::string_view s, T& out, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/".
bool ice_chars(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// An address as a candidate may carry it: IPv4, IPv6 or a host name; no spaces, no controls.
bool address_text(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '-' || c == '%' || c == '_';
    if (!ok) return false;
  }
  return true;
}

SdpAttribute split_attribute(std::string_view v) {
  SdpAttribute a;
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos) {
    a.name = std::string(v);
  } else {
    a.name = std::string(v.substr(0, colon));
    a.value = std::string(v.substr(colon + 1));
    a.has_value = true;
  }
  return a;
}

}  // namespace

Result<Sdp> parse_sdp(std::string_view text) {
  if (text.size() > kSdpMaxBytes) return sdp_error("description too large");
  if (text.empty()) return sdp_error("empty description");
  Sdp sdp;
  std::size_t pos = 0, lines = 0;
  bool seen_v = false, seen_o = false, seen_s = false, seen_t = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();  // a last line without an ending
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (pos >= text.size()) break;  // a final empty line
      return sdp_error("empty line");
    }
    if (++lines > kSdpMaxLines) return sdp_error("too many lines");
    if (line.size() > kSdpMaxLineBytes) return sdp_error("line too long");
    if (line.size() < 2 || line[1] != '=') return sdp_error("line without type");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!printable(value)) return sdp_error("control character");
    if (!seen_v) {
      if (type != 'v' || value != "0") return sdp_error("missing version");
      seen_v = true;
      continue;
    }
    switch (type) {
      case 'v':
        return sdp_error("repeated version");
      case 'o':
        if (seen_o || !sdp.media.empty()) return sdp_error("misplaced origin");
        if (split_spaces(value).size() != 6) return sdp_error("bad origin");
        seen_o = true;
        break;
      case 's':
        if (seen_s || !sdp.media.empty()) return sdp_error("misplaced session name");
        seen_s = true;
        break;
      case 't':
        if (!sdp.media.empty()) return sdp_error("misplaced timing");
        if (split_spaces(value).size() != 2) return sdp_error("bad timing");
        seen_t = true;
        break;
      case 'i': case 'u': case 'e': case 'p': case 'c': case 'b': case 'r': case 'z': case 'k':
        break;  // not used by a data channel; structure only
      case 'm': {
        if (!seen_o || !seen_s || !seen_t) return sdp_error("media before session lines");
        auto parts = split_spaces(value);
        if (parts.size() < 4) return sdp_error("bad media line");
        SdpMedia m;
        m.media = std::string(parts[0]);
        m.port = std::string(parts[1]);
        m.proto = std::string(parts[2]);
        for (std::size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
        sdp.media.push_back(std::move(m));
        break;
      }
      case 'a': {
        if (value.empty()) return sdp_error("empty attribute");
        SdpAttribute a = split_attribute(value);
        if (a.name.empty()) return sdp_error("empty attribute name");
        if (sdp.media.empty())
          sdp.session_attributes.push_back(std::move(a));
        else
          sdp.media.back().attributes.push_back(std::move(a));
        break;
      }
      default:
        return sdp_error("unknown line type");
    }
  }
  if (!seen_v) return sdp_error("missing version");
  if (!seen_o || !seen_s || !seen_t) return sdp_error("missing session lines");
  return sdp;
}

std::string_view candidate_type_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    default: return "";
  }
}

Result<Candidate> parse_candidate(std::string_view value) {
  if (value.size() > 1024) return cand_error("too long");
  if (!printable(value)) return cand_error("control character");
  auto p = split_spaces(value);
  if (p.size() < 8) return cand_error("too few fields");
  Candidate c;
  if (p[0].empty() || p[0].size() > 32 || !ice_chars(p[0])) return cand_error("bad foundation");
  c.foundation = std::string(p[0]);
  if (!parse_uint(p[1], c.component, 5) || c.component < 1 || c.component > 256) return cand_error("bad component");
  std::string tr = support::text::ascii_lower(p[2]);
  if (tr != "udp" && tr != "tcp") return cand_error("bad transport");
  c.transport = std::string(p[2]);
  if (!parse_uint(p[3], c.priority, 10)) return cand_error("bad priority");
  if (!address_text(p[4])) return cand_error("bad address");
  c.address = std::string(p[4]);
  if (!parse_uint(p[5], c.port, 5)) return cand_error("bad port");
  if (p[6] != "typ") return cand_error("missing typ");
  if (p[7] == "host") c.type = CandidateType::Host;
  else if (p[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (p[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (p[7] == "relay") c.type = CandidateType::Relay;
  else return cand_error("bad type");
  std::size_t i = 8;
  if (i + 1 < p.size() && p[i] == "raddr") {
    if (!address_text(p[i + 1])) return cand_error("bad related address");
    c.related_address = std::string(p[i + 1]);
    i += 2;
  }
  if (i + 1 < p.size() && p[i] == "rport") {
    std::uint16_t rp = 0;
    if (!parse_uint(p[i + 1], rp, 5)) return cand_error("bad related port");
    c.related_port = rp;
    i += 2;
  }
  if ((p.size() - i) % 2 != 0) return cand_error("extension without value");
  if ((p.size() - i) / 2 > 16) return cand_error("too many extensions");
  for (; i < p.size(); i += 2) {
    if (p[i] == "raddr" || p[i] == "rport") return cand_error("misplaced related address");
    c.extensions.emplace_back(std::string(p[i]), std::string(p[i + 1]));
  }
  return c;
}

std::string write_candidate(const Candidate& c) {
  std::string s = fmt::format("{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                              c.address, c.port, candidate_type_name(c.type));
  if (!c.related_address.empty()) s += fmt::format(" raddr {}", c.related_address);
  if (c.related_port) s += fmt::format(" rport {}", *c.related_port);
  for (const auto& [k, v] : c.extensions) s += fmt::format(" {} {}", k, v);
  return s;
}

std::string format_fingerprint(const std::array<std::uint8_t, 32>& fp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(95);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i) s += ':';
    s += kHex[fp[i] >> 4];
    s += kHex[fp[i] & 15];
  }
  return s;
}

namespace {

bool parse_fingerprint(std::string_view v, std::array<std::uint8_t, 32>& out) {
  if (v.size() != 95) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    if (i && v[i * 3 - 1] != ':') return false;
    int hi = nib(v[i * 3]), lo = nib(v[i * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Attributes that may stand at the session level or in the media section; the media's wins.
struct Reading {
  std::optional<std::string> ufrag, pwd, setup, fingerprint_other;
  bool have_fp = false, ice_lite = false;
};

support::Status read_common(const SdpAttribute& a, DataChannelDescription& d, Reading& r) {
  if (a.name == "ice-ufrag") {
    if (!a.has_value || a.value.size() < 4 || a.value.size() > 256 || !ice_chars(a.value))
      return sdp_error("bad ice-ufrag");
    r.ufrag = a.value;
  } else if (a.name == "ice-pwd") {
    if (!a.has_value || a.value.size() < 22 || a.value.size() > 256 || !ice_chars(a.value))
      return sdp_error("bad ice-pwd");
    r.pwd = a.value;
  } else if (a.name == "ice-lite") {
    r.ice_lite = true;
  } else if (a.name == "fingerprint") {
    std::size_t sp = a.value.find(' ');
    if (!a.has_value || sp == std::string::npos) return sdp_error("bad fingerprint");
    if (support::text::ascii_lower(std::string_view(a.value).substr(0, sp)) == "sha-256") {
      if (!parse_fingerprint(std::string_view(a.value).substr(sp + 1), d.fingerprint))
        return sdp_error("bad fingerprint");
      r.have_fp = true;
    }
  } else if (a.name == "setup") {
    r.setup = a.value;
  } else if (a.name == "candidate") {
    if (!a.has_value) return sdp_error("empty candidate");
    auto c = parse_candidate(a.value);
    if (!c) return support::err(c.error());
    if (d.candidates.size() >= 64) return sdp_error("too many candidates");
    d.candidates.push_back(std::move(*c));
  }
  return support::ok_status();
}

}  // namespace

Result<DataChannelDescription> read_data_channel_description(const Sdp& sdp) {
  if (sdp.media.size() != 1) return sdp_error("expected one media section");
  const SdpMedia& m = sdp.media[0];
  if (m.media != "application" || m.proto != "UDP/DTLS/SCTP" || m.formats.size() != 1 ||
      m.formats[0] != "webrtc-datachannel")
    return sdp_error("not a data channel section");
  DataChannelDescription d;
  Reading r;
  for (const auto& a : sdp.session_attributes)
    if (auto s = read_common(a, d, r); !s) return std::move(s).take_error();
  for (const auto& a : m.attributes) {
    if (auto s = read_common(a, d, r); !s) return std::move(s).take_error();
    if (a.name == "mid") {
      d.mid = a.value;
    } else if (a.name == "sctp-port") {
      if (!parse_uint(a.value, d.sctp_port, 5) || d.sctp_port == 0) return sdp_error("bad sctp-port");
    } else if (a.name == "max-message-size") {
      if (!parse_uint(a.value, d.max_message_size, 19)) return sdp_error("bad max-message-size");
    }
  }
  if (!r.ufrag || !r.pwd) return sdp_error("missing ICE credentials");
  if (!r.have_fp) return sdp_error("missing sha-256 fingerprint");
  if (!r.setup) return sdp_error("missing setup");
  if (*r.setup == "actpass") d.setup = SetupRole::ActPass;
  else if (*r.setup == "active") d.setup = SetupRole::Active;
  else if (*r.setup == "passive") d.setup = SetupRole::Passive;
  else return sdp_error("bad setup");
  if (d.mid.size() > 32 || !printable(d.mid)) return sdp_error("bad mid");
  d.ice_ufrag = *r.ufrag;
  d.ice_pwd = *r.pwd;
  d.ice_lite = r.ice_lite;
  return d;
}

std::string write_data_channel_description(const DataChannelDescription& d, std::uint64_t session_id,
                                           bool end_of_candidates) {
  std::string mid = d.mid.empty() ? "0" : d.mid;
  std::string s;
  s += "v=0\r\n";
  s += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", session_id & 0x7fffffffffffffffULL);
  s += "s=-\r\nt=0 0\r\n";
  s += fmt::format("a=group:BUNDLE {}\r\n", mid);
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  for (const auto& c : d.candidates) s += fmt::format("a=candidate:{}\r\n", write_candidate(c));
  if (end_of_candidates) s += "a=end-of-candidates\r\n";
  s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", d.ice_ufrag, d.ice_pwd);
  s += fmt::format("a=fingerprint:sha-256 {}\r\n", format_fingerprint(d.fingerprint));
  const char* setup = d.setup == SetupRole::ActPass ? "actpass" : d.setup == SetupRole::Active ? "active" : "passive";
  s += fmt::format("a=setup:{}\r\na=mid:{}\r\n", setup, mid);
  s += fmt::format("a=sctp-port:{}\r\n", d.sctp_port);
  s += fmt::format("a=max-message-size:{}\r\n", d.max_message_size);
  return s;
}

// ---- DCEP ----

namespace {
support::Error dcep_error(std::string_view reason) { return err(fmt::format("WEBRTC_DCEP_INVALID|{}", reason)); }
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xff);
}
}  // namespace

Result<DcepMessage> parse_dcep(std::string_view bytes) {
  if (bytes.empty()) return dcep_error("empty message");
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] == 0x02) {
    if (bytes.size() != 1) return dcep_error("bad ack");
    return DcepMessage(DcepAck{});
  }
  if (p[0] != 0x03) return dcep_error("unknown message type");
  if (bytes.size() < 12) return dcep_error("short open");
  DcepOpen o;
  o.channel_type = p[1];
  switch (o.channel_type) {
    case 0x00: case 0x01: case 0x02: case 0x80: case 0x81: case 0x82: break;
    default: return dcep_error("unknown channel type");
  }
  o.priority = be16(p + 2);
  o.reliability = be32(p + 4);
  std::size_t label_len = be16(p + 8), proto_len = be16(p + 10);
  if (12 + label_len + proto_len != bytes.size()) return dcep_error("bad lengths");
  o.label = std::string(bytes.substr(12, label_len));
  o.protocol = std::string(bytes.substr(12 + label_len, proto_len));
  if (!support::text::is_valid_utf8(o.label) || !support::text::is_valid_utf8(o.protocol))
    return dcep_error("label not UTF-8");
  return DcepMessage(std::move(o));
}

std::string write_dcep_open(const DcepOpen& o) {
  std::string s;
  s += static_cast<char>(0x03);
  s += static_cast<char>(o.channel_type);
  put16(s, o.priority);
  put16(s, static_cast<std::uint16_t>(o.reliability >> 16));
  put16(s, static_cast<std::uint16_t>(o.reliability & 0xffff));
  put16(s, static_cast<std::uint16_t>(o.label.size()));
  put16(s, static_cast<std::uint16_t>(o.protocol.size()));
  s += o.label;
  s += o.protocol;
  return s;
}

std::string write_dcep_ack() { return std::string(1, '\x02'); }

}  // namespace tessaro_lib::platform::webrtc
