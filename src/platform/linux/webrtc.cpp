// The data-channel stack: libnice for ICE (one UDP component, controlling when offering), DTLS 1.2
// of OpenSSL over that component (records in and out through memory, never a socket of its own),
// usrsctp over the DTLS records (AF_CONN), and DCEP for channels.
//
// One I/O thread per connection runs a GLib main context: ICE receive, DTLS, SCTP input, timers,
// and the queue of outgoing messages. usrsctp has threads of its own (timers, retransmission)
// that write through DTLS too, so the SSL object has a lock of its own that is never held while
// usrsctp or libnice is called.
#include "platform/webrtc.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <glib.h>
#include <netdb.h>
#include <nice/agent.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/webrtc_sdp.h"
#include "support/channel.h"
#include "support/log.h"
#include "support/thread.h"
#include "support/watch.h"

namespace tessaro_lib::platform::webrtc {

namespace {

using support::err;
using support::Result;
using support::Status;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tessaro_lib::platform::webrtc";
constexpr std::uint16_t kSctpPort = 5000;
constexpr int kDtlsMtu = 1200;
constexpr std::uint32_t kSctpMtu = 1152;  // leaves room for the DTLS record around each packet
constexpr int kSctpBuffer = 4 * 1024 * 1024;
// Received data not yet read by the channel's owner; beyond this the channel fails.
constexpr std::size_t kReceiveQueueCap = 16 * 1024 * 1024;
constexpr auto kSilenceDisconnected = std::chrono::seconds(5);
constexpr auto kSilenceFailed = std::chrono::seconds(30);

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class Connection;

// usrsctp calls back from its own threads, possibly after a connection is gone: callbacks find
// the connection through an id, never a raw pointer.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::weak_ptr<Connection>> live;
  std::uintptr_t next = 1;
};
Registry& registry() {
  static Registry* r = new Registry;  // usrsctp threads may outlive static destruction
  return *r;
}
std::shared_ptr<Connection> find_connection(void* id) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.live.find(reinterpret_cast<std::uintptr_t>(id));
  return it == r.live.end() ? nullptr : it->second.lock();
}

int sctp_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);

void init_usrsctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, sctp_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  });
}

// ---- the DTLS certificate ----

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::array<std::uint8_t, 32> fingerprint{};
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Result<std::unique_ptr<Identity>> make_identity() {
  auto id = std::make_unique<Identity>();
  id->key = EVP_EC_gen("P-256");
  if (!id->key) return err("WEBRTC_CERTIFICATE_FAILED|" + openssl_error());
  id->cert = X509_new();
  if (!id->cert) return err("WEBRTC_CERTIFICATE_FAILED|" + openssl_error());
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return err("WEBRTC_CERTIFICATE_FAILED|no randomness");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(id->cert));
  BN_free(bn);
  X509_set_version(id->cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(id->cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(id->cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(id->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vornix"), -1, -1, 0);
  X509_set_issuer_name(id->cert, name);
  X509_set_pubkey(id->cert, id->key);
  if (X509_sign(id->cert, id->key, EVP_sha256()) == 0) return err("WEBRTC_CERTIFICATE_FAILED|" + openssl_error());
  unsigned int n = 0;
  X509_digest(id->cert, EVP_sha256(), id->fingerprint.data(), &n);
  return id;
}

// The write side of DTLS: each record the library writes is one datagram, collected here and
// handed to ICE once the SSL lock is released.
BIO_METHOD* datagram_out_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornix-datagram-out");
    BIO_meth_set_write(b, [](BIO* bio, const char* data, int len) -> int {
      auto* out = static_cast<std::vector<std::string>*>(BIO_get_data(bio));
      out->emplace_back(data, static_cast<std::size_t>(len));
      return len;
    });
    BIO_meth_set_ctrl(b, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kDtlsMtu;
        default: return 0;
      }
    });
    BIO_meth_set_create(b, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return b;
  }();
  return m;
}

// ---- channels ----

class Channel : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<Connection> conn, std::string label) : conn_(std::move(conn)), label_(std::move(label)) {
    auto [tx, rx] = support::chan::unbounded<ChannelEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  std::string label() const override { return label_; }
  bool is_open() const override { return open_.load(); }
  bool ended() const override { return ended_.load(); }

  std::optional<ChannelEvent> next_event(std::chrono::milliseconds timeout) override {
    ChannelEvent e;
    auto st = rx_.recv_timeout(e, timeout);
    if (st == support::chan::RecvStatus::Disconnected) {
      ended_ = true;
      return std::nullopt;
    }
    if (st != support::chan::RecvStatus::Ok) return std::nullopt;
    if (e.kind == ChannelEvent::Kind::Message) queued_bytes_ -= e.data.size();
    return e;
  }

  Status send(std::string data, bool text) override;
  std::size_t buffered_amount() const override { return buffered_.get(); }
  bool wait_buffered_at_most(std::size_t bytes, std::chrono::milliseconds timeout) override {
    return buffered_.wait_until_value([&](std::size_t v) { return v <= bytes; }, timeout);
  }
  void on_buffered_amount_low(std::size_t threshold, std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    low_threshold_ = threshold;
    low_fn_ = std::move(fn);
  }
  void close() override;

  // Connection side.
  void emit(ChannelEvent e) {
    std::lock_guard<std::mutex> g(mu_);
    if (finished_) return;
    tx_.try_send(std::move(e));
  }
  // Queues received bytes; false when the owner has fallen too far behind.
  bool deliver(std::string data, bool text) {
    if (queued_bytes_.load() + data.size() > kReceiveQueueCap) return false;
    queued_bytes_ += data.size();
    emit(ChannelEvent{ChannelEvent::Kind::Message, std::move(data), text});
    return true;
  }
  void mark_open() {
    if (open_.exchange(true)) return;
    emit(ChannelEvent{ChannelEvent::Kind::Opened, {}, false});
  }
  // The last event; the stream ends after it.
  void finish(ChannelEvent::Kind kind) {
    std::lock_guard<std::mutex> g(mu_);
    if (finished_) return;
    finished_ = true;
    open_ = false;
    tx_.try_send(ChannelEvent{kind, {}, false});
    tx_.reset();
    buffered_.close();
  }
  void add_buffered(std::size_t n) { buffered_.modify([&](std::size_t& v) { v += n; return true; }); }
  void sub_buffered(std::size_t n) {
    std::size_t now = 0;
    buffered_.modify([&](std::size_t& v) {
      v = v >= n ? v - n : 0;
      now = v;
      return true;
    });
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (low_fn_ && now <= low_threshold_ && now + n > low_threshold_) fn = low_fn_;
    }
    if (fn) fn();
  }

  std::weak_ptr<Connection> conn_;
  std::string label_;
  int sid = -1;               // SCTP stream, once assigned (I/O thread)
  bool remote_opened = false;  // the peer sent DCEP OPEN
  bool closing = false;        // close() asked (I/O thread)
  bool out_reset = false, in_reset = false;
  std::string partial;         // a message arriving in pieces
  std::atomic<bool> open_{false}, ended_{false}, finished_{false}, close_asked_{false};

 private:
  mutable std::mutex mu_;
  support::chan::Sender<ChannelEvent> tx_;
  support::chan::Receiver<ChannelEvent> rx_;
  std::atomic<std::size_t> queued_bytes_{0};
  support::Watch<std::size_t> buffered_{0};
  std::size_t low_threshold_ = 0;
  std::function<void()> low_fn_;
};

