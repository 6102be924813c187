/*
 * Implements the desktop side of an eleven-message pairing with a six-digit comparison code, as a
 * state machine that does no network or database work. begin_pairing turns the viewer's start into
 * a PendingPairing that holds messages 1 and 2, and step_pairing then takes the viewer's
 * odd-numbered messages and yields the desktop's even-numbered replies. The transcript is the
 * state: its length says which message is due, and digests over its first entries tie later
 * messages to earlier ones. From message 5 on, messages carry a signature and a MAC under keys
 * derived when message 3 arrives. Message 9 ends in StepPrepared without a reply, because message
 * 10 may exist only once the commit is stored.
 */
#include "mobile_trust/numeric/protocol.h"

#include "mobile_trust/peers.h"
#include "support/hash.h"
#include "support/json_value.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::mobile_trust::numeric {

namespace {

// Indexed directly by sequence number, with an empty entry at 0. Odd entries belong to the viewer
// and even ones to the desktop; decode_frame compares these names, so a changed order would refuse
// valid messages.
constexpr const char* kKinds[] = {"",          "start",           "accept_commit",    "viewer_random",
                                  "desktop_random", "viewer_key_bind", "desktop_key_bind", "viewer_confirm",
                                  "desktop_approve", "viewer_prepared", "desktop_committed", "viewer_committed_ack"};
constexpr std::string_view kDomain = "vornix-pairing-nc";
constexpr std::string_view kSuite = "NC-P256-CMAC-HKDF-SHA256-ES256";

std::string b64(std::string_view bytes) { return support::text::encode_base64url(bytes); }

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The integer of a JSON value in [lo, hi], or none.
std::optional<std::uint64_t> int_in(const Json& v, std::uint64_t lo, std::uint64_t hi) {
  // Both integer forms are needed: parsed non-negative numbers are stored as unsigned, while
  // values built from a C++ int are signed. A float is refused even when it is whole, so 1.0 does
  // not pass for 1.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n >= lo && n <= hi) return n;
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) >= lo && static_cast<std::uint64_t>(n) <= hi)
      return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// X coordinate (bytes 1..32) of an uncompressed point.
std::string x_of(std::string_view point) { return std::string(point.substr(1, 32)); }

// The viewer's 65-byte field that must also be a point on the curve.
support::Result<std::string> point_field(const Json& v) {
  VX_TRY_ASSIGN(auto bytes, decode_fixed_base64url(v, 65));
  if (!crypto::EcKey::from_public_point(bytes)) return mismatch();
  return bytes;
}

// Drops a pairing's secrets at once (their memory is wiped as it goes).
void wipe(PendingPairing& p) {
  p.desktop_random.clear();
  p.viewer_to_desktop_key.clear();
  p.desktop_to_viewer_key.clear();
  p.code.clear();
  p.ephemeral = crypto::EcKey();
  // clear() only empties a string and keeps its buffer; shrink_to_fit is the request to give that
  // buffer up.
  p.desktop_random.shrink_to_fit();
  p.viewer_to_desktop_key.shrink_to_fit();
  p.desktop_to_viewer_key.shrink_to_fit();
  p.code.shrink_to_fit();
}

// Seals and frames a desktop message, then appends it.
support::Result<std::string> send_sealed(PendingPairing& p, Json message) {
  // The message joins the transcript only after sealing and framing succeeded, and it does so with
  // its signature and MAC, so later digests cover those too.
  VX_TRY(seal_message(message, p.identity, crypto::view(p.desktop_to_viewer_key)));
  VX_TRY_ASSIGN(auto frame, encode_frame(message));
  p.transcript.push_back(std::move(message));
  return frame;
}

// A reference into the first transcript entry, not a copy, so it must not outlive that entry.
const std::string& request_id_of(const PendingPairing& p) {
  return p.transcript.front()["core"]["request_id"].get_ref<const std::string&>();
}

}  // namespace

support::Error mismatch() { return support::err(std::string(kMismatch)); }

