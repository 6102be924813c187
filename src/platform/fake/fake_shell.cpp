/*
 * Turns the shell's answers by callback into blocking calls, and stores what the shell would send
 * or show. Both forms of call fill an invocation and end in wait_call, which waits on a slot
 * shared with the respond callback. Deliveries, dialogs and the window refusal share mu_, and the
 * accessors return copies.
 */
#include "platform/fake/fake_shell.h"

#include <condition_variable>
#include <memory>
#include <thread>

namespace tessaro_lib::platform::fake {

CallResult FakeShell::wait_call(Invocation inv, std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    CallResult r;
    int answers = 0;
  };
  // Shared with the callback, so an answer that comes after the timeout still finds a live slot.
  auto slot = std::make_shared<Slot>();
  inv.respond = [slot](bool ok, std::string json) {
    std::lock_guard lk(slot->mu);
    // The first answer wins; later ones raise the counter but leave the result alone.
    if (slot->answers++ == 0) slot->r = CallResult{ok, std::move(json), true};
    slot->cv.notify_all();
  };
  invoke(std::move(inv));
  std::unique_lock lk(slot->mu);
  // The predicate also catches an answer given inside invoke, before this wait begins. On a
  // timeout the result keeps its defaults, so answered is false, whereas a rejection has ok false
  // and answered true.
  slot->cv.wait_for(lk, timeout, [&] { return slot->answers > 0; });
  return slot->r;
}

CallResult FakeShell::call(std::string command, std::string json_args, std::optional<std::string> window,
                           std::chrono::milliseconds timeout) {
  Invocation inv;
  inv.command = std::move(command);
  inv.body = std::move(json_args);
  inv.window = std::move(window);
  return wait_call(std::move(inv), timeout);
}

CallResult FakeShell::call_bytes(std::string command, std::string bytes) {
  Invocation inv;
  inv.command = std::move(command);
  inv.body_kind = Invocation::BodyKind::Bytes;
  inv.body = std::move(bytes);
  return wait_call(std::move(inv), std::chrono::seconds(10));
}

std::vector<std::pair<std::string, std::string>> FakeShell::delivered() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : delivered_) out.emplace_back(d.event, d.payload);
  return out;
}

std::vector<FakeShell::Delivery> FakeShell::deliveries() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

void FakeShell::deliver_to_front_end(std::string_view event, std::string_view json_payload) {
  std::lock_guard lk(mu_);
  delivered_.push_back(Delivery{std::nullopt, std::string(event), std::string(json_payload)});
}

void FakeShell::deliver_to_window(std::string_view label, std::string_view event, std::string_view json_payload) {
  std::lock_guard lk(mu_);
  delivered_.push_back(Delivery{std::string(label), std::string(event), std::string(json_payload)});
}

void FakeShell::refuse_windows(bool refuse) {
  std::lock_guard lk(mu_);
  refuse_windows_ = refuse;
}

support::Status FakeShell::window_creatable(const WindowSpec& spec) {
  std::lock_guard lk(mu_);
  if (refuse_windows_) return support::err("no window can be shown for `" + spec.label + "`");
  return {};
}

bool FakeShell::show_message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) {
  std::lock_guard lk(mu_);
  dialogs_.push_back(dialog);
  open_dialog_ = std::move(done);
  return true;
}

std::vector<MessageDialog> FakeShell::dialogs() const {
  std::lock_guard lk(mu_);
  return dialogs_;
}

// The callback has finished by the time this returns true, because its thread is joined.
bool FakeShell::answer_dialog(DialogAnswer answer) {
  std::function<void(DialogAnswer)> done;
  {
    std::lock_guard lk(mu_);
    // Taken under the lock but run after it, so the callback may show another dialog. The explicit
    // null is needed because a moved-from std::function has no specified content; it makes a
    // second answer return false.
    done = std::move(open_dialog_);
    open_dialog_ = nullptr;
  }
  if (!done) return false;
  // The dialog's own thread, as a real one answers.
  std::thread([done = std::move(done), answer] { done(answer); }).join();
  return true;
}

}  // namespace tessaro_lib::platform::fake