struct Outgoing {
  std::shared_ptr<Channel> channel;
  std::uint32_t ppid;
  std::string data;
  std::size_t offset = 0;
  std::size_t counted = 0;  // bytes counted in the channel's buffered amount
};

struct ResolvedServer {
  bool turn = false;
  NiceRelayType relay = NICE_RELAY_TYPE_TURN_UDP;
  std::string ip;
  unsigned port = 0;
  std::string username, credential;
};

// "stun:host:port", "turn:host:port?transport=tcp", "turns:host"; host names are resolved here,
// before libnice sees them.
std::optional<ResolvedServer> resolve_server(std::string_view url, const IceServer& s) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  ResolvedServer r;
  bool tls = false;
  if (scheme == "stun") {
  } else if (scheme == "turn") {
    r.turn = true;
  } else if (scheme == "turns") {
    r.turn = tls = true;
  } else {
    return std::nullopt;  // stuns: has no libnice form
  }
  if (r.turn) {
    r.relay = tls ? NICE_RELAY_TYPE_TURN_TLS
                  : (query == "transport=tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
    r.username = s.username;
    r.credential = s.credential;
  }
  std::string host;
  unsigned port = tls ? 5349 : 3478;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port = static_cast<unsigned>(std::atoi(std::string(rest.substr(1)).c_str()));
  } else {
    auto pc = rest.rfind(':');
    host = std::string(rest.substr(0, pc));
    if (pc != std::string_view::npos) port = static_cast<unsigned>(std::atoi(std::string(rest.substr(pc + 1)).c_str()));
  }
  if (host.empty() || port == 0 || port > 65535) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  freeaddrinfo(res);
  r.ip = buf;
  r.port = port;
  return r;
}

CandidateType from_nice(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateType::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::ServerReflexive;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::PeerReflexive;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relay;
  }
  return CandidateType::Unspecified;
}

// ---- the connection ----

class Connection : public PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Config config, std::shared_ptr<PeerHandler> handler)
      : config_(std::move(config)), handler_(std::move(handler)) {}
  ~Connection() override {
    // The I/O thread holds the last reference only after its loop has ended.
    if (io_.joinable() && on_io_thread()) io_.detach();
    else (void)close();
    if (ssl_) SSL_free(ssl_);
    if (ctx_ssl_) SSL_CTX_free(ctx_ssl_);
    if (agent_) g_object_unref(agent_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  Status start(std::vector<ResolvedServer> servers);

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override;
  Status create_offer() override { return make_local(true, std::nullopt); }
  Status set_remote_answer(const std::string& sdp) override;
  Status set_remote_offer(const std::string& sdp) override;
  Status create_answer() override;
  std::optional<std::string> local_description() const override;
  std::optional<std::string> remote_description() const override {
    std::lock_guard<std::mutex> g(mu_);
    return remote_sdp_;
  }
  GatheringState gathering_state() const override { return gathering_.load(); }
  PeerState state() const override { return peer_state_.load(); }
  TransportInfo transports() const override;
  std::string remote_certificate_der() const override {
    std::lock_guard<std::mutex> g(mu_);
    return remote_cert_der_;
  }
  Status close() override;

  // Called through the registry.
  void sctp_write(const void* data, std::size_t len);
  void sctp_receive(void* data, std::size_t len, const sctp_rcvinfo& info, int flags);
  void post_flush() { invoke([this] { flush_outgoing(); }); }
  void queue_send(Outgoing o) {
    {
      std::lock_guard<std::mutex> g(out_mu_);
      out_.push_back(std::move(o));
    }
    post_flush();
  }
  void request_close(std::shared_ptr<Channel> ch) {
    invoke([this, ch] { close_channel(ch); });
  }
  std::size_t remote_max_message() const { return remote_mms_.load(); }

  std::uintptr_t id_ = 0;

 private:
  void invoke(std::function<void()> fn) {
    if (!closed_.load()) post(std::move(fn), G_PRIORITY_DEFAULT);
  }
  // Runs `fn` on the I/O thread (at once when called there).
  void post(std::function<void()> fn, int priority) {
    auto* f = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, priority,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  bool on_io_thread() const { return std::this_thread::get_id() == io_id_; }

  Status make_local(bool offer, std::optional<SetupRole> setup);
  void set_peer_state(PeerState s);
  void set_gathering(GatheringState s);
  void apply_remote();  // I/O thread
  void start_dtls();    // I/O thread
  void dtls_input(const char* buf, std::size_t len);
  void dtls_after(bool handshake_step);
  void send_datagrams(std::vector<std::string>& out);
  void send_unsent();
  void schedule_dtls_timer();
  void dtls_failed(const std::string& why);
  void start_sctp();
  void on_sctp_up();
  void open_channel(const std::shared_ptr<Channel>& ch);
  void flush_outgoing();
  void close_channel(const std::shared_ptr<Channel>& ch);
  void reset_stream(int sid);
  void handle_notification(const union sctp_notification* n, std::size_t len);
  void handle_dcep(int sid, std::string_view bytes);
  void liveness_tick();
  void teardown();  // I/O thread, last

  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    static_cast<Connection*>(self)->dtls_input(buf, len);
  }
  static void on_gathering_done(NiceAgent*, guint, gpointer self);
  static void on_selected_pair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
    static_cast<Connection*>(self)->send_unsent();
  }
  static void on_component_state(NiceAgent*, guint, guint, guint state, gpointer self);

  Config config_;
  std::shared_ptr<PeerHandler> handler_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread io_;
  std::thread::id io_id_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::unique_ptr<Identity> identity_;

  mutable std::mutex mu_;  // descriptions, certificate, channel table
  bool offering_ = false;
  std::optional<DataChannelDescription> local_;
  std::uint64_t session_id_ = 0;
  std::optional<std::string> remote_sdp_;
  std::optional<DataChannelDescription> remote_;
  std::string remote_cert_der_;
  std::vector<std::shared_ptr<Channel>> pending_;         // created before SCTP was up
  std::map<int, std::shared_ptr<Channel>> by_sid_;
  int next_sid_ = 0;

  std::atomic<GatheringState> gathering_{GatheringState::New};
  std::atomic<PeerState> peer_state_{PeerState::New};
  std::atomic<IceState> ice_state_{IceState::New};
  std::atomic<DtlsState> dtls_state_{DtlsState::New};
  std::atomic<bool> sctp_up_{false}, closed_{false};
  std::atomic<std::size_t> remote_mms_{65536};
  std::atomic<std::int64_t> last_rx_ms_{0};
  bool remote_applied_ = false;

  std::mutex ssl_mu_;  // the SSL object and its output list
  SSL_CTX* ctx_ssl_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  std::vector<std::string> ssl_out_;
  bool dtls_client_ = false;
  bool handshake_done_ = false;
  GSource* dtls_timer_ = nullptr;

  struct socket* sock_ = nullptr;
  std::mutex out_mu_;
  std::deque<Outgoing> out_;
  std::mutex close_mu_;
  std::mutex unsent_mu_;
  std::vector<std::string> unsent_;
  bool retry_posted_ = false;
};

