#include "platform/headless_shell.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/bridge.h"
#include "platform/file_scope.h"
#include "platform/opener.h"
#include "support/log.h"
#include "support/text.h"
#include "support/thread.h"

namespace tessaro_lib::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tessaro_lib::platform::shell";
constexpr const char* kMainWindow = "main";
constexpr const char* kJsonAnswer = "application/json; charset=utf-8";
constexpr auto kBrowserStartGrace = std::chrono::seconds(15);
constexpr size_t kBridgeWorkers = 32;
// Requests one kept-alive connection may carry. The library's own limit of 5 closed a front end's
// connection after every fifth call (a search per keystroke paid a new connection each time);
// idle connections still end after the keep-alive time-out.
constexpr size_t kBridgeKeepAliveRequests = 1'000'000;
std::atomic<bool> g_stop_signal{false};
// The handler's way to wake the shell's stop waiter: write() is safe in a signal handler, a
// condition variable is not.
std::atomic<int> g_stop_pipe_write{-1};

extern "C" void on_stop_signal(int) {
  g_stop_signal.store(true);
  const int saved = errno;
  if (const int fd = g_stop_pipe_write.load(); fd >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

std::string random_token() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the bridge token");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

struct EventClient {
  std::string window;  // the window whose front end this client is
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(ShellBuilder b, ShellContext c, fs::path root, int lock_fd)
      : Shell(std::move(b), std::move(c)), root_(std::move(root)), lock_fd_(lock_fd) {}

  void remove_instance_files() override {
    if (auto info = bridge::read_info(root_); info && info->token == info_.token) fs::remove(root_ / bridge::kInfoFile);
    ::unlink((root_ / "vornix.lock").c_str());
  }

  ~HeadlessShell() override {
    stopping_ = true;
    if (stop_waiter_.joinable()) {
      g_stop_pipe_write.store(-1);
      const char c = 0;
      [[maybe_unused]] const ssize_t n = ::write(stop_write_, &c, 1);
      stop_waiter_.join();
    }
    // The write end stays open: a handler that read it just before may still write to it.
    if (stop_read_ >= 0) ::close(stop_read_);
    {
      std::lock_guard lk(clients_mu_);
      for (auto& c : clients_) {
        std::lock_guard ck(c->mu);
        c->closed = true;
        c->cv.notify_all();
      }
    }
    server_.stop();
    if (listener_.joinable()) listener_.join();
    if (browser_opener_.joinable()) browser_opener_.join();
    // Remove the bridge file only while it is still ours.
    if (auto info = bridge::read_info(root_); info && info->token == info_.token) fs::remove(root_ / bridge::kInfoFile);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  support::Status start() {
    g_stop_signal.store(false);
    // A TERM, INT or HUP (the terminal it runs in closed) ends the loop through this thread; the
    // loop itself sleeps until woken.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return support::err(std::string("cannot make the stop pipe: ") + std::strerror(errno));
    stop_read_ = fds[0];
    stop_write_ = fds[1];
    g_stop_pipe_write.store(stop_write_);
    stop_waiter_ = std::thread([this] {
      char c;
      while (::read(stop_read_, &c, 1) < 0 && errno == EINTR) {
      }
      if (g_stop_signal.load()) stop_loop(0);
    });
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // Under nohup a hang-up is to be ignored, as its user asked.
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    info_.token = random_token();
    info_.pid = static_cast<long>(::getpid());
    server_.set_payload_max_length(bridge::kMaxRequestBody);
    // An answer is written as headers, then body: without this, Nagle holds the body until the
    // client's delayed acknowledgement, about 40 ms on every request.
    server_.set_tcp_nodelay(true);
    // Each event stream and each idle keep-alive connection of a browser holds a worker: a pool
    // sized for the processor count would leave a page's own requests queued behind them.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kBridgeWorkers); };
    server_.set_keep_alive_max_count(kBridgeKeepAliveRequests);
    server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
      VX_WARN(kTarget, "[BRIDGE] Refused request {} {} from {}: body over {} bytes (Content-Length {})", req.method,
              req.path, req.remote_addr, bridge::kMaxRequestBody,
              req.has_header("Content-Length") ? req.get_header_value("Content-Length") : std::string("none"));
      res.set_content(json_quote("REQUEST_TOO_LARGE|limit=" + std::to_string(bridge::kMaxRequestBody)),
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }));
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    server_.Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) { on_invoke(req, res); });
    server_.Post("/second-launch", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      std::vector<std::string> args;
      std::string cwd;
      if (j.is_object() && j.contains("args") && j["args"].is_array())
        for (auto& a : j["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      if (j.is_object() && j.contains("cwd") && j["cwd"].is_string()) cwd = j["cwd"].get<std::string>();
      run_on_main_thread([this, args, cwd] { forward_second_launch(args, cwd); });
      res.set_content("null", "application/json");
    });
    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { on_events(req, res); });
    // The tray and the window are state: their user events come as requests of their own.
    server_.Post(R"(/tray/([a-z_-]+)/([a-z_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (caller_of(req) != bridge::Caller::Token) return deny_without_token(req, res);
      tray_menu_event(std::string(req.matches[1]), std::string(req.matches[2]));
      res.set_content("null", "application/json");
    });
    server_.Post(R"(/window/([a-z0-9_-]+)/close)", [this](const httplib::Request& req, httplib::Response& res) {
      if (caller_of(req) != bridge::Caller::Token) return deny_without_token(req, res);
      const std::string label = req.matches[1];
      run_on_main_thread([this, label] { close_window(label); });
      res.set_content("null", "application/json");
    });
    server_.Post("/launch-code", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"url", launch_address(new_launch_code())}}.dump(), "application/json");
    });
    server_.Get("/local-file", [this](const httplib::Request& req, httplib::Response& res) { on_local_file(req, res); });
    server_.Get("/fs/list", [this](const httplib::Request& req, httplib::Response& res) { on_list_folders(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { on_asset(req, res); });

    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return support::err("cannot bind the bridge on 127.0.0.1");
    info_.port = port;
    VX_TRY(bridge::write_info(root_, info_));
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the server runs: wait for it so shutdown cannot miss it.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_.is_running()) return support::err("the bridge did not start");
    VX_INFO(kTarget, "[BRIDGE] Listening on 127.0.0.1:{}", port);
    if (context_.assets) {
      // The code opens a session: it goes to standard output only, never to the log.
      std::printf("Front end: %s\n", launch_address(new_launch_code()).c_str());
      std::fflush(stdout);
    }
    return {};
  }

 protected:
  void deliver_to_front_end(std::string_view event, std::string_view json_payload) override {
    deliver(nullptr, event, json_payload);
  }

  void deliver_to_window(std::string_view label, std::string_view event, std::string_view json_payload) override {
    deliver(&label, event, json_payload);
  }

  // Showing "main" on a desktop while no page is connected: a browser gets a fresh address. One
  // opening at a time, and none while the last browser may still be starting.
  void window_shown(std::string_view label) override {
    if (label != kMainWindow || !context_.assets) return;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    auto opener = service<Opener>();
    if (!opener) return;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(clients_mu_);
      for (const auto& c : clients_)
        if (c->window == kMainWindow) return;
      if (opening_browser_ || (last_browser_open_ && now - *last_browser_open_ < kBrowserStartGrace)) return;
      opening_browser_ = true;
      last_browser_open_ = now;
    }
    if (browser_opener_.joinable()) browser_opener_.join();
    VX_INFO(kTarget, "[WINDOW] No page shows the main window: opening the front end in the browser");
    browser_opener_ = std::thread([this, opener, url = launch_address(new_launch_code())] {
      // The address holds a launch code: the failure is logged without it.
      if (!opener->open(url).ok()) VX_WARN(kTarget, "[WINDOW] The browser could not be started for the front end");
      std::lock_guard lk(clients_mu_);
      opening_browser_ = false;
    });
  }

 private:
  void deliver(const std::string_view* label, std::string_view event, std::string_view json_payload) {
    std::string frame = "event: " + std::string(event) + "\ndata: " + std::string(json_payload) + "\n\n";
    std::lock_guard lk(clients_mu_);
    for (auto& c : clients_) {
      if (label && c->window != *label) continue;
      std::lock_guard ck(c->mu);
      if (c->queue.size() < 4096) c->queue.push_back(frame);  // a stalled client loses events, not memory
      c->cv.notify_all();
    }
  }

  // Who sent a request that passed `admit` (the token holder or a browser with the cookie).
  bridge::Caller caller_of(const httplib::Request& req) const {
    return req.has_header(bridge::kTokenHeader) ? bridge::Caller::Token : bridge::Caller::Cookie;
  }

  void deny_without_token(const httplib::Request& req, httplib::Response& res) {
    VX_WARN(kTarget, "[BRIDGE] Refused request {} {} from {}: missing token", req.method, req.path, req.remote_addr);
    res.status = 403;
    res.set_content(json_quote("forbidden: missing token"), "application/json");
  }

  bool is_session(std::string_view id) {
    std::lock_guard lk(auth_mu_);
    for (const auto& s : sessions_)
      if (s.size() == id.size() && CRYPTO_memcmp(s.data(), id.data(), id.size()) == 0) return true;
    return false;
  }

  std::string new_launch_code() {
    std::string code = random_token();
    launch_codes_.add(code);
    return code;
  }

  std::string launch_address(const std::string& code) const {
    return "http://127.0.0.1:" + std::to_string(info_.port) + "/launch/" + code;
  }

  // A launch code is good once and briefly: it becomes a session cookie and a redirect to the
  // entry page. The session lives only in this run's memory.
  bool on_launch(const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.path.substr(std::string_view("/launch/").size());
    if (!launch_codes_.redeem(code)) {
      VX_WARN(kTarget, "[BRIDGE] Refused request {} /launch/… from {}: unknown, used or expired launch code",
              req.method, req.remote_addr);
      res.status = 403;
      res.set_content(json_quote("forbidden: unknown, used or expired launch code"), "application/json");
      return false;
    }
    const std::string session = random_token();
    {
      std::lock_guard lk(auth_mu_);
      sessions_.push_back(session);
    }
    res.status = 302;
    res.set_header("Set-Cookie", std::string(bridge::kSessionCookie) + "=" + session +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    return false;
  }

  bool admit(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const bool has_origin = req.has_header("Origin");
    const std::string origin = req.get_header_value("Origin");
    const bool has_token = req.has_header(bridge::kTokenHeader);
    const std::string token = req.get_header_value(bridge::kTokenHeader);
    support::Status st;
    if (req.path.rfind("/launch/", 0) == 0 && req.method == "GET" && !has_token) {
      st = bridge::check_cookie_request(info_, host, has_origin ? &origin : nullptr, nullptr, false,
                                        [](std::string_view) { return false; });
      // The Host check holds here too; only a missing session is expected.
      if (st.ok() || st.error() == "missing token") return on_launch(req, res);
    } else if (has_token) {
      st = bridge::check_request(info_, host, has_origin ? &origin : nullptr, &token);
    } else {
      const bool has_cookie = req.has_header("Cookie");
      const std::string cookie = req.get_header_value("Cookie");
      const bool changes_state = req.method != "GET" && req.method != "HEAD";
      st = bridge::check_cookie_request(info_, host, has_origin ? &origin : nullptr, has_cookie ? &cookie : nullptr,
                                        changes_state, [this](std::string_view id) { return is_session(id); });
      // Starting a second launch or minting launch codes is for the token holder only.
      if (st.ok() && (req.path == "/second-launch" || req.path == "/launch-code")) st = support::err("missing token");
    }
    if (st.ok() && req.has_header("Transfer-Encoding")) {
      // The server caps only bodies that state their length; a streamed one would be read whole.
      VX_WARN(kTarget, "[BRIDGE] Refused request {} {} from {}: body without Content-Length", req.method, req.path,
              req.remote_addr);
      res.status = 411;
      res.set_content(json_quote("REQUEST_LENGTH_REQUIRED|limit=" + std::to_string(bridge::kMaxRequestBody)),
                      "application/json");
      res.set_header("Connection", "close");
      return false;
    }
    if (st.ok()) return true;
    VX_WARN(kTarget, "[BRIDGE] Refused request {} {} from {}: {}", req.method,
            req.path.rfind("/launch/", 0) == 0 ? std::string("/launch/…") : req.path, req.remote_addr, st.error());
    res.status = 403;
    res.set_content(json_quote("forbidden: " + st.error()), "application/json");
    return false;
  }

  static bool accepts_brotli(const httplib::Request& req) {
    const std::string accepted = req.get_header_value("Accept-Encoding");
    for (std::size_t at = 0; at < accepted.size();) {
      std::size_t end = accepted.find(',', at);
      if (end == std::string::npos) end = accepted.size();
      std::string_view token(accepted.data() + at, end - at);
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      // "br" alone or with a weight other than zero.
      if (token.substr(0, 2) == "br" && (token.size() == 2 || token[2] == ';' || token[2] == ' '))
        return token.find("q=0") == std::string_view::npos || token.find("q=0.") != std::string_view::npos;
      at = end + 1;
    }
    return false;
  }

  void on_asset(const httplib::Request& req, httplib::Response& res) {
    if (!context_.assets) {
      res.status = 404;
      res.set_content(json_quote("FRONTEND_NOT_BUILT"), "application/json");
      return;
    }
    for (const auto& key : bridge::asset_candidates(req.path)) {
      auto bytes = context_.assets->read(key);
      if (!bytes) continue;
      const std::string type = bridge::asset_content_type(key, *bytes);
      if (type == "text/html") {
        res.set_header("Content-Security-Policy", context_.assets->html_policy(key, random_token().substr(0, 32)));
        res.set_header("Cache-Control", "no-store");
      }
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Vary", "Accept-Encoding");
      // A browser that takes Brotli gets the stored stream: the library would otherwise compress
      // the file again at its highest quality, about 0.4 s for the page's main script. A sized
      // content provider goes out as it is.
      if (auto stream = context_.assets->brotli(key); stream && accepts_brotli(req)) {
        res.set_header("Content-Encoding", "br");
        res.set_content_provider(stream->size(), type, [data = *stream](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(data.data() + offset, length);
        });
        return;
      }
      res.set_content(std::move(*bytes), type);
      return;
    }
    res.status = 404;
    res.set_content(json_quote("FRONTEND_NOT_BUILT"), "application/json");
  }

  void on_local_file(const httplib::Request& req, httplib::Response& res) {
    auto fail = [&](int status, const std::string& code) {
      res.status = status;
      res.set_content(json_quote(code), "application/json");
    };
    auto scope = service<FileScope>();
    if (!scope) return fail(503, "FILE_SCOPE_UNAVAILABLE");
    auto admitted = scope->admit(req.get_param_value("path"));
    if (!admitted) {
      const bool invalid = admitted.error().rfind(kInvalidPath, 0) == 0;
      return fail(invalid ? 400 : 403, admitted.error());
    }
    const std::string& path = *admitted;
    // The admitted path is resolved: a link put in its place since is not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return fail(errno == EACCES ? 403 : 404, errno == EACCES ? "PERMISSION_DENIED" : "FILE_NOT_FOUND");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(404, "FILE_NOT_FOUND");
    }
    if (static_cast<std::size_t>(st.st_size) > bridge::kMaxLocalFile) {
      ::close(fd);
      return fail(413, "FILE_TOO_LARGE");
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    // A file is data: never a page of this origin that could run scripts.
    res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(bytes), "application/octet-stream");
  }

  void on_list_folders(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    if (path.empty()) {
      const char* home = std::getenv("HOME");
      path = home && *home ? home : "/";
    }
    auto fail = [&](int status, const std::string& code) {
      res.status = status;
      res.set_content(json_quote(code), "application/json");
    };
    // Names of folders only: the chooser browses the whole disk, so it reads nothing else.
    if (auto text = check_path_text(path); !text) return fail(400, text.error());
    std::error_code ec;
    const fs::path dir = fs::path(path).lexically_normal();
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::is_directory(st)) return fail(404, "DIRECTORY_NOT_FOUND");
    nlohmann::json dirs = nlohmann::json::array();
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code sec;
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;  // symlinks are not followed
      // A name that is not UTF-8 (an old archive's) can be neither shown nor added, as in a scan;
      // kept, it failed the whole listing.
      std::string name = it->path().filename().string();
      if (!support::text::is_valid_utf8(name)) continue;
      names.push_back(std::move(name));
    }
    if (ec) return fail(403, "PERMISSION_DENIED");
    std::sort(names.begin(), names.end());
    std::string base = dir.string();
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const auto& n : names)
      dirs.push_back({{"name", n}, {"path", (base == "/" ? "" : base) + "/" + n}, {"hidden", n.front() == '.'}});
    nlohmann::json out = {{"path", base}, {"parent", base == "/" ? nlohmann::json(nullptr)
                                                                 : nlohmann::json(dir.parent_path().string())},
                          {"dirs", std::move(dirs)}};
    res.set_header("Cache-Control", "no-store");
    res.set_content(out.dump(), "application/json");
  }

  void on_invoke(const httplib::Request& req, httplib::Response& res) {
    // Named once: an asynchronous command may run on this thread.
    static thread_local const bool named = (support::thread::set_current_thread_name("bridge"), true);
    (void)named;
    Invocation inv;
    inv.caller_waits = true;
    inv.command = req.matches[1];
    const std::string ctype = req.get_header_value("Content-Type");
    if (ctype.rfind("application/json", 0) == 0) {
      inv.body = req.body.empty() ? "{}" : req.body;
    } else {
      inv.body_kind = Invocation::BodyKind::Bytes;
      inv.body = req.body;
    }
    for (auto& [k, v] : req.headers)
      if (k != bridge::kTokenHeader && k != bridge::kWindowHeader && k != "Cookie") inv.headers[k] = v;
    // The browser front end is the main window's page; the token holder is no window unless it
    // names one.
    if (caller_of(req) == bridge::Caller::Cookie) inv.window = kMainWindow;
    else if (req.has_header(bridge::kWindowHeader)) inv.window = req.get_header_value(bridge::kWindowHeader);
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false, ok = false;
      std::string json;
    };
    auto slot = std::make_shared<Slot>();
    inv.respond = [slot](bool ok, std::string json) {
      std::lock_guard lk(slot->mu);
      if (slot->done) return;
      slot->done = true;
      slot->ok = ok;
      slot->json = std::move(json);
      slot->cv.notify_all();
    };
    invoke(std::move(inv));
    std::unique_lock lk(slot->mu);
    // Every command answers; the shutdown check keeps a stopping bridge from waiting forever.
    while (!slot->done && !stopping_.load()) slot->cv.wait_for(lk, std::chrono::milliseconds(200));
    if (!slot->done) {
      res.status = 503;
      res.set_content(json_quote("shutting down"), "application/json");
      return;
    }
    res.status = slot->ok ? 200 : 422;
    // The library compresses a plain "application/json" answer with Brotli at its highest quality
    // when the browser accepts it: about 0.8 s for 400 KB, on a loopback connection. With the
    // charset named, answers go out as they are.
    res.set_content(slot->json, kJsonAnswer);
  }

  void on_events(const httplib::Request& req, httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
    // A front end names its window; one that does not is the main window's.
    client->window = req.has_param("window") ? req.get_param_value("window") : std::string(kMainWindow);
    {
      std::lock_guard lk(clients_mu_);
      clients_.push_back(client);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](size_t, httplib::DataSink& sink) {
          std::unique_lock lk(client->mu);
          client->cv.wait_for(lk, std::chrono::seconds(15), [&] { return client->closed || !client->queue.empty(); });
          if (client->closed || stopping_) return false;
          std::string out;
          if (client->queue.empty()) out = ": keep-alive\n\n";
          while (!client->queue.empty()) {
            out += client->queue.front();
            client->queue.pop_front();
          }
          lk.unlock();
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) {
          std::lock_guard lk(clients_mu_);
          clients_.remove(client);
        });
    // Tell the client it is subscribed before any event arrives.
    std::lock_guard lk(client->mu);
    client->queue.push_back(": connected\n\n");
  }

  fs::path root_;
  int lock_fd_;
  bridge::Info info_;
  httplib::Server server_;
  std::thread listener_;
  std::thread stop_waiter_;
  int stop_read_ = -1, stop_write_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex clients_mu_;
  std::list<std::shared_ptr<EventClient>> clients_;
  // Under clients_mu_: a browser opening in flight and when the last one began.
  bool opening_browser_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_browser_open_;
  std::thread browser_opener_;
  std::mutex auth_mu_;
  bridge::LaunchCodes launch_codes_;
  std::vector<std::string> sessions_;
};

