// The rich clipboard on Linux: the X11 CLIPBOARD selection (text/html, UTF8_STRING, image/png)
// served by a thread of its own, wl-copy/wl-paste on Wayland, and the headless form elsewhere.
// The X11 sequence number counts the selection's owner changes as XFixes reports them, the
// equivalent of the clipboard sequence number a write is checked against.
#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status
#undef None
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/linux/spawn_settle.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::platform {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::clipboard_cmds";
constexpr const char* kUnavailable = "RICH_CLIPBOARD_HTML_FORMAT_UNAVAILABLE";
// Takes the place of Xlib's None macro, undefined after the includes, and is cast to Atom or
// Window where it is compared.
constexpr long kNone = 0L;
// An owner that does not answer a conversion by then keeps the clipboard "busy".
constexpr auto kConvertTimeout = std::chrono::milliseconds(1000);
// Bounds a caller's whole wait for the clipboard thread, time in the queue included; past it run()
// answers RICH_CLIPBOARD_BUSY.
constexpr auto kJobTimeout = std::chrono::milliseconds(3000);

// Gives callers a usable object where there is no display, so they handle one error code instead
// of a null pointer.
class HeadlessClipboard final : public Clipboard {
 public:
  support::Result<RichClipboardSnapshot> read_rich() override { return support::err(kUnavailable); }
  support::Result<std::optional<std::string>> read_html_format_text() override { return support::err(kUnavailable); }
  support::Result<std::optional<std::string>> write_rich(const std::string&, const std::string&, uint32_t,
                                                         const std::string&, const std::string&) override {
    return support::err(kUnavailable);
  }
};

}  // namespace

// Cuts the HTML out of a payload whose header gives byte offsets as decimal text. With
// StartHTML:40 and EndHTML:100 the result is the 60 bytes from byte 40 on. Offsets count from the
// start of the payload, header included.
std::optional<std::string> html_format_body(const std::string& payload) {
  auto number = [&](std::string_view key) -> std::optional<size_t> {
    const size_t at = payload.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t v = 0, i = at + key.size(), digits = 0;
    // Ten digits at most keep the value below 10^10, which a 64-bit size_t holds without overflow.
    // Leading zeros count as digits, and a key with no digit directly after it is treated as
    // missing.
    for (; i < payload.size() && payload[i] >= '0' && payload[i] <= '9' && digits < 10; ++i, ++digits)
      v = v * 10 + static_cast<size_t>(payload[i] - '0');
    if (digits == 0) return std::nullopt;
    return v;
  };
  auto start = number("StartHTML:"), end = number("EndHTML:");
  // Start is compared with end before the subtraction below, which would otherwise wrap around;
  // equal offsets are allowed and give an empty body.
  if (!start || !end || *start > *end || *end > payload.size()) return std::nullopt;
  return payload.substr(*start, *end - *start);
}

namespace {

// ---------------------------------------------------------------- X11

struct Offer {
  // Held in memory for as long as the selection is ours. An empty png means no picture is offered:
  // it is left out of TARGETS and a request for it is refused.
  std::string html, text, png;
};

// One thread uses the connection, the window and the offer; the public methods hand it closures
// through run() and wait for the answer. It must keep looping while this object owns the
// selection, because pastes by other programs arrive as events answered from offer_. Only the
// constructor and destructor make X calls from another thread, before the thread starts and after
// it has been joined.
class X11Clipboard final : public Clipboard {
 public:
  static std::shared_ptr<X11Clipboard> open(const char* display_name) {
    XInitThreads();  // once per process, before any display is opened (a second call does nothing)
    Display* d = XOpenDisplay(display_name);
    if (!d) return nullptr;
    int event_base = 0, error_base = 0;
    int major = 5, minor = 0;
    // XFixes is required: without its owner events sequence_ would stand still and the check in
    // write_rich would prove nothing. The version query is also how a client announces itself to
    // the extension before using it.
    if (!XFixesQueryExtension(d, &event_base, &error_base) || !XFixesQueryVersion(d, &major, &minor)) {
      XCloseDisplay(d);
      return nullptr;
    }
    return std::shared_ptr<X11Clipboard>(new X11Clipboard(d, event_base));
  }