// What callers hold: dropping it closes the connection, while the I/O thread keeps the
// connection itself alive until its loop has ended.
class Handle : public PeerConnection {
 public:
  explicit Handle(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~Handle() override { (void)c_->close(); }
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override {
    return c_->create_data_channel(label);
  }
  Status create_offer() override { return c_->create_offer(); }
  Status set_remote_answer(const std::string& sdp) override { return c_->set_remote_answer(sdp); }
  Status set_remote_offer(const std::string& sdp) override { return c_->set_remote_offer(sdp); }
  Status create_answer() override { return c_->create_answer(); }
  std::optional<std::string> local_description() const override { return c_->local_description(); }
  std::optional<std::string> remote_description() const override { return c_->remote_description(); }
  GatheringState gathering_state() const override { return c_->gathering_state(); }
  PeerState state() const override { return c_->state(); }
  TransportInfo transports() const override { return c_->transports(); }
  std::string remote_certificate_der() const override { return c_->remote_certificate_der(); }
  Status close() override { return c_->close(); }

 private:
  std::shared_ptr<Connection> c_;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

Status Connection::start(std::vector<ResolvedServer> servers) {
  auto idr = make_identity();
  if (!idr) return std::move(idr).take_error();
  identity_ = std::move(*idr);

  ctx_ssl_ = SSL_CTX_new(DTLS_method());
  if (!ctx_ssl_) return err("WEBRTC_DTLS_FAILED|" + openssl_error());
  SSL_CTX_set_min_proto_version(ctx_ssl_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_ssl_, identity_->cert);
  SSL_CTX_use_PrivateKey(ctx_ssl_, identity_->key);
  // Self-signed on both sides: the certificate is checked against the fingerprint of the
  // remote description once the handshake is done.
  SSL_CTX_set_verify(ctx_ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_cipher_list(ctx_ssl_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(ctx_ssl_, "X25519:P-256");
  SSL_CTX_set_options(ctx_ssl_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx_ssl_, 1);

  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!agent_) return err("WEBRTC_ICE_FAILED|agent not created");
  g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) g_object_set(agent_, "upnp", FALSE, nullptr);
  for (const auto& s : servers)
    if (!s.turn) {
      g_object_set(agent_, "stun-server", s.ip.c_str(), "stun-server-port", s.port, nullptr);
      break;
    }
  for (const auto& b : config_.bind_addresses) {
    auto colon = b.rfind(':');
    std::string ip = b.substr(0, colon == std::string::npos ? b.size() : colon);
    if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    if (ip == "0.0.0.0" || ip == "::") continue;  // every interface: libnice's own choice
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, ip.c_str())) return err("WEBRTC_ICE_FAILED|bad bind address");
    nice_agent_add_local_address(agent_, &a);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return err("WEBRTC_ICE_FAILED|stream not added");
  nice_agent_set_stream_name(agent_, stream_, "application");
  for (const auto& b : config_.bind_addresses) {
    auto colon = b.rfind(':');
    unsigned port = colon == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(b.c_str() + colon + 1));
    if (port) nice_agent_set_port_range(agent_, stream_, 1, port, port);
  }
  for (const auto& s : servers)
    if (s.turn)
      nice_agent_set_relay_info(agent_, stream_, 1, s.ip.c_str(), s.port, s.username.c_str(), s.credential.c_str(),
                                s.relay);
  nice_agent_attach_recv(agent_, stream_, 1, ctx_, &Connection::on_recv, this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&Connection::on_gathering_done), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&Connection::on_component_state), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&Connection::on_selected_pair), this);

  RAND_bytes(reinterpret_cast<unsigned char*>(&session_id_), sizeof session_id_);
  std::promise<void> running;
  auto ready = running.get_future();
  auto t = support::thread::spawn("webrtc-io", [this, self = shared_from_this(), &running]() mutable {
    io_id_ = std::this_thread::get_id();
    g_main_context_push_thread_default(ctx_);
    GSource* tick = g_timeout_source_new(250);
    g_source_set_callback(
        tick, [](gpointer self) -> gboolean {
          static_cast<Connection*>(self)->liveness_tick();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(tick, ctx_);
    g_source_unref(tick);
    running.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
    self.reset();
  });
  if (!t) return err("WEBRTC_START_FAILED|" + t.error());
  io_ = std::move(*t);
  ready.wait();
  return support::ok_status();
}

void Connection::set_peer_state(PeerState s) {
  PeerState old = peer_state_.load();
  for (;;) {
    if (old == s || old == PeerState::Closed || (old == PeerState::Failed && s != PeerState::Closed)) return;
    if (peer_state_.compare_exchange_weak(old, s)) break;
  }
  VX_DEBUG(kTarget, "peer state {}", static_cast<int>(s));
  if (!handler_) return;
  if (on_io_thread()) handler_->on_peer_state(s);
  else invoke([this, s] { handler_->on_peer_state(s); });
}

void Connection::set_gathering(GatheringState s) {
  if (gathering_.exchange(s) == s || !handler_) return;
  if (on_io_thread()) handler_->on_gathering_state(s);
  else invoke([this, s] { handler_->on_gathering_state(s); });
}

Result<std::shared_ptr<DataChannel>> Connection::create_data_channel(const std::string& label) {
  if (closed_.load()) return err("WEBRTC_CLOSED|connection closed");
  if (label.size() > 1024) return err("WEBRTC_CHANNEL_FAILED|label too long");
  auto ch = std::make_shared<Channel>(weak_from_this(), label);
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(ch);
  }
  if (sctp_up_.load()) invoke([this] { on_sctp_up(); });
  return std::shared_ptr<DataChannel>(ch);
}