// Signatures, MACs and digests are computed over this text. Sorting the keys gives the same bytes
// whatever order the members were added in.
std::string canonical_bytes(const Json& v) { return support::json::dump_sorted(v); }
std::string canonical_digest(const Json& v) { return crypto::sha256_base64url(canonical_bytes(v)); }

// Hashes the first n messages as one JSON array, with n cut to the transcript's length. The digest
// over 6 messages therefore stays the same when the transcript grows to 9, which lets later
// messages refer back to it.
std::string transcript_digest(const std::vector<Json>& transcript, std::size_t n) {
  Json arr = Json::array();
  for (std::size_t i = 0; i < n && i < transcript.size(); ++i) arr.push_back(transcript[i]);
  return canonical_digest(arr);
}

support::Result<std::string> encode_frame(const Json& v) {
  const std::string bytes = canonical_bytes(v);
  if (bytes.size() > kMaxFrameBytes) return mismatch();
  return b64(bytes);
}

support::Result<Json> decode_canonical(std::string_view frame) {
  // The text is bounded before decoding and the bytes again before parsing, so an oversized frame
  // costs neither step.
  if (frame.size() > kMaxFrameText) return mismatch();
  auto bytes = support::text::decode_base64url(frame);
  if (!bytes || bytes->size() > kMaxFrameBytes) return mismatch();
  Json v = Json::parse(*bytes, nullptr, false);
  if (v.is_discarded()) return mismatch();
  // Encoding again must reproduce the input exactly. A frame holding {"b":1,"a":2} comes back as
  // {"a":2,"b":1} in different text and is refused, so one message has one accepted spelling.
  auto again = encode_frame(v);
  if (!again || *again != frame) return mismatch();
  return v;
}

// Checks the form only: keys, constants, lengths, and that role and kind fit the number. Whether
// signature and MAC are genuine is open_message's task, as that needs the keys of a running
// pairing.
support::Result<Json> decode_frame(std::string_view frame) {
  VX_TRY_ASSIGN(auto v, decode_canonical(frame));
  if (!require_exact_keys(v, {"core", "sig", "mac"})) return mismatch();
  const Json& core = v["core"];
  if (!require_exact_keys(core, {"domain", "version", "suite", "role", "kind", "seq", "request_id",
                                 "pairing_session_id", "payload"}))
    return mismatch();
  const auto seq = int_in(core["seq"], 1, 11);
  if (!seq) return mismatch();
  const int s = static_cast<int>(*seq);
  // The role follows from parity. Number 5 has to be "viewer" with kind "viewer_key_bind", and
  // number 6 "desktop" with "desktop_key_bind".
  if (core["domain"] != kDomain || !is_int(core["version"]) || int_in(core["version"], 1, 1) != 1u ||
      core["suite"] != kSuite || core["kind"] != kKinds[s] || core["role"] != (s % 2 ? "viewer" : "desktop"))
    return mismatch();
  if (!decode_fixed_base64url(core["request_id"], 32)) return mismatch();
  // The viewer's first message comes before the desktop has named a session id, so it must carry
  // null there; from message 2 on the id is required.
  if (s == 1 ? !core["pairing_session_id"].is_null() : !decode_fixed_base64url(core["pairing_session_id"], 32))
    return mismatch();
  // Messages 1 to 4 are exchanged before the direction keys exist, so both fields must be null.
  // Later messages need 64 signature bytes and 32 MAC bytes.
  if (s <= 4) {
    if (!v["sig"].is_null() || !v["mac"].is_null()) return mismatch();
  } else if (!decode_fixed_base64url(v["sig"], 64) || !decode_fixed_base64url(v["mac"], 32)) {
    return mismatch();
  }
  return v;
}

const char* kind_of(int seq) { return seq >= 1 && seq <= 11 ? kKinds[seq] : ""; }