  ~X11Clipboard() override {
    // The flag is set before the wake byte so that the loop sees it on its next turn. The join
    // comes before the window and display are released, since the thread uses both until it ends.
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  support::Result<RichClipboardSnapshot> read_rich() override {
    return run<RichClipboardSnapshot>([this]() -> support::Result<RichClipboardSnapshot> {
      settle();
      RichClipboardSnapshot snap;
      // Taken before the conversions. If the owner changes while they run, handle() raises
      // sequence_ past this number and a later write that expects it is refused.
      snap.sequence = sequence_;
      // The HTML comes first and must be present, non-empty and valid UTF-8; any failure ends the
      // read before the text is asked for.
      auto html = convert_offered({atom("text/html")});
      if (!html.ok()) return support::err(html.error());
      if (!*html) return support::err("RICH_CLIPBOARD_FORMAT_READ_FAILED: the clipboard holds no text/html");
      snap.html = cut(**html);
      if (snap.html.empty()) return support::err("RICH_CLIPBOARD_FORMAT_EMPTY");
      if (!support::text::is_valid_utf8(snap.html)) return support::err("RICH_CLIPBOARD_HTML_NOT_UTF8");
      // Tried in this order, so the types that name UTF-8 win over the older STRING.
      auto text = convert_offered({atom("UTF8_STRING"), atom("text/plain;charset=utf-8"), XA_STRING});
      if (!text.ok()) return support::err("RICH_CLIPBOARD_TEXT_READ_FAILED: " + text.error());
      if (!*text) return support::err("RICH_CLIPBOARD_TEXT_READ_FAILED: the clipboard holds no plain text");
      snap.text = support::text::utf8_lossy(cut(**text));
      return snap;
    });
  }

  support::Result<std::optional<std::string>> read_html_format_text() override {
    return run<std::optional<std::string>>([this]() -> support::Result<std::optional<std::string>> {
      auto html = convert_offered({atom("text/html")});
      if (!html.ok()) return support::err(html.error());
      // A clipboard without HTML is an ordinary empty answer here, whereas read_rich reports it as
      // an error.
      if (!*html) return std::optional<std::string>();
      std::string h = cut(**html);
      if (h.empty()) return support::err("RICH_CLIPBOARD_FORMAT_EMPTY");
      if (!support::text::is_valid_utf8(h)) return support::err("RICH_CLIPBOARD_HTML_NOT_UTF8");
      return std::optional<std::string>(std::move(h));
    });
  }

  support::Result<std::optional<std::string>> write_rich(const std::string& payload, const std::string& text,
                                                         uint32_t expected, const std::string& owner,
                                                         const std::string& png) override {
    // The owner is only tested for being empty; the selection itself is held by win_.
    if (owner.empty()) return support::err("RICH_CLIPBOARD_WINDOW_HANDLE_INVALID");
    auto body = html_format_body(payload);
    if (!body) return support::err("RICH_CLIPBOARD_HTML_WRITE_FAILED: the payload has no valid header");
    // The closure holds copies, not references: run() can give up and return while the job is
    // still queued, and by then the caller's strings may be gone.
    return run<std::optional<std::string>>([this, html = std::move(*body), text, expected,
                                            png]() -> support::Result<std::optional<std::string>> {
      settle();
      // The write goes ahead only if no owner change was counted since the caller's snapshot. If
      // read_rich gave 5 and another program then copied something, settle() brings the count to 6
      // and a write expecting 5 stops here with the clipboard untouched.
      if (sequence_ != expected) return support::err("RICH_CLIPBOARD_SEQUENCE_CHANGED");
      offer_ = Offer{html, text, png};
      // A real server time is used because the selection conventions ask owners not to claim with
      // CurrentTime. The call reports no refusal itself, so the owner is read back afterwards.
      XSetSelectionOwner(d_, clipboard_, win_, server_time());
      if (XGetSelectionOwner(d_, clipboard_) != win_) {
        offer_.reset();
        return support::err("RICH_CLIPBOARD_HTML_WRITE_FAILED: the X server did not give the selection");
      }
      return std::optional<std::string>();
    });
  }

 private:
  X11Clipboard(Display* d, int fixes_event_base) : d_(d), fixes_base_(fixes_event_base) {
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Both server_time() and the chunk loop in convert() wait for PropertyNotify on this window,
    // which arrives only with this mask.
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    property_ = atom("VORNIX_CLIPBOARD");
    // Besides a new owner, the mask covers an owner whose window is destroyed or whose connection
    // closes, so a clipboard that becomes empty also changes the sequence.
    XFixesSelectSelectionInput(d_, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(d_);
    // Non-blocking on both ends: loop() drains the pipe until read finds nothing, and wake() must
    // not stall a caller when it is full.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Started last, because the thread uses the window, atoms and pipe set up above.
    thread_ = std::thread([this] { loop(); });
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // Keeps what precedes the first NUL, as some owners send a terminator along. Without one, find
  // gives npos and the whole string stays.
  static std::string cut(const std::string& s) { return s.substr(0, s.find('\0')); }

  // The byte carries no meaning, it only ends the poll in loop(). A write refused by a full pipe
  // loses nothing, since unread bytes already wake the thread.
  void wake() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }

  // Runs `job` on the clipboard thread, which owns every X call.
  template <class T>
  support::Result<T> run(std::function<support::Result<T>()> job) {
    // The promise is shared for two reasons: std::function needs a copyable closure, and a job
    // that finishes after the caller stopped waiting still needs somewhere to put its answer.
    auto done = std::make_shared<std::promise<support::Result<T>>>();
    auto answer = done->get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([job = std::move(job), done] { done->set_value(job()); });
    }
    wake();
    if (answer.wait_for(kJobTimeout) != std::future_status::ready) return support::err("RICH_CLIPBOARD_BUSY");
    return answer.get();
  }

  // Each turn handles X events, runs the queued jobs, then sleeps until the X socket or the wake
  // pipe has data, or half a second has passed. Jobs run one after another, so they can use
  // sequence_ and offer_ without a lock.
  void loop() {
    const int xfd = ConnectionNumber(d_);
    while (!stop_.load()) {
      // Xlib may already have read events into its own queue, where a poll on the socket cannot
      // see them.
      dispatch_pending();
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lk(mu_);
        // The queue is swapped out under the lock and run without it, so callers can add jobs
        // while a slow conversion is in progress.
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 500);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  // The events up to now, the owner changes among them.
  void settle() {
    // XSync is a round trip: when it returns, events the server produced before answering are in
    // Xlib's queue, ready for the dispatch below.
    XSync(d_, False);
    dispatch_pending();
  }

  void dispatch_pending() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      handle(ev);
    }
  }