Status Connection::make_local(bool offer, std::optional<SetupRole> setup) {
  if (closed_.load()) return err("WEBRTC_CLOSED|connection closed");
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd))
    return err("WEBRTC_ICE_FAILED|no local credentials");
  {
    std::lock_guard<std::mutex> g(mu_);
    if (local_) {
      g_free(ufrag);
      g_free(pwd);
      return err("WEBRTC_STATE_INVALID|description already set");
    }
    DataChannelDescription d;
    d.ice_ufrag = ufrag;
    d.ice_pwd = pwd;
    d.fingerprint = identity_->fingerprint;
    d.setup = setup.value_or(SetupRole::ActPass);
    d.mid = remote_ && !remote_->mid.empty() ? remote_->mid : "0";
    d.sctp_port = kSctpPort;
    d.max_message_size = config_.max_message_size;
    local_ = std::move(d);
    offering_ = offer;
  }
  g_free(ufrag);
  g_free(pwd);
  g_object_set(agent_, "controlling-mode", offer ? TRUE : FALSE, nullptr);
  set_gathering(GatheringState::Gathering);
  invoke([this] {
    if (!nice_agent_gather_candidates(agent_, stream_)) {
      VX_WARN(kTarget, "ICE gathering could not start");
      set_gathering(GatheringState::Complete);
      apply_remote();
    }
  });
  return support::ok_status();
}

std::optional<std::string> Connection::local_description() const {
  DataChannelDescription d;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!local_) return std::nullopt;
    d = *local_;
  }
  GSList* cands = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = cands; i; i = i->next) {
    auto* nc = static_cast<NiceCandidate*>(i->data);
    if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    char buf[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&nc->addr, buf);
    // An IPv6 link-local address (fe80::/10) means nothing without its interface, which a
    // description cannot carry.
    if (nice_address_ip_version(&nc->addr) == 6 && (std::strncmp(buf, "fe8", 3) == 0 || std::strncmp(buf, "fe9", 3) == 0 ||
                                                    std::strncmp(buf, "fea", 3) == 0 || std::strncmp(buf, "feb", 3) == 0))
      continue;
    Candidate c;
    c.foundation = nc->foundation;
    c.component = 1;
    c.transport = "UDP";
    c.priority = nc->priority;
    c.address = buf;
    c.port = static_cast<std::uint16_t>(nice_address_get_port(&nc->addr));
    c.type = from_nice(nc->type);
    if (nc->type != NICE_CANDIDATE_TYPE_HOST) {
      nice_address_to_string(&nc->base_addr, buf);
      c.related_address = buf;
      c.related_port = static_cast<std::uint16_t>(nice_address_get_port(&nc->base_addr));
    }
    d.candidates.push_back(std::move(c));
  }
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return write_data_channel_description(d, session_id_, gathering_.load() == GatheringState::Complete);
}

Status Connection::set_remote_offer(const std::string& sdp) {
  auto parsed = parse_sdp(sdp);
  if (!parsed) return std::move(parsed).take_error();
  auto d = read_data_channel_description(*parsed);
  if (!d) return std::move(d).take_error();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (remote_ || local_) return err("WEBRTC_STATE_INVALID|description already set");
    // actpass or passive: we connect; active: we accept.
    dtls_client_ = d->setup != SetupRole::Active;
    remote_mms_ = d->max_message_size == 0 ? SIZE_MAX : d->max_message_size;
    remote_ = std::move(*d);
    remote_sdp_ = sdp;
  }
  return support::ok_status();
}

Status Connection::create_answer() {
  SetupRole mine;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!remote_) return err("WEBRTC_STATE_INVALID|no remote offer");
    mine = dtls_client_ ? SetupRole::Active : SetupRole::Passive;
  }
  return make_local(false, mine);
}

Status Connection::set_remote_answer(const std::string& sdp) {
  auto parsed = parse_sdp(sdp);
  if (!parsed) return std::move(parsed).take_error();
  auto d = read_data_channel_description(*parsed);
  if (!d) return std::move(d).take_error();
  if (d->setup == SetupRole::ActPass) return err("WEBRTC_SDP_INVALID|answer must choose a setup role");
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!local_ || !offering_) return err("WEBRTC_STATE_INVALID|no local offer");
    if (remote_) return err("WEBRTC_STATE_INVALID|description already set");
    dtls_client_ = d->setup == SetupRole::Passive;
    remote_mms_ = d->max_message_size == 0 ? SIZE_MAX : d->max_message_size;
    remote_ = std::move(*d);
    remote_sdp_ = sdp;
  }
  invoke([this] { apply_remote(); });
  return support::ok_status();
}

// Remote credentials and candidates go to libnice once the local side has gathered.
void Connection::apply_remote() {
  DataChannelDescription d;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (remote_applied_ || !remote_ || gathering_.load() != GatheringState::Complete) return;
    remote_applied_ = true;
    d = *remote_;
  }
  nice_agent_set_remote_credentials(agent_, stream_, d.ice_ufrag.c_str(), d.ice_pwd.c_str());
  GSList* list = nullptr;
  for (const auto& c : d.candidates) {
    // UDP only; ".local" and other names are not resolved (peer-reflexive pairs still form).
    if (c.component != 1 || (c.transport != "UDP" && c.transport != "udp")) continue;
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, c.address.c_str())) continue;
    nice_address_set_port(&a, c.port);
    NiceCandidateType t = NICE_CANDIDATE_TYPE_HOST;
    switch (c.type) {
      case CandidateType::ServerReflexive: t = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
      case CandidateType::PeerReflexive: t = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
      case CandidateType::Relay: t = NICE_CANDIDATE_TYPE_RELAYED; break;
      default: break;
    }
    NiceCandidate* nc = nice_candidate_new(t);
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->component_id = 1;
    nc->stream_id = stream_;
    nc->priority = c.priority;
    nc->addr = a;
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    list = g_slist_append(list, nc);
  }
  nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  ice_state_ = IceState::Checking;
  set_peer_state(PeerState::Connecting);
}