Json build_desktop_message(int seq, const std::string& request_id, const std::string& pairing_session_id, Json payload) {
  Json core = {{"domain", kDomain},       {"version", 1},        {"suite", kSuite},
               {"role", "desktop"},       {"kind", kind_of(seq)}, {"seq", seq},
               {"request_id", request_id}, {"pairing_session_id", pairing_session_id}, {"payload", std::move(payload)}};
  // The null sig and mac are the final form for messages 2 and 4. For the later ones seal_message
  // replaces them.
  return Json{{"core", std::move(core)}, {"sig", nullptr}, {"mac", nullptr}};
}

support::Status seal_message(Json& envelope, const LocalIdentity& identity, std::string_view direction_key) {
  auto sig = identity.key_pair.sign(canonical_bytes(envelope["core"]));
  if (!sig) return trust_storage_error(text_of(IdentityProofError::Randomness));
  envelope["sig"] = b64(*sig);
  // The MAC covers the core together with the signature, so the signature has to be in place
  // first. open_message rebuilds the same two-member object.
  const Json signed_part = {{"core", envelope["core"]}, {"sig", envelope["sig"]}};
  envelope["mac"] = b64(support::hash::hmac_sha256(direction_key, canonical_bytes(signed_part)));
  return {};
}

support::Status open_message(const Json& envelope, std::string_view viewer_public_key, std::string_view direction_key) {
  if (!envelope.is_object() || !envelope.contains("core") || !envelope.contains("sig") || !envelope.contains("mac"))
    return mismatch();
  const Json signed_part = {{"core", envelope["core"]}, {"sig", envelope["sig"]}};
  // The MAC is checked before the signature, so a message made under other keys is refused without
  // the costlier curve operation. Both have to pass.
  auto mac = decode_fixed_base64url(envelope["mac"], 32);
  if (!mac || !crypto::hmac_sha256_equals(direction_key, canonical_bytes(signed_part), *mac)) return mismatch();
  auto sig = decode_fixed_base64url(envelope["sig"], 64);
  auto key = crypto::EcKey::from_public_point(viewer_public_key);
  if (!sig || !key || !key->verify(canonical_bytes(envelope["core"]), *sig)) return mismatch();
  return {};
}

support::Result<std::string> pairing_request_id(const std::vector<Json>& transcript) {
  if (transcript.empty()) return mismatch();
  const Json& id = transcript.front()["core"]["request_id"];
  if (!id.is_string()) return mismatch();
  return id.get<std::string>();
}

support::Result<std::string> expect_string(const Json& v) {
  if (!v.is_string()) return mismatch();
  return v.get<std::string>();
}

support::Result<std::string> decode_fixed_base64url(const Json& v, std::size_t n) {
  if (!v.is_string()) return mismatch();
  auto bytes = crypto::decode_fixed_base64url(v.get_ref<const std::string&>(), n);
  if (!bytes) return mismatch();
  return std::move(*bytes);
}

support::Result<std::uint32_t> read_epoch(const Json& v) {
  // Zero is not a valid epoch, and the upper bound makes the cast to 32 bits lossless.
  auto n = int_in(v, 1, 4294967295ull);
  if (!n) return mismatch();
  return static_cast<std::uint32_t>(*n);
}

support::Status require_exact_keys(const Json& v, std::initializer_list<std::string_view> keys) {
  // Equal size plus the presence of each listed key rules out extra members, as long as the list
  // has no duplicates.
  if (!v.is_object() || v.size() != keys.size()) return mismatch();
  for (auto k : keys)
    if (!v.contains(k)) return mismatch();
  return {};
}

bool json_value_eq(const Json& a, const Json& b) {
  // Sorts integers by value instead of storage: a signed 5 and an unsigned 5 are both kind 10 and
  // equal, while 5 and 5.0 differ, although the library's own == would accept them. The numbers 10
  // and 11 lie beyond the library's type values, so they do not collide with them.
  const auto kind = [](const Json& v) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return 10;
    if (v.is_number_integer()) return 11;
    return static_cast<int>(v.type());
  };
  if (kind(a) != kind(b)) return false;
  switch (kind(a)) {
    case 10: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case 11: return a.get<std::int64_t>() == b.get<std::int64_t>();
    default: break;
  }
  if (a.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_value_eq(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walks both objects in step, so equal objects have to yield their keys in the same order.
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !json_value_eq(it.value(), jt.value())) return false;
    return true;
  }
  return a == b;
}