  // Shared by loop() and the waits inside convert(), so other programs still get their pastes
  // answered while this thread waits for an owner. It follows that sequence_ and offer_ can change
  // in the middle of a conversion.
  void handle(XEvent& ev) {
    // Extension events are numbered from a base the server assigns at run time, hence the sum
    // rather than a constant. Our own claim of the selection raises this event too, so a
    // successful write also makes older snapshots stale.
    if (ev.type == fixes_base_ + XFixesSelectionNotify) {
      ++sequence_;
      return;
    }
    if (ev.type == SelectionClear) {
      // Another program took the selection, so the offer is dropped. Chunked transfers already
      // under way continue, since each has its own copy of the data.
      if (ev.xselectionclear.selection == clipboard_) offer_.reset();
      return;
    }
    if (ev.type == SelectionRequest) return serve(ev.xselectionrequest);
    // Only deletions matter here: a requestor deletes the property to say it has read a chunk and
    // wants the next.
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) continue_incr(ev.xproperty);
  }

  Time server_time() {
    // A zero-length append to our own window: its PropertyNotify carries the server's time.
    XChangeProperty(d_, win_, property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    while (true) {
      // Takes only property events of our window out of the queue; the rest stay there for the
      // normal dispatch.
      XWindowEvent(d_, win_, PropertyChangeMask, &ev);
      if (ev.xproperty.atom == property_) return ev.xproperty.time;
    }
  }

  // ---- the owner's side: answering conversions, large ones in INCR chunks ----
  struct Transfer {
    Window requestor;
    Atom property, type;
    // A copy, so that a new offer or a lost selection cannot change the bytes of a transfer half
    // way.
    std::string data;
    size_t sent = 0;
  };

  // The largest property write made in one request. Xlib counts request sizes in 4-byte units, and
  // half of that is used: a maximum of 65535 units gives 131070 bytes. The extended size is 0 when
  // the server lacks big requests, and the ordinary maximum is used then.
  size_t chunk_limit() {
    long max = XExtendedMaxRequestSize(d_);
    if (max == 0) max = XMaxRequestSize(d_);
    return static_cast<size_t>(max) * 4 / 2;  // bytes, with room for the request itself
  }

  // Answers one conversion request. The data is written to the requestor's property first and the
  // notification sent after it, because the requestor reads as soon as it is notified. A refusal
  // is sent as well, with the property left at none, so the other side need not wait for a
  // timeout.
  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = kNone;
    // Old clients may name no property; the convention is then to use the target atom as the
    // property.
    const Atom property = req.property == static_cast<Atom>(kNone) ? req.target : req.property;
    if (offer_ && req.selection == clipboard_) {
      const Atom utf8 = atom("UTF8_STRING"), html = atom("text/html"), png = atom("image/png"),
                 plain = atom("text/plain;charset=utf-8"), targets = atom("TARGETS");
      if (req.target == targets) {
        // Format 32 data is passed to Xlib as an array of long, whatever the width on the wire,
        // and Atom has that size.
        std::vector<Atom> list = {targets, html, utf8, plain, XA_STRING};
        if (!offer_->png.empty()) list.push_back(png);
        XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (req.target == html || req.target == utf8 || req.target == plain || req.target == XA_STRING ||
                 (req.target == png && !offer_->png.empty())) {
        // The three text targets all receive the same stored bytes, labelled with the type that
        // was asked for.
        const std::string& data = req.target == html ? offer_->html : req.target == png ? offer_->png : offer_->text;
        send(req.requestor, property, req.target, data);
        reply.property = property;
      }
    }
    XSendEvent(d_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  void send(Window requestor, Atom property, Atom type, const std::string& data) {
    if (data.size() <= chunk_limit()) {
      XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return;
    }
    // Too large for one request: the property first holds only the type INCR and the total size,
    // and the data follows as the requestor deletes the property. The size is a long because
    // format 32 expects one.
    long size = static_cast<long>(data.size());
    // Selected before the requestor is notified, so that its first deletion is not missed; that
    // deletion is what starts the chunks.
    XSelectInput(d_, requestor, PropertyChangeMask);
    XChangeProperty(d_, requestor, property, atom("INCR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, data, 0});
  }

  // Sends one chunk for each deletion. With 300000 bytes and a limit of 131070 the chunks are
  // 131070, 131070 and 37860 bytes, then an empty one, which tells the requestor the data is
  // complete.
  void continue_incr(const XPropertyEvent& ev) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      const size_t n = std::min(chunk_limit(), it->data.size() - it->sent);
      XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), static_cast<int>(n));
      it->sent += n;
      if (n == 0) {
        XSelectInput(d_, it->requestor, 0);
        // The iterator is invalid after this; the return below leaves the loop before it could be
        // advanced.
        transfers_.erase(it);
      }
      XFlush(d_);
      return;
    }
  }

  // ---- the requestor's side ----
  // The first of `wanted` the owner lists among its targets (every one of them when it lists
  // none), converted; none when it offers none of them.
  support::Result<std::optional<std::string>> convert_offered(std::initializer_list<Atom> wanted) {
    // The list is capped at 65536 bytes, which is 8192 atoms where long has 8 bytes.
    auto listed = convert(atom("TARGETS"), 1 << 16);
    std::vector<Atom> targets;
    if (listed.ok() && *listed) {
      // read_property keeps format 32 items as Xlib delivers them, one long each, so the count is
      // taken in longs. A trailing partial item is ignored.
      targets.resize((*listed)->size() / sizeof(long));
      for (size_t i = 0; i < targets.size(); ++i) {
        long v = 0;
        std::memcpy(&v, (*listed)->data() + i * sizeof(long), sizeof(long));
        targets[i] = static_cast<Atom>(v);
      }
    } else if (!listed.ok() && listed.error() == "RICH_CLIPBOARD_BUSY") {
      // An owner that let this request time out would likely cost another full wait per format, so
      // the search stops. Other failures leave the list empty and every wanted format is tried.
      return support::err(listed.error());
    }
    for (Atom want : wanted) {
      if (!targets.empty() && std::find(targets.begin(), targets.end(), want) == targets.end()) continue;
      auto got = convert(want, kMaxRichClipboardBytes);
      // An error or a value ends the search; a type that was listed but then refused falls through
      // to the next one.
      if (!got.ok() || *got) return got;
    }
    return std::optional<std::string>();
  }

  // The selection converted to `target`: none when the owner does not offer it. More than `limit`
  // bytes are refused rather than read.
  support::Result<std::optional<std::string>> convert(Atom target, size_t limit) {
    // Without an owner there is nobody to answer, and waiting would only end in a timeout.
    const Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == static_cast<Window>(kNone)) return std::optional<std::string>();
    if (owner == win_) {
      // Our own offer answers from memory; its targets are no list to read back.
      if (!offer_ || target == atom("TARGETS")) return std::optional<std::string>();
      if (target == atom("text/html")) return std::optional<std::string>(offer_->html);
      if (target == atom("image/png")) return offer_->png.empty() ? std::optional<std::string>() : offer_->png;
      // Any target besides HTML and PNG gets the plain text, which suits the text atoms read_rich
      // passes.
      return std::optional<std::string>(offer_->text);
    }
    // Removes what an earlier conversion may have left, so that an old value is not taken for the
    // new answer.
    XDeleteProperty(d_, win_, property_);
    XConvertSelection(d_, clipboard_, target, property_, win_, CurrentTime);
    XFlush(d_);
    const auto deadline = std::chrono::steady_clock::now() + kConvertTimeout;
    XEvent ev;
    for (;;) {
      if (!next_event(ev, deadline)) return support::err("RICH_CLIPBOARD_BUSY");
      if (ev.type == SelectionNotify && ev.xselection.selection == clipboard_) break;
      // Requests from other programs and owner changes are dealt with here instead of being lost
      // during the wait.
      handle(ev);
    }
    // No property in the answer means the owner refused this target, which is not an error.
    if (ev.xselection.property == static_cast<Atom>(kNone)) return std::optional<std::string>();
    Atom type = 0;
    std::string data;
    // Reading also deletes the property. If the type turns out to be INCR, that deletion is the
    // signal for the owner to send its first chunk, so it has to happen before the loop below.
    VX_TRY(read_property(type, data, limit));
    if (type != atom("INCR")) return std::optional<std::string>(std::move(data));
    // Chunks follow, each a new value of the property; an empty one ends them.
    std::string all;
    for (auto chunk_deadline = std::chrono::steady_clock::now() + kConvertTimeout;;) {
      // Each chunk has its own time: a large transfer that keeps moving is not cut off.
      if (!next_event(ev, chunk_deadline)) return support::err("RICH_CLIPBOARD_BUSY");
      // Our own deletions raise PropertyNotify as well; only a new value means a chunk is ready to
      // read.
      if (ev.type != PropertyNotify || ev.xproperty.window != win_ || ev.xproperty.atom != property_ ||
          ev.xproperty.state != PropertyNewValue) {
        handle(ev);
        continue;
      }
      std::string chunk;
      // The limit covers the sum of the chunks: with a limit of 100 and 60 bytes collected, the
      // next may hold 40. Since read_property enforces this each time, the subtraction cannot go
      // below zero.
      VX_TRY(read_property(type, chunk, limit - all.size()));
      if (chunk.empty()) break;
      all += chunk;
      chunk_deadline = std::chrono::steady_clock::now() + kConvertTimeout;
    }
    return std::optional<std::string>(std::move(all));
  }