void Connection::on_gathering_done(NiceAgent*, guint, gpointer self) {
  auto* c = static_cast<Connection*>(self);
  c->set_gathering(GatheringState::Complete);
  c->apply_remote();
}

void Connection::on_component_state(NiceAgent*, guint, guint, guint state, gpointer self) {
  auto* c = static_cast<Connection*>(self);
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: c->ice_state_ = IceState::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      c->ice_state_ = state == NICE_COMPONENT_STATE_READY ? IceState::Completed : IceState::Connected;
      c->last_rx_ms_ = now_ms();
      c->start_dtls();
      c->send_unsent();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      c->ice_state_ = IceState::Failed;
      c->set_peer_state(PeerState::Failed);
      break;
    default: break;
  }
}

void Connection::start_dtls() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(ssl_mu_);
    if (ssl_) return;
    ssl_ = SSL_new(ctx_ssl_);
    rbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    BIO* wbio = BIO_new(datagram_out_method());
    BIO_set_data(wbio, &ssl_out_);
    SSL_set_bio(ssl_, rbio_, wbio);
    SSL_set_mtu(ssl_, kDtlsMtu - 28);
    DTLS_set_link_mtu(ssl_, kDtlsMtu);
    if (dtls_client_) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    dtls_state_ = DtlsState::Connecting;
    if (dtls_client_) SSL_do_handshake(ssl_);
    out.swap(ssl_out_);
  }
  send_datagrams(out);
  schedule_dtls_timer();
}

void Connection::send_datagrams(std::vector<std::string>& out) {
  for (auto& d : out)
    if (nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()), d.data()) < 0) {
      // The peer's DTLS can start before our side has a selected pair: keep the flight for
      // then instead of waiting for a retransmission.
      bool retry;
      {
        std::lock_guard<std::mutex> g(unsent_mu_);
        if (unsent_.size() < 32) unsent_.push_back(std::move(d));
        retry = !retry_posted_ && (ice_state_.load() == IceState::Connected || ice_state_.load() == IceState::Completed);
        if (retry) retry_posted_ = true;
      }
      // Connected but the pair is not in place yet: try again shortly rather than wait for a
      // DTLS retransmission.
      if (retry) {
        GSource* t = g_timeout_source_new(5);
        g_source_set_callback(
            t, [](gpointer self) -> gboolean {
              auto* c = static_cast<Connection*>(self);
              {
                std::lock_guard<std::mutex> g(c->unsent_mu_);
                c->retry_posted_ = false;
              }
              c->send_unsent();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(t, ctx_);
        g_source_unref(t);
      }
    }
  out.clear();
}

void Connection::send_unsent() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(unsent_mu_);
    out.swap(unsent_);
  }
  send_datagrams(out);
}

void Connection::schedule_dtls_timer() {
  timeval tv{};
  bool want;
  {
    std::lock_guard<std::mutex> g(ssl_mu_);
    want = ssl_ && !handshake_done_ && DTLSv1_get_timeout(ssl_, &tv) == 1;
  }
  if (dtls_timer_) {
    g_source_destroy(dtls_timer_);
    g_source_unref(dtls_timer_);
    dtls_timer_ = nullptr;
  }
  if (!want) return;
  guint ms = static_cast<guint>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  dtls_timer_ = g_timeout_source_new(ms ? ms : 1);
  g_source_set_callback(
      dtls_timer_, [](gpointer self) -> gboolean {
        auto* c = static_cast<Connection*>(self);
        std::vector<std::string> out;
        {
          std::lock_guard<std::mutex> g(c->ssl_mu_);
          if (c->ssl_ && !c->handshake_done_ && DTLSv1_handle_timeout(c->ssl_) < 0) {
            // too many retransmissions
          }
          out.swap(c->ssl_out_);
        }
        c->send_datagrams(out);
        // This source is the one being dispatched: let the reschedule drop it.
        c->schedule_dtls_timer();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(dtls_timer_, ctx_);
}

void Connection::dtls_failed(const std::string& why) {
  VX_WARN(kTarget, "DTLS failed: {}", why);
  dtls_state_ = DtlsState::Failed;
  set_peer_state(PeerState::Failed);
}

void Connection::dtls_input(const char* buf, std::size_t len) {
  last_rx_ms_ = now_ms();
  if (peer_state_.load() == PeerState::Disconnected) set_peer_state(PeerState::Connected);
  if (len == 0) return;
  auto first = static_cast<unsigned char>(buf[0]);
  if (first < 20 || first > 63) return;  // not DTLS (STUN never reaches here)
  if (!ssl_) start_dtls();  // the peer's first flight can overtake our ICE state change
  std::vector<std::string> out, packets;
  bool just_done = false, failed = false, peer_closed = false;
  std::string why;
  {
    std::lock_guard<std::mutex> g(ssl_mu_);
    if (!ssl_ || dtls_state_.load() == DtlsState::Failed || dtls_state_.load() == DtlsState::Closed) return;
    BIO_write(rbio_, buf, static_cast<int>(len));
    if (!handshake_done_) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        handshake_done_ = just_done = true;
      } else {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          failed = true;
          why = openssl_error();
        }
      }
    }
    if (handshake_done_ && !failed) {
      char data[65536];
      for (;;) {
        int n = SSL_read(ssl_, data, sizeof data);
        if (n > 0) {
          packets.emplace_back(data, static_cast<std::size_t>(n));
          continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN) peer_closed = true;
        else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          // A damaged record is dropped by DTLS itself; anything else ends the transport.
          ERR_clear_error();
        }
        break;
      }
    }
    out.swap(ssl_out_);
  }
  send_datagrams(out);
  if (failed) {
    dtls_failed(why);
    return;
  }
  if (just_done) {
    schedule_dtls_timer();
    std::string der;
    std::array<std::uint8_t, 32> fp{};
    {
      std::lock_guard<std::mutex> g(ssl_mu_);
      X509* peer = SSL_get1_peer_certificate(ssl_);
      if (peer) {
        unsigned char* p = nullptr;
        int n = i2d_X509(peer, &p);
        if (n > 0) der.assign(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
        OPENSSL_free(p);
        unsigned int fl = 0;
        X509_digest(peer, EVP_sha256(), fp.data(), &fl);
        X509_free(peer);
      }
    }
    std::array<std::uint8_t, 32> expected{};
    {
      std::lock_guard<std::mutex> g(mu_);
      if (remote_) expected = remote_->fingerprint;
    }
    if (der.empty() || CRYPTO_memcmp(fp.data(), expected.data(), fp.size()) != 0) {
      dtls_failed("certificate does not match the fingerprint");
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      remote_cert_der_ = std::move(der);
    }
    dtls_state_ = DtlsState::Connected;
    set_peer_state(PeerState::Connected);
    start_sctp();
  } else if (!handshake_done_) {
    schedule_dtls_timer();
  }
  for (const auto& p : packets)
    if (sock_) usrsctp_conninput(reinterpret_cast<void*>(id_), p.data(), p.size(), 0);
  if (peer_closed) {
    dtls_state_ = DtlsState::Closed;
    set_peer_state(PeerState::Closed);
    std::vector<std::shared_ptr<Channel>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [sid, ch] : by_sid_) all.push_back(ch);
      for (auto& ch : pending_) all.push_back(ch);
    }
    for (auto& ch : all) ch->finish(ChannelEvent::Kind::Closed);
  }
}