// Turns one shared secret into two keys by label, first viewer to desktop, then desktop to viewer.
// A desktop message sent back therefore does not verify as a viewer's, and h0 mixes the first four
// messages into both keys.
support::Result<std::pair<crypto::Secret, crypto::Secret>> derive_direction_keys(std::string_view ecdh_secret,
                                                                                 std::string_view h0) {
  auto prk = crypto::hkdf_extract("", ecdh_secret);
  if (!prk) return mismatch();
  VX_TRY_ASSIGN(auto v2d, mobile_runtime::relay::derive_pairing_binding_key(crypto::view(*prk), "viewer-to-desktop", h0));
  VX_TRY_ASSIGN(auto d2v, mobile_runtime::relay::derive_pairing_binding_key(crypto::view(*prk), "desktop-to-viewer", h0));
  return std::make_pair(std::move(v2d), std::move(d2v));
}

support::Result<std::string> confirmation_code(std::string_view viewer_random, std::string_view viewer_x,
                                               std::string_view desktop_x, std::string_view desktop_random) {
  // The order is part of the result: viewer X, desktop X, then the desktop's random, keyed with
  // the viewer's random. Another order gives another code.
  std::string input(viewer_x);
  input += desktop_x;
  input += desktop_random;
  auto tag = crypto::aes_cmac(viewer_random, input);
  if (!tag || tag->size() != 16) return mismatch();
  const auto* t = reinterpret_cast<const unsigned char*>(tag->data());
  // Reads the last four tag bytes as a big-endian number and keeps six decimal digits. Bytes 00 0F
  // 42 47 are 1000007, which leaves 7 and is shown as "000007"; the padding keeps the length
  // fixed.
  const std::uint32_t value = (std::uint32_t{t[12]} << 24) | (std::uint32_t{t[13]} << 16) | (std::uint32_t{t[14]} << 8) | t[15];
  char out[8];
  std::snprintf(out, sizeof(out), "%06u", static_cast<unsigned>(value % 1000000u));
  return std::string(out);
}

support::Result<std::string> commitment(std::string_view desktop_random, std::string_view desktop_x,
                                        std::string_view viewer_x) {
  // Message 2 carries this tag and message 4 reveals the random value behind it, so the desktop is
  // held to a value it chose before seeing the viewer's nonce. The input is 65 bytes, desktop X
  // first and a zero byte last, unlike the order used for the code.
  std::string input(desktop_x);
  input += viewer_x;
  input.push_back('\0');
  auto tag = crypto::aes_cmac(desktop_random, input);
  if (!tag) return mismatch();
  return std::move(*tag);
}

// Checks that the start names this account, computer and origin, and returns the viewer's
// long-term key and epoch. The ephemeral is only validated here; begin_pairing decodes it again.
support::Result<std::pair<std::string, std::uint32_t>> check_start_message(const Json& start, const NumericContext& ctx) {
  const Json& core = start["core"];
  if (int_in(core["seq"], 1, 1) != 1u) return mismatch();
  const Json& p = core["payload"];
  VX_TRY(require_exact_keys(p, {"account_id", "computer_id", "server_origin", "viewer_public_key", "viewer_epoch",
                                "viewer_ephemeral"}));
  if (p["account_id"] != ctx.user_id || p["computer_id"] != ctx.desktop_device_id || p["server_origin"] != ctx.server_origin)
    return mismatch();
  VX_TRY_ASSIGN(auto key, point_field(p["viewer_public_key"]));
  VX_TRY(point_field(p["viewer_ephemeral"]));
  VX_TRY_ASSIGN(auto epoch, read_epoch(p["viewer_epoch"]));
  return std::make_pair(std::move(key), epoch);
}

