// A start-at-log-in store for tests, shaped like the registry: a Run value (text or another
// type) and approval bytes, read with the same rules as a real entry. Faults are injected.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/autostart.h"

namespace tessaro_lib::platform::fake {

class FakeAutostart final : public AutostartBackend {
 public:
  explicit FakeAutostart(std::filesystem::path exe = "/opt/vornix/vornix") : exe(std::move(exe)) {}

  std::filesystem::path exe;
  std::optional<std::string> run_value;   // none: no value
  bool run_value_is_text = true;           // false: a value of another type (read fails)
  std::optional<std::string> approval;     // none: no approval value
  bool fail_read = false, fail_write = false, fail_remove = false, fail_restore = false;
  bool write_leaves_other = false;         // the write "succeeds" but another program wins the race
  int writes = 0, removes = 0, restores = 0;

  std::string current_command() const { return "\"" + exe.string() + "\" --autostart"; }

  support::Result<AutostartState> read_state() override {
    if (fail_read) return support::err("read refused");
    AutostartState st;
    if (!run_value) return st;
    if (!run_value_is_text) return support::err("the value is not text");
    st.command = *run_value;
    st.kind = classify_command(parse_run_command(*run_value), exe);
    st.approval_data = approval;
    st.approved = !approval || approval_bytes_on(*approval);
    return st;
  }
  support::Status write_current() override {
    ++writes;
    if (fail_write) return support::err("write refused");
    run_value = write_leaves_other ? std::string("\"/usr/bin/other\" --autostart") : current_command();
    run_value_is_text = true;
    approval = std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12);
    return {};
  }
  support::Status remove_current() override {
    ++removes;
    if (fail_remove) return support::err("remove refused");
    run_value.reset();
    approval.reset();
    return {};
  }
  support::Status restore_previous(const AutostartState& previous) override {
    ++restores;
    if (fail_restore) return support::err("restore refused");
    if (previous.kind == AutostartState::Kind::Missing) {
      run_value.reset();
      approval.reset();
      return {};
    }
    run_value = previous.command;
    approval = previous.approval_data;
    return {};
  }
};

// What a shell's autostart() gives when every call is to reach the one fake.
inline std::function<std::unique_ptr<AutostartBackend>()> backend_factory(std::shared_ptr<FakeAutostart> fake) {
  class Forward final : public AutostartBackend {
   public:
    explicit Forward(std::shared_ptr<FakeAutostart> f) : f_(std::move(f)) {}
    support::Result<AutostartState> read_state() override { return f_->read_state(); }
    support::Status write_current() override { return f_->write_current(); }
    support::Status remove_current() override { return f_->remove_current(); }
    support::Status restore_previous(const AutostartState& p) override { return f_->restore_previous(p); }

   private:
    std::shared_ptr<FakeAutostart> f_;
  };
  return [fake] { return std::make_unique<Forward>(fake); };
}

}  // namespace tessaro_lib::platform::fake