void Connection::sctp_write(const void* data, std::size_t len) {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(ssl_mu_);
    if (!ssl_ || !handshake_done_ || dtls_state_.load() != DtlsState::Connected) return;
    SSL_write(ssl_, data, static_cast<int>(len));
    out.swap(ssl_out_);
  }
  send_datagrams(out);
}

int sctp_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (auto c = find_connection(addr)) c->sctp_write(buffer, length);
  return 0;
}

int sctp_receive_cb(struct socket*, union sctp_sockstore, void* data, std::size_t datalen, struct sctp_rcvinfo info,
                    int flags, void* ulp) {
  if (auto c = find_connection(ulp)) {
    if (data) c->sctp_receive(data, datalen, info, flags);
  }
  free(data);
  return 1;
}

int sctp_send_cb(struct socket*, std::uint32_t, void* ulp) {
  if (auto c = find_connection(ulp)) c->post_flush();
  return 0;
}

template <class T>
void sctp_opt(struct socket* s, int level, int name, const T& v) {
  if (usrsctp_setsockopt(s, level, name, &v, sizeof v) != 0)
    VX_DEBUG(kTarget, "SCTP option {} refused: {}", name, std::strerror(errno));
}

void Connection::start_sctp() {
  if (sock_) return;
  std::uint16_t remote_port;
  {
    std::lock_guard<std::mutex> g(mu_);
    remote_port = remote_ ? remote_->sctp_port : kSctpPort;
    next_sid_ = dtls_client_ ? 0 : 1;
  }
  init_usrsctp();
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctp_receive_cb, sctp_send_cb, kSctpBuffer / 2,
                         reinterpret_cast<void*>(id_));
  if (!sock_) {
    VX_WARN(kTarget, "SCTP socket failed: {}", std::strerror(errno));
    set_peer_state(PeerState::Failed);
    return;
  }
  usrsctp_set_non_blocking(sock_, 1);
  linger lg{1, 0};
  sctp_opt(sock_, SOL_SOCKET, SO_LINGER, lg);
  sctp_opt(sock_, SOL_SOCKET, SO_SNDBUF, kSctpBuffer);
  sctp_opt(sock_, SOL_SOCKET, SO_RCVBUF, kSctpBuffer);
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  int one = 1;
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_NODELAY, one);
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, one);
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, one);
  for (std::uint16_t ev : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SENDER_DRY_EVENT,
                           SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event e{};
    e.se_assoc_id = SCTP_ALL_ASSOC;
    e.se_type = ev;
    e.se_on = 1;
    sctp_opt(sock_, IPPROTO_SCTP, SCTP_EVENT, e);
  }
  // A lost packet at the end of a message has no later ones to trigger a fast retransmit: the
  // timer is what recovers it, so it must not wait a whole second.
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = 500;
  rto.srto_min = 200;
  rto.srto_max = 5000;
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, rto);
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    VX_WARN(kTarget, "SCTP bind failed: {}", std::strerror(errno));
    set_peer_state(PeerState::Failed);
    return;
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  int r = usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (r != 0 && errno != EINPROGRESS) {
    VX_WARN(kTarget, "SCTP connect failed: {}", std::strerror(errno));
    set_peer_state(PeerState::Failed);
    return;
  }
  sctp_paddrparams pp{};
  std::memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_hbinterval = 1000;
  pp.spp_pathmtu = kSctpMtu;
  pp.spp_flags = SPP_HB_ENABLE | SPP_PMTUD_DISABLE;
  sctp_opt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
}

void Connection::on_sctp_up() {
  std::vector<std::shared_ptr<Channel>> opening;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& ch : pending_) {
      while (by_sid_.count(next_sid_)) next_sid_ += 2;
      if (next_sid_ > 1023) {
        ch->finish(ChannelEvent::Kind::Failed);
        continue;
      }
      ch->sid = next_sid_;
      next_sid_ += 2;
      by_sid_[ch->sid] = ch;
      opening.push_back(ch);
    }
    pending_.clear();
  }
  for (auto& ch : opening) open_channel(ch);
}

void Connection::open_channel(const std::shared_ptr<Channel>& ch) {
  if (ch->close_asked_.load()) {
    ch->finish(ChannelEvent::Kind::Closed);
    return;
  }
  DcepOpen o;
  o.label = ch->label_;
  // DCEP travels before any message of the channel, on the same ordered stream.
  queue_send(Outgoing{ch, kPpidDcep, write_dcep_open(o), 0, 0});
  ch->mark_open();
}