// Answers a checked start with fresh secrets and message 2. Nothing is shared with the caller
// until the end, so a failure on the way leaves no half-built pairing behind.
support::Result<PendingPairing> begin_pairing(const Json& start, LocalIdentity identity, NumericAuthorization authorization,
                                              support::Clock::Instant deadline, std::string viewer_public_key,
                                              std::uint32_t viewer_epoch, crypto::RandomSource& rng) {
  auto ephemeral = crypto::EcKey::generate(rng);
  if (!ephemeral) return mismatch();
  VX_TRY_ASSIGN(auto viewer_eph, decode_fixed_base64url(start["core"]["payload"]["viewer_ephemeral"], 65));
  const std::string pkd = ephemeral->public_point();
  // Refuses a viewer ephemeral with our own X coordinate. That covers our point and its negative,
  // since both share the same X.
  if (x_of(pkd) == x_of(viewer_eph)) return mismatch();
  crypto::Secret nb(16, '\0');
  if (!rng.fill(nb.data(), nb.size())) return mismatch();
  VX_TRY_ASSIGN(auto commit, commitment(crypto::view(nb), x_of(pkd), x_of(viewer_eph)));
  if (!start["core"]["request_id"].is_string()) return mismatch();
  const NumericContext& ctx = authorization.context;
  // Repeats account, computer and origin from the desktop's own context and adds its key and
  // epoch. Once h0 is taken over messages 1 to 4, it covers what both sides said about themselves.
  Json payload = {{"account_id", ctx.user_id},
                  {"computer_id", ctx.desktop_device_id},
                  {"server_origin", ctx.server_origin},
                  {"desktop_public_key", b64(identity.public_key())},
                  {"desktop_epoch", identity.identity_epoch},
                  {"desktop_ephemeral", b64(pkd)},
                  {"commitment", b64(commit)},
                  {"ttl_seconds", kTtlSeconds},
                  {"authorization_revision", std::to_string(authorization.identity_generation)}};
  Json m2 = build_desktop_message(2, start["core"]["request_id"].get<std::string>(), authorization.pairing_session_id,
                                  std::move(payload));
  PendingPairing p;
  // identity and authorization are moved only now, because the payload and message 2 above still
  // read from them, ctx being a reference into authorization.
  p.identity = std::move(identity);
  p.authorization = std::move(authorization);
  // Two entries from the start, so the next message accepted is number 3.
  p.transcript = {start, std::move(m2)};
  p.viewer_public_key = std::move(viewer_public_key);
  p.viewer_epoch = viewer_epoch;
  p.desktop_random = std::move(nb);
  p.ephemeral = std::move(*ephemeral);
  p.deadline = deadline;
  return p;
}

// Message 2 sits at index 1. Encoding it again gives the same text each time, so a repeated start
// can be answered with an identical frame.
support::Result<std::string> accept_commit_frame(const PendingPairing& p) {
  if (p.transcript.size() < 2) return mismatch();
  return encode_frame(p.transcript[1]);
}

bool start_matches(const PendingPairing& p, const Json& v) { return !p.transcript.empty() && json_value_eq(p.transcript[0], v); }