  // Waits for one event until the deadline and returns false once it has passed. Xlib's queue is
  // checked before the socket is polled, because events already read would not wake the poll. The
  // remaining time is worked out anew each turn, so an interrupted or fruitless poll does not
  // extend the wait.
  bool next_event(XEvent& ev, std::chrono::steady_clock::time_point deadline) {
    const int xfd = ConnectionNumber(d_);
    while (XPending(d_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{xfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    XNextEvent(d_, &ev);
    return true;
  }

  // Reads and deletes our property.
  support::Status read_property(Atom& type, std::string& out, size_t limit) {
    long offset = 0;
    for (;;) {
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Asks for up to 2^20 units of 4 bytes, 4 MiB, per round and leaves the property in place,
      // since a longer value takes further rounds.
      if (XGetWindowProperty(d_, win_, property_, offset, 1 << 20, False, AnyPropertyType, &type, &format, &items,
                             &after, &data) != Success)
        return support::err("RICH_CLIPBOARD_FORMAT_READ_FAILED: the property cannot be read");
      // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, so format / 8 would
      // be too small there. A missing property has format 0 and yields no bytes.
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      const size_t bytes = items * unit;
      // Checked before appending, so out never grows past the limit. The buffer is freed and the
      // property removed on this path too.
      if (out.size() + bytes > limit) {
        XFree(data);
        XDeleteProperty(d_, win_, property_);
        return support::err("RICH_CLIPBOARD_HTML_TOO_LARGE");
      }
      if (data) out.append(reinterpret_cast<const char*>(data), bytes);
      XFree(data);
      if (after == 0) break;
      offset += static_cast<long>(bytes / 4);
    }
    // For a chunked transfer this deletion asks the owner for the next chunk, so it must come
    // after the whole value was read.
    XDeleteProperty(d_, win_, property_);
    XFlush(d_);
    return {};
  }

  Display* d_;
  int fixes_base_;
  Window win_ = 0;
  // property_ has two uses on our window: conversions land in it, and server_time() appends to it.
  Atom clipboard_ = 0, property_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  // Guards jobs_ alone, the one queue shared between the callers and the clipboard thread.
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  // On the clipboard thread only.
  uint32_t sequence_ = 1;
  std::optional<Offer> offer_;
  std::vector<Transfer> transfers_;
};

// ---------------------------------------------------------------- Wayland

// A program of that name in PATH, as an absolute path; empty when there is none.
std::string in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound includes the length, so an empty PATH or a trailing colon gives one last empty
  // entry, which is skipped.
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // A shell reads an empty entry as the current directory; here it is passed over, so a program
    // there is not picked up that way.
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// wl-paste and wl-copy. Wayland has no sequence number: the snapshot's is a digest of what the
// clipboard offered, and the write checks it against a fresh read. wl-copy offers one type, so the
// HTML goes alone (with the warning the plain text was not set) and no picture beside it.
class WaylandClipboard final : public Clipboard {
 public:
  // Full paths are needed because run_child starts argv[0] through posix_spawn, which does not
  // search PATH.
  WaylandClipboard(std::string paste, std::string copy) : paste_(std::move(paste)), copy_(std::move(copy)) {}

  support::Result<RichClipboardSnapshot> read_rich() override {
    VX_TRY_ASSIGN(auto types, list_types());
    if (!offers(types, {"text/html"})) return support::err("RICH_CLIPBOARD_FORMAT_READ_FAILED: the clipboard holds no text/html");
    VX_TRY_ASSIGN(auto html, paste("text/html"));
    RichClipboardSnapshot snap;
    snap.html = html.substr(0, html.find('\0'));
    if (snap.html.empty()) return support::err("RICH_CLIPBOARD_FORMAT_EMPTY");
    if (!support::text::is_valid_utf8(snap.html)) return support::err("RICH_CLIPBOARD_HTML_NOT_UTF8");
    // The first match in this order is used, and its exact name is passed on to wl-paste.
    const char* text_type = offers(types, {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"});
    if (!text_type) return support::err("RICH_CLIPBOARD_TEXT_READ_FAILED: the clipboard holds no plain text");
    auto text = paste(text_type);
    if (!text.ok()) return support::err("RICH_CLIPBOARD_TEXT_READ_FAILED: " + text.error());
    snap.text = support::text::utf8_lossy(text->substr(0, text->find('\0')));
    // The digest covers the cleaned strings returned to the caller, so the same clipboard gives
    // the same number when write_rich reads it again.
    snap.sequence = digest(types, snap.html, snap.text);
    return snap;
  }

  support::Result<std::optional<std::string>> read_html_format_text() override {
    VX_TRY_ASSIGN(auto types, list_types());
    if (!offers(types, {"text/html"})) return std::optional<std::string>();
    VX_TRY_ASSIGN(auto html, paste("text/html"));
    html = html.substr(0, html.find('\0'));
    if (html.empty()) return support::err("RICH_CLIPBOARD_FORMAT_EMPTY");
    if (!support::text::is_valid_utf8(html)) return support::err("RICH_CLIPBOARD_HTML_NOT_UTF8");
    return std::optional<std::string>(std::move(html));
  }

  support::Result<std::optional<std::string>> write_rich(const std::string& payload, const std::string&,
                                                         uint32_t expected, const std::string& owner,
                                                         const std::string&) override {
    if (owner.empty()) return support::err("RICH_CLIPBOARD_WINDOW_HANDLE_INVALID");
    auto body = html_format_body(payload);
    if (!body) return support::err("RICH_CLIPBOARD_HTML_WRITE_FAILED: the payload has no valid header");
    // Reads the clipboard again through the same steps and compares digests. One that can no
    // longer be read as HTML with plain text counts as changed too.
    auto now = read_rich();
    if (!now.ok() || now->sequence != expected) return support::err("RICH_CLIPBOARD_SEQUENCE_CHANGED");
    // wl-copy serves the clipboard from a child of its own and returns.
    const auto copied = spawn_and_settle({copy_, "--type", "text/html"}, *body, kConvertTimeout * 3);
    if (copied.spawn_error != 0)
      return support::err(std::string("RICH_CLIPBOARD_HTML_WRITE_FAILED: ") + std::strerror(copied.spawn_error));
    if (copied.exit_status != 0) return support::err("RICH_CLIPBOARD_HTML_WRITE_FAILED: wl-copy failed");
    // The HTML was written: the value is a warning inside a successful result, where the X11 form
    // returns none.
    return std::optional<std::string>("RICH_CLIPBOARD_TEXT_WRITE_FAILED: wl-copy offers one type at a time");
  }

 private:
  support::Result<std::vector<std::string>> list_types() {
    auto out = run_child({paste_, "--list-types"}, "", {kConvertTimeout, 1 << 16}, nullptr);
    if (!out.ok()) return support::err("RICH_CLIPBOARD_FORMAT_READ_FAILED: " + out.error());
    if (out->timed_out) return support::err("RICH_CLIPBOARD_BUSY");
    std::vector<std::string> types;
    size_t start = 0;
    const std::string& text = out->output;
    while (start < text.size()) {
      // A last line without a newline is still taken and blank lines are dropped, so "a\n\nb"
      // gives a and b.
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) types.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return types;  // an empty clipboard lists nothing (and wl-paste says so with a failure)
  }

  // Returns the first wanted name the clipboard lists, or null. The pointer comes from the wanted
  // list, whose callers pass string literals, so it stays valid after types is gone.
  static const char* offers(const std::vector<std::string>& types, std::initializer_list<const char*> wanted) {
    for (const char* w : wanted)
      if (std::find(types.begin(), types.end(), w) != types.end()) return w;
    return nullptr;
  }

  support::Result<std::string> paste(const char* type) {
    auto out = run_child({paste_, "--no-newline", "--type", type}, "", {kConvertTimeout * 3, kMaxRichClipboardBytes}, nullptr);
    if (!out.ok()) return support::err("RICH_CLIPBOARD_FORMAT_READ_FAILED: " + out.error());
    // Tested before the exit code: a child stopped for size or time was killed, and its exit code
    // would not explain the failure.
    if (out->output_cut) return support::err("RICH_CLIPBOARD_HTML_TOO_LARGE");
    if (out->timed_out) return support::err("RICH_CLIPBOARD_BUSY");
    if (out->exit_code != 0) return support::err(std::string("RICH_CLIPBOARD_FORMAT_READ_FAILED: wl-paste could not read ") + type);
    // The move is spelled out because output is a member of out, which a plain return would copy.
    return std::move(out->output);
  }

  static uint32_t digest(const std::vector<std::string>& types, const std::string& html, const std::string& text) {
    uint32_t h = 2166136261u;  // FNV-1a
    auto add = [&h](const std::string& s) {
      for (unsigned char c : s) h = (h ^ c) * 16777619u;
      // A separator after each string. The byte 0xFF does not occur in UTF-8, so the pair "ab",
      // "c" is hashed as a different byte sequence from "a", "bc".
      h = (h ^ 0xFFu) * 16777619u;
    };
    for (const auto& t : types) add(t);
    add(html);
    add(text);
    return h;
  }

  std::string paste_, copy_;
};

}  // namespace

std::shared_ptr<Clipboard> make_headless_clipboard() { return std::make_shared<HeadlessClipboard>(); }

// Tries Wayland, then X11, then settles for the headless form, so the result is never null. An
// empty environment variable counts as unset.
std::shared_ptr<Clipboard> make_desktop_clipboard() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    std::string paste = in_path("wl-paste"), copy = in_path("wl-copy");
    // Both tools are needed, one for reading and one for writing. If either is missing the search
    // goes on to DISPLAY, which a Wayland session often sets for its X server.
    if (!paste.empty() && !copy.empty()) return std::make_shared<WaylandClipboard>(std::move(paste), std::move(copy));
    VX_DEBUG(kTarget, "[CLIPBOARD] Wayland without wl-paste and wl-copy (Debian wl-clipboard)");
  }
  const char* display = std::getenv("DISPLAY");
  if (display && *display)
    if (auto x = X11Clipboard::open(display)) return x;
  VX_DEBUG(kTarget, "[CLIPBOARD] No display clipboard here: the rich clipboard is unavailable");
  return make_headless_clipboard();
}

}  // namespace tessaro_lib::platform