// One try at handing the launch to the instance that holds the lock: true when it took it, else
// why not in `why`.
bool forward_to_running(const fs::path& root, const std::vector<std::string>& args, std::string& why) {
  // A folder or an argument whose name is not UTF-8 goes as its lossy text: JSON holds no other.
  nlohmann::json j = {{"args", nlohmann::json::array()}};
  for (const auto& a : args) j["args"].push_back(support::text::utf8_lossy(a));
  std::error_code ec;
  j["cwd"] = support::text::utf8_lossy(fs::current_path(ec).string());
  auto info = bridge::read_info(root);
  if (!info) {
    why = info.error();
    return false;
  }
  auto r = bridge::post(*info, "/second-launch", j.dump(), "application/json", 10);
  if (r && r->status == 200) return true;
  why = r ? "bridge answered " + std::to_string(r->status) : r.error();
  return false;
}

}  // namespace

support::Result<HeadlessBuild> build_headless_shell(ShellBuilder builder, ShellContext context, const fs::path& root,
                                                    const std::vector<std::string>& args) {
  const fs::path lock_path = root / "vornix.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return support::err("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  // The holder of the lock is either running (its bridge takes the launch), still starting (its
  // bridge comes within a moment) or ending (its bridge is gone and the lock goes with its last
  // thread, which a busy disk can hold up for seconds): for 5 s, whichever comes first.
  std::string last;
  for (int i = 0; i < 50; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      auto shell = std::make_unique<HeadlessShell>(std::move(builder), std::move(context), root, fd);
      VX_TRY(shell->start());
      return HeadlessBuild{std::move(shell), false};
    }
    if (const int e = errno; e != EWOULDBLOCK) {
      ::close(fd);
      return support::err("cannot lock " + lock_path.string() + ": " + std::strerror(e));
    }
    if (forward_to_running(root, args, last)) {
      ::close(fd);
      return HeadlessBuild{nullptr, true};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  return support::err("another instance holds the lock but cannot be reached: " + last);
}

}  // namespace tessaro_lib::platform