namespace {

// Applies one viewer message to p. On success p is moved into the returned step; on failure it may
// be left partly changed, which is acceptable only because step_pairing then wipes it.
support::Result<PairingStep> apply_viewer_message(PendingPairing& p, const Json& m) {
  const Json& core = m["core"];
  const auto seq = int_in(core["seq"], 1, 11);
  if (!seq || *seq % 2 == 0) return mismatch();
  const std::size_t s = *seq, n = p.transcript.size();
  if (!json_value_eq(core["request_id"], p.transcript[0]["core"]["request_id"]) ||
      core["pairing_session_id"] != p.authorization.pairing_session_id)
    return mismatch();
  // A message already seen must be an exact copy and does not advance the state. With 6 entries,
  // message 5 again returns the stored message 6; with 7 entries, message 7 again has no stored
  // reply yet, as approval is still awaited, and returns no frame.
  if (s <= n) {
    if (!json_value_eq(m, p.transcript[s - 1])) return mismatch();
    std::optional<std::string> frame;
    if (s < n) {
      VX_TRY_ASSIGN(frame, encode_frame(p.transcript[s]));
    }
    return PairingStep(StepContinue{std::move(p), std::move(frame)});
  }
  // Only the very next number is accepted, so no message can be skipped.
  if (s != n + 1) return mismatch();
  const Json& payload = core["payload"];
  const std::string& rid = request_id_of(p);
  const std::string& psid = p.authorization.pairing_session_id;
  if (s == 3) {
    VX_TRY(require_exact_keys(payload, {"nonce"}));
    VX_TRY_ASSIGN(auto na, decode_fixed_base64url(payload["nonce"], 16));
    // The nonce was decoded into an ordinary string. It is copied into a Secret and the string is
    // overwritten, so the plain copy does not linger.
    crypto::Secret viewer_random(na.data(), na.size());
    crypto::cleanse(na.data(), na.size());
    Json m4 = build_desktop_message(4, rid, psid, Json{{"nonce", b64(crypto::view(p.desktop_random))}});
    VX_TRY_ASSIGN(auto frame, encode_frame(m4));
    p.transcript.push_back(m);
    p.transcript.push_back(std::move(m4));
    // Taken after messages 3 and 4 are both in the transcript. The keys below depend on h0, and
    // each later message repeats it.
    p.h0 = transcript_digest(p.transcript, 4);
    VX_TRY_ASSIGN(auto viewer_eph, point_field(p.transcript[0]["core"]["payload"]["viewer_ephemeral"]));
    auto peer = crypto::EcKey::from_public_point(viewer_eph);
    if (!peer) return mismatch();
    auto shared = p.ephemeral.ecdh(*peer);
    if (!shared) return mismatch();
    VX_TRY_ASSIGN(auto keys, derive_direction_keys(crypto::view(*shared), p.h0));
    p.viewer_to_desktop_key = std::move(keys.first);
    p.desktop_to_viewer_key = std::move(keys.second);
    // Needs both random values, so this is the earliest point at which the code can be computed.
    // comparison_view still holds it back until message 6 exists.
    VX_TRY_ASSIGN(auto code, confirmation_code(crypto::view(viewer_random), x_of(viewer_eph),
                                               x_of(p.ephemeral.public_point()), crypto::view(p.desktop_random)));
    p.code = crypto::Secret(code.data(), code.size());
    return PairingStep(StepContinue{std::move(p), std::move(frame)});
  }
  // From message 5 on, nothing in the payload is used and the transcript does not grow before MAC,
  // signature and h0 have been checked.
  VX_TRY(open_message(m, p.viewer_public_key, crypto::view(p.viewer_to_desktop_key)));
  if (!payload.is_object() || !payload.contains("h0") || payload["h0"] != p.h0) return mismatch();
  switch (s) {
    case 5: {
      VX_TRY(require_exact_keys(payload, {"h0"}));
      p.transcript.push_back(m);
      VX_TRY_ASSIGN(auto frame, send_sealed(p, build_desktop_message(6, rid, psid, Json{{"h0", p.h0}})));
      return PairingStep(StepContinue{std::move(p), std::move(frame)});
    }
    case 7: {
      VX_TRY(require_exact_keys(payload, {"h0", "binding", "decision"}));
      // The digest covers messages 1 to 6, so it is compared before message 7 is appended. A
      // decision other than "match" ends the pairing.
      if (payload["binding"] != transcript_digest(p.transcript, 6) || payload["decision"] != "match") return mismatch();
      p.transcript.push_back(m);
      // Comes back empty while the local user has not approved. The step then carries no frame,
      // and approve_comparison produces message 8 later.
      VX_TRY_ASSIGN(auto frame, build_desktop_approve(p));
      return PairingStep(StepContinue{std::move(p), std::move(frame)});
    }
    case 9: {
      VX_TRY(require_exact_keys(payload, {"h0", "confirmed"}));
      // The viewer confirms the digest of all eight messages so far, which includes the desktop's
      // signed approval.
      if (!p.approved || payload["confirmed"] != transcript_digest(p.transcript, 8)) return mismatch();
      std::string binding = transcript_digest(p.transcript, 6);
      p.transcript.push_back(m);
      // tc covers message 9 itself, so it is computed after the push, while binding remains the
      // digest over the first six. No reply is built here: commit_step uses tc in message 10.
      std::string tc = transcript_digest(p.transcript, 9);
      return PairingStep(StepPrepared{std::move(p), std::move(tc), std::move(binding)});
    }
    case 11: {
      VX_TRY(require_exact_keys(payload, {"h0", "commit_id", "commit"}));
      // Index 9 is message 10, so the acknowledgement must name the same commit id and the digest
      // of all ten messages. Message 11 is not appended, as the pairing ends here.
      if (n != 10 || !json_value_eq(payload["commit_id"], p.transcript[9]["core"]["payload"]["commit_id"]) ||
          payload["commit"] != transcript_digest(p.transcript, 10))
        return mismatch();
      return PairingStep(StepCompleted{});
    }
    default: return mismatch();
  }
}

}  // namespace