Status Channel::send(std::string data, bool text) {
  auto conn = conn_.lock();
  if (!conn || !open_.load() || close_asked_.load()) return err("WEBRTC_CHANNEL_CLOSED|channel not open");
  std::size_t limit = conn->remote_max_message();
  if (data.size() > limit) return err("WEBRTC_MESSAGE_TOO_LARGE|message exceeds the peer's limit");
  std::uint32_t ppid = text ? (data.empty() ? kPpidStringEmpty : kPpidString)
                            : (data.empty() ? kPpidBinaryEmpty : kPpidBinary);
  std::size_t n = data.size();
  if (data.empty()) data.assign(1, '\0');  // an empty message is one byte under the "empty" PPID
  add_buffered(n);
  conn->queue_send(Outgoing{shared_from_this(), ppid, std::move(data), 0, n});
  return support::ok_status();
}

void Channel::close() {
  if (close_asked_.exchange(true)) return;
  open_ = false;
  if (auto conn = conn_.lock()) conn->request_close(shared_from_this());
  else finish(ChannelEvent::Kind::Closed);
}

void Connection::flush_outgoing() {
  if (!sock_ || !sctp_up_.load()) return;
  for (;;) {
    std::unique_lock<std::mutex> g(out_mu_);
    if (out_.empty()) break;
    Outgoing& o = out_.front();
    if (o.channel->finished_.load() || o.channel->sid < 0) {
      std::size_t counted = o.counted;
      auto ch = o.channel;
      out_.pop_front();
      g.unlock();
      ch->sub_buffered(counted);
      continue;
    }
    sctp_sndinfo info{};
    info.snd_sid = static_cast<std::uint16_t>(o.channel->sid);
    info.snd_ppid = htonl(o.ppid);
    info.snd_flags = SCTP_EOR;
    std::size_t left = o.data.size() - o.offset;
    ssize_t n = usrsctp_sendv(sock_, o.data.data() + o.offset, left, nullptr, 0, &info, sizeof info,
                              SCTP_SENDV_SNDINFO, 0);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;  // the send callback posts the next flush
      VX_DEBUG(kTarget, "SCTP send failed: {}", std::strerror(errno));
      auto ch = o.channel;
      std::size_t counted = o.counted;
      out_.pop_front();
      g.unlock();
      ch->sub_buffered(counted);
      ch->finish(ChannelEvent::Kind::Failed);
      continue;
    }
    o.offset += static_cast<std::size_t>(n);
    if (o.offset < o.data.size()) break;  // partial: the rest follows when there is room
    auto ch = o.channel;
    std::size_t counted = o.counted;
    out_.pop_front();
    g.unlock();
    ch->sub_buffered(counted);
  }
  // Channels waiting to close once their queue is drained.
  std::vector<std::shared_ptr<Channel>> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [sid, ch] : by_sid_)
      if (ch->closing && !ch->out_reset) closing.push_back(ch);
  }
  for (auto& ch : closing) close_channel(ch);
}

void Connection::close_channel(const std::shared_ptr<Channel>& ch) {
  ch->closing = true;
  if (ch->sid < 0) {
    {
      std::lock_guard<std::mutex> g(mu_);
      std::erase(pending_, ch);
    }
    ch->finish(ChannelEvent::Kind::Closed);
    return;
  }
  {
    std::lock_guard<std::mutex> g(out_mu_);
    for (const auto& o : out_)
      if (o.channel == ch) return;  // flush_outgoing comes back once the queue has drained
  }
  if (!ch->out_reset) {
    ch->out_reset = true;
    reset_stream(ch->sid);
  }
}

void Connection::reset_stream(int sid) {
  if (!sock_) return;
  std::size_t len = sizeof(sctp_reset_streams) + sizeof(std::uint16_t);
  std::vector<unsigned char> buf(len);
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = static_cast<std::uint16_t>(sid);
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(len)) != 0)
    VX_DEBUG(kTarget, "stream reset refused: {}", std::strerror(errno));
}

void Connection::sctp_receive(void* data, std::size_t len, const sctp_rcvinfo& info, int flags) {
  if (flags & MSG_NOTIFICATION) {
    handle_notification(static_cast<const union sctp_notification*>(data), len);
    return;
  }
  int sid = info.rcv_sid;
  std::uint32_t ppid = ntohl(info.rcv_ppid);
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = by_sid_.find(sid); it != by_sid_.end()) ch = it->second;
  }
  std::string_view bytes(static_cast<const char*>(data), len);
  std::size_t limit = config_.max_message_size == 0 ? SIZE_MAX : config_.max_message_size;
  std::string whole;
  if (ch && !ch->partial.empty()) {
    if (ch->partial.size() + len > limit) {
      ch->partial.clear();
      ch->finish(ChannelEvent::Kind::Failed);
      reset_stream(sid);
      return;
    }
    ch->partial.append(bytes);
    if (!(flags & MSG_EOR)) return;
    whole.swap(ch->partial);
    bytes = whole;
  } else if (!(flags & MSG_EOR)) {
    if (!ch || len > limit) return;
    ch->partial.assign(bytes);
    return;
  }
  if (ppid == kPpidDcep) {
    handle_dcep(sid, bytes);
    return;
  }
  if (!ch || ch->finished_.load()) return;
  if (bytes.size() > limit) {
    ch->finish(ChannelEvent::Kind::Failed);
    reset_stream(sid);
    return;
  }
  bool ok;
  switch (ppid) {
    case kPpidString: ok = ch->deliver(std::string(bytes), true); break;
    case kPpidStringEmpty: ok = ch->deliver({}, true); break;
    case kPpidBinary: ok = ch->deliver(std::string(bytes), false); break;
    case kPpidBinaryEmpty: ok = ch->deliver({}, false); break;
    default: return;  // the deprecated partial PPIDs and unknown ones: dropped
  }
  if (!ok) {
    VX_WARN(kTarget, "a channel's reader fell behind; the channel fails");
    ch->finish(ChannelEvent::Kind::Failed);
    reset_stream(sid);
  }
}

void Connection::handle_dcep(int sid, std::string_view bytes) {
  auto m = parse_dcep(bytes);
  if (!m) {
    VX_DEBUG(kTarget, "{}", m.error());
    return;
  }
  if (std::holds_alternative<DcepAck>(*m)) return;
  auto& open = std::get<DcepOpen>(*m);
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The peer must use the stream ids of its own DTLS role, and each only once.
    bool theirs = (sid % 2 == 0) != dtls_client_;
    if (!theirs || by_sid_.count(sid) || sid > 1023) return;
    ch = std::make_shared<Channel>(weak_from_this(), open.label);
    ch->sid = sid;
    ch->remote_opened = true;
    by_sid_[sid] = ch;
  }
  queue_send(Outgoing{ch, kPpidDcep, write_dcep_ack(), 0, 0});
  ch->mark_open();
  invoke([this, ch] {
    bool taken = handler_ && handler_->on_data_channel(ch);
    if (!taken) ch->close();
  });
}

