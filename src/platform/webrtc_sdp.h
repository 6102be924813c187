// The texts and packets a WebRTC data channel is negotiated with: session descriptions, ICE
// candidate lines and the data-channel establishment messages. Pure functions over bytes that
// come from the other side, so every reader is strict and bounded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/webrtc.h"
#include "support/result.h"

namespace tessaro_lib::platform::webrtc {

// ---- session descriptions ----

inline constexpr std::size_t kSdpMaxBytes = 65536;
inline constexpr std::size_t kSdpMaxLineBytes = 4096;
inline constexpr std::size_t kSdpMaxLines = 1024;

struct SdpAttribute {
  std::string name;
  std::string value;
  bool has_value = false;  // "a=name:value" rather than "a=name"
};

struct SdpMedia {
  std::string media;  // "application"
  std::string port;
  std::string proto;  // "UDP/DTLS/SCTP"
  std::vector<std::string> formats;
  std::vector<SdpAttribute> attributes;
};

struct Sdp {
  std::vector<SdpAttribute> session_attributes;
  std::vector<SdpMedia> media;
};

// The structure of a session description: lines "x=value" ending in CRLF or LF, "v=0" first,
// the session's o=, s= and t= lines before the first m= line. Failures are
// "WEBRTC_SDP_INVALID|<reason>".
support::Result<Sdp> parse_sdp(std::string_view text);

// ---- ICE candidates ----

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport;  // "UDP" or "TCP" as written
  std::uint32_t priority = 0;
  std::string address;    // IPv4, IPv6 or a host name (".local" names included)
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Unspecified;
  std::string related_address;
  std::optional<std::uint16_t> related_port;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, value (tcptype, generation, ...)
};

// The value of an "a=candidate:" attribute (without "candidate:"). Failures are
// "WEBRTC_CANDIDATE_INVALID|<reason>".
support::Result<Candidate> parse_candidate(std::string_view value);
// The attribute value again (without "a=candidate:").
std::string write_candidate(const Candidate& c);
std::string_view candidate_type_name(CandidateType t);

// ---- the data-channel description ----

enum class SetupRole : std::uint8_t { ActPass, Active, Passive };

struct DataChannelDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of the DTLS certificate
  SetupRole setup = SetupRole::ActPass;
  std::string mid;
  std::uint16_t sctp_port = 5000;
  std::size_t max_message_size = 65536;  // the default when the attribute is absent; 0 = unlimited
  std::vector<Candidate> candidates;  // session level, then media level
};

// What a data-channel peer needs of a parsed description: exactly one media section, an
// "application" one over UDP/DTLS/SCTP, ICE credentials, a SHA-256 fingerprint and a setup role.
// Failures are "WEBRTC_SDP_INVALID|<reason>".
support::Result<DataChannelDescription> read_data_channel_description(const Sdp& sdp);

// Writes a description of one data-channel media section. `session_id` fills the o= line.
std::string write_data_channel_description(const DataChannelDescription& d, std::uint64_t session_id,
                                           bool end_of_candidates);

// "AB:CD:..." of 32 bytes, the a=fingerprint form.
std::string format_fingerprint(const std::array<std::uint8_t, 32>& fp);

// ---- data-channel establishment (DCEP) ----

// SCTP payload protocol identifiers of WebRTC.
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

struct DcepOpen {
  std::uint8_t channel_type = 0;  // 0x00 reliable ordered
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};
struct DcepAck {};
using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Failures are "WEBRTC_DCEP_INVALID|<reason>".
support::Result<DcepMessage> parse_dcep(std::string_view bytes);
std::string write_dcep_open(const DcepOpen& open);
std::string write_dcep_ack();

}  // namespace tessaro_lib::platform::webrtc