// Takes the pairing by value. The caller has to keep the one returned in StepContinue or
// StepPrepared, because the one it passed in has been given away.
support::Result<PairingStep> step_pairing(PendingPairing p, const Json& message) {
  auto step = apply_viewer_message(p, message);
  // A single bad message ends the pairing; so does its completion.
  if (!step || std::holds_alternative<StepCompleted>(*step)) wipe(p);
  return step;
}

// Approval and message 7 can come in either order, so both paths end here. Message 8 is built only
// with the approval given and exactly 7 entries present; appending it makes 8, so a second call
// returns empty.
support::Result<std::optional<std::string>> build_desktop_approve(PendingPairing& p) {
  if (!p.approved || p.transcript.size() != 7) return std::optional<std::string>();
  Json payload = {{"h0", p.h0}, {"binding", transcript_digest(p.transcript, 6)}, {"decision", "match"}};
  VX_TRY_ASSIGN(auto frame, send_sealed(p, build_desktop_message(8, request_id_of(p), p.authorization.pairing_session_id,
                                                                 std::move(payload))));
  return std::optional<std::string>(std::move(frame));
}

support::Result<std::optional<std::string>> approve_comparison(PendingPairing& p, std::string_view pairing_session_id,
                                                               std::string_view binding) {
  const std::size_t n = p.transcript.size();
  // With 6 entries the approval is only remembered and the result is empty until message 7
  // arrives; with 7 it yields message 8 at once. The binding must be the digest that
  // comparison_view reported, so an approval given for another exchange is refused.
  if ((n != 6 && n != 7) || pairing_session_id != p.authorization.pairing_session_id ||
      binding != transcript_digest(p.transcript, 6))
    return mismatch();
  p.approved = true;
  return build_desktop_approve(p);
}

std::optional<ComparisonView> comparison_view(const PendingPairing& p) {
  // The code is known after message 3 but is not shown until message 6 exists, which means the
  // viewer's signed message 5 was verified first.
  if (p.transcript.size() < 6) return std::nullopt;
  return ComparisonView{p.authorization.pairing_session_id, transcript_digest(p.transcript, 6),
                        std::string(crypto::view(p.code))};
}

bool pairing_matches(const PendingPairing& p, const NumericContext& ctx, std::string_view pairing_session_id,
                     std::string_view viewer_public_key, std::uint32_t viewer_epoch) {
  // The session id alone is not enough: account context, viewer key and epoch must agree too. The
  // key is compared as raw bytes, not as base64url text.
  return p.authorization.context == ctx && p.authorization.pairing_session_id == pairing_session_id &&
         p.viewer_public_key == viewer_public_key && p.viewer_epoch == viewer_epoch;
}

}  // namespace tessaro_lib::mobile_trust::numeric