void Connection::handle_notification(const union sctp_notification* n, std::size_t len) {
  if (len < sizeof(n->sn_header)) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (n->sn_assoc_change.sac_state == SCTP_COMM_UP) {
        sctp_up_ = true;
        invoke([this] {
          on_sctp_up();
          flush_outgoing();
        });
      } else if (n->sn_assoc_change.sac_state == SCTP_COMM_LOST || n->sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 n->sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        sctp_up_ = false;
        std::vector<std::shared_ptr<Channel>> all;
        {
          std::lock_guard<std::mutex> g(mu_);
          for (auto& [sid, ch] : by_sid_) all.push_back(ch);
        }
        for (auto& ch : all) ch->finish(ChannelEvent::Kind::Closed);
        set_peer_state(PeerState::Failed);
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      if (len < sizeof e) return;
      std::size_t count = (std::min<std::size_t>(e.strreset_length, len) - sizeof e) / sizeof(std::uint16_t);
      bool failed = e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      for (std::size_t i = 0; i < count; ++i) {
        int sid = e.strreset_stream_list[i];
        std::shared_ptr<Channel> ch;
        {
          std::lock_guard<std::mutex> g(mu_);
          if (auto it = by_sid_.find(sid); it != by_sid_.end()) ch = it->second;
        }
        if (!ch) continue;
        if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          ch->in_reset = true;
          if (!ch->out_reset) {  // the peer closed: answer with our own reset
            ch->close_asked_ = true;
            ch->open_ = false;
            invoke([this, ch] { close_channel(ch); });
          }
        }
        if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch->out_reset = true;
        if ((ch->in_reset && ch->out_reset) || failed) {
          {
            std::lock_guard<std::mutex> g(mu_);
            by_sid_.erase(sid);
          }
          ch->finish(ChannelEvent::Kind::Closed);
        }
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      post_flush();
      break;
    default:
      break;
  }
}

void Connection::liveness_tick() {
  PeerState s = peer_state_.load();
  if (s != PeerState::Connected && s != PeerState::Disconnected) return;
  auto silent = std::chrono::milliseconds(now_ms() - last_rx_ms_.load());
  if (silent >= kSilenceFailed) {
    set_peer_state(PeerState::Failed);
  } else if (silent >= kSilenceDisconnected && s == PeerState::Connected) {
    set_peer_state(PeerState::Disconnected);
  }
}

TransportInfo Connection::transports() const {
  TransportInfo t;
  t.sctp_present = sctp_up_.load();
  t.dtls = dtls_state_.load();
  t.ice = ice_state_.load();
  if (closed_.load() || !agent_) return t;
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (nice_agent_get_selected_pair(agent_, stream_, 1, &l, &r) && l && r)
    t.selected_pair = CandidatePair{from_nice(l->type), from_nice(r->type)};
  return t;
}

void Connection::teardown() {
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [sid, ch] : by_sid_) all.push_back(ch);
    for (auto& ch : pending_) all.push_back(ch);
    by_sid_.clear();
    pending_.clear();
  }
  for (auto& ch : all) ch->finish(ChannelEvent::Kind::Closed);
  {
    std::lock_guard<std::mutex> g(out_mu_);
    out_.clear();
  }
  if (sock_) {
    usrsctp_close(sock_);  // linger 0: an ABORT, at once
    sock_ = nullptr;
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  }
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> g(ssl_mu_);
    if (ssl_ && handshake_done_ && dtls_state_.load() == DtlsState::Connected) SSL_shutdown(ssl_);
    dtls_state_ = DtlsState::Closed;
    out.swap(ssl_out_);
  }
  send_datagrams(out);
  if (dtls_timer_) {
    g_source_destroy(dtls_timer_);
    g_source_unref(dtls_timer_);
    dtls_timer_ = nullptr;
  }
  ice_state_ = IceState::Closed;
  set_peer_state(PeerState::Closed);
  // The agent releases its TURN allocations and refreshes first; the loop ends when it has, or
  // after two seconds at most.
  auto quit = [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  nice_agent_close_async(
      agent_, [](GObject*, GAsyncResult*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop_);
  GSource* limit = g_timeout_source_new(2000);
  g_source_set_callback(limit, quit, loop_, nullptr);
  g_source_attach(limit, ctx_);
  g_source_unref(limit);
}

Status Connection::close() {
  if (on_io_thread()) return err("WEBRTC_CLOSE_FAILED|close called from the connection's own thread");
  std::lock_guard<std::mutex> once(close_mu_);
  if (!loop_ || !io_.joinable()) {
    closed_ = true;
    return support::ok_status();
  }
  if (!closed_.exchange(true)) {
    {
      auto& r = registry();
      std::lock_guard<std::mutex> g(r.mu);
      r.live.erase(id_);
    }
    post([this] { teardown(); }, G_PRIORITY_HIGH);
  }
  if (io_.joinable()) io_.join();
  return support::ok_status();
}

class LinuxStack : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Config& config,
                                                                 std::shared_ptr<PeerHandler> handler) override {
    std::vector<ResolvedServer> servers;
    for (const auto& s : config.ice_servers)
      for (const auto& u : s.urls) {
        auto r = resolve_server(u, s);
        if (!r) {
          VX_WARN(kTarget, "an ICE server address could not be used");
          continue;
        }
        servers.push_back(std::move(*r));
      }
    auto c = std::make_shared<Connection>(config, std::move(handler));
    {
      auto& r = registry();
      std::lock_guard<std::mutex> g(r.mu);
      c->id_ = r.next++;
      r.live[c->id_] = c;
    }
    if (auto s = c->start(std::move(servers)); !s) {
      auto& r = registry();
      std::lock_guard<std::mutex> g(r.mu);
      r.live.erase(c->id_);
      return std::move(s).take_error();
    }
    return std::shared_ptr<PeerConnection>(std::make_shared<Handle>(std::move(c)));
  }
};

}  // namespace

std::shared_ptr<Stack> make_stack() { return std::make_shared<LinuxStack>(); }

}  // namespace tessaro_lib::platform::webrtc
