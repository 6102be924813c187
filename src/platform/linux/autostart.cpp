#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/autostart.h"
#include "support/text.h"

namespace tessaro_lib::platform {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (is_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Exec= quoting of the desktop entry specification: the argument double-quoted (always for the
// program, else when it holds a reserved character), with ", `, $ and \ escaped; % doubled so it
// is not read as a field code. The string-value escape then doubles every backslash once more.
std::string quote_exec_arg(const std::string& a, bool always) {
  const bool plain = !a.empty() && a.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
  if (plain && !always) return a;
  std::string out = "\"";
  for (char c : a) {
    if (c == '\n' || c == '\r') continue;
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The string-value escapes: \s \n \t \r \\.
support::Result<std::string> unescape_value(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return support::err("dangling escape in Exec");
    switch (v[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return support::err("unknown escape in Exec");
    }
  }
  return out;
}

// Exec arguments: quoted ones lose their quotes and escapes; %% is a percent sign and other
// field codes are dropped.
support::Result<std::vector<std::string>> split_exec(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    std::string arg;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == s.size()) return support::err("dangling escape in Exec");
          arg += s[i++];
          continue;
        }
        arg += c;
      }
      if (!closed) return support::err("unterminated quote in Exec");
      if (i < s.size() && !is_space(s[i])) return support::err("text after a quoted Exec argument");
    } else {
      while (i < s.size() && !is_space(s[i])) arg += s[i++];
    }
    std::string expanded;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%' && k + 1 < arg.size()) {
        if (arg[k + 1] == '%') expanded += '%';
        ++k;
        continue;
      }
      expanded += arg[k];
    }
    if (!expanded.empty() || quoted) out.push_back(std::move(expanded));
  }
  return out;
}

fs::path autostart_dir() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return fs::path(v) / "autostart";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".config" / "autostart";
  return {};
}

support::Status write_file_atomically(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return support::err(ec.message());
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return support::err("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(tmp, rm);
    return support::err(ec.message());
  }
  return {};
}

class XdgAutostart final : public AutostartBackend {
 public:
  XdgAutostart(std::string name, std::vector<std::string> args, fs::path exe)
      : name_(std::move(name)), args_(std::move(args)), exe_(std::move(exe)) {}

  support::Result<AutostartState> read_state() override {
    VX_TRY_ASSIGN(const fs::path f, file());
    AutostartState st;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(f, ec))) return st;
    std::ifstream in(f, std::ios::binary);
    if (!in) return support::err("cannot read " + f.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return support::err("cannot read " + f.string());
    VX_TRY_ASSIGN(auto entry, parse_desktop_entry(bytes));
    st.command = entry.command;
    st.kind = classify_command(entry.exec, exe_);
    st.approved = !entry.switched_off;
    st.saved_entry = std::move(bytes);
    return st;
  }

  support::Status write_current() override {
    VX_TRY_ASSIGN(const fs::path f, file());
    return write_file_atomically(f, autostart_entry_text(name_, exe_, args_));
  }

  support::Status remove_current() override {
    VX_TRY_ASSIGN(const fs::path f, file());
    std::error_code ec;
    fs::remove(f, ec);  // a missing entry is success
    if (ec) return support::err(ec.message());
    return {};
  }

  support::Status restore_previous(const AutostartState& previous) override {
    if (previous.kind == AutostartState::Kind::Missing || !previous.saved_entry) return remove_current();
    VX_TRY_ASSIGN(const fs::path f, file());
    return write_file_atomically(f, *previous.saved_entry);
  }

 private:
  support::Result<fs::path> file() const {
    std::string lower = name_;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto dir = autostart_dir();
    if (dir.empty()) return support::err("autostart directory is unavailable (no XDG_CONFIG_HOME or HOME)");
    return dir / (lower + ".desktop");
  }

  std::string name_;
  std::vector<std::string> args_;
  fs::path exe_;
};

}  // namespace

RunCommand parse_run_command(std::string_view raw) {
  RunCommand out;
  std::string_view text = trim(raw);
  if (text.empty()) return out;
  if (text.front() == '"') {
    const size_t close = text.find('"', 1);
    if (close != std::string_view::npos) {
      out.program = std::string(text.substr(1, close - 1));
      out.args = split_words(text.substr(close + 1));
      return out;
    }
  }
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t exe = lower.find(".exe");
  if (exe != std::string::npos && (exe + 4 == lower.size() || is_space(lower[exe + 4]))) {
    out.program = std::string(text.substr(0, exe + 4));
    out.args = split_words(text.substr(exe + 4));
    return out;
  }
  auto words = split_words(text);
  out.program = words.front();
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

bool names_executable(const std::string& program, const fs::path& exe) {
  if (program.empty()) return false;
  std::error_code a_ec, b_ec;
  fs::path a = fs::canonical(program, a_ec), b = fs::canonical(exe, b_ec);
  if (a_ec || b_ec) {
    a = fs::path(program);
    b = exe;
  }
  // Linux paths keep their case; separators doubled or trailing make no difference.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.lexically_normal())
      if (!c.empty() && c != "/" ) out.push_back(c.string());
    return std::make_pair(p.is_absolute(), out);
  };
  return components(a) == components(b);
}

AutostartState::Kind classify_command(const RunCommand& cmd, const fs::path& exe) {
  const bool flag = std::find(cmd.args.begin(), cmd.args.end(), "--autostart") != cmd.args.end();
  return flag && names_executable(cmd.program, exe) ? AutostartState::Kind::Current : AutostartState::Kind::Other;
}

bool approval_bytes_on(std::string_view b) {
  if (b.empty()) return true;
  if (static_cast<unsigned char>(b.front()) & 1u) return false;
  if (b.size() < 8) return true;
  return std::all_of(b.end() - 8, b.end(), [](char c) { return c == 0; });
}

std::string autostart_entry_text(const std::string& app_name, const fs::path& executable,
                                 const std::vector<std::string>& args) {
  std::string exec = quote_exec_arg(executable.string(), true);
  for (const auto& a : args) exec += " " + quote_exec_arg(a, false);
  return "[Desktop Entry]\nType=Application\nName=" + app_name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

support::Result<DesktopEntry> parse_desktop_entry(std::string_view text) {
  if (!support::text::is_valid_utf8(text)) return support::err("autostart entry is not UTF-8");
  DesktopEntry out;
  bool in_group = false, seen_group = false, seen_exec = false;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      in_group = l == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
    if (key == "Exec") {
      if (seen_exec) return support::err("autostart entry has two Exec keys");
      seen_exec = true;
      out.command = std::string(value);
      VX_TRY_ASSIGN(auto unescaped, unescape_value(value));
      if (!unescaped.empty() && trim(unescaped).front() == '"') {
        VX_TRY_ASSIGN(auto args, split_exec(unescaped));
        if (!args.empty()) {
          out.exec.program = args.front();
          out.exec.args.assign(args.begin() + 1, args.end());
        }
      } else {
        out.exec = parse_run_command(unescaped);
      }
    } else if (key == "Hidden") {
      out.switched_off = out.switched_off || value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      out.switched_off = out.switched_off || value == "false";
    }
  }
  if (!seen_group) return support::err("autostart entry has no [Desktop Entry] group");
  if (!seen_exec) return support::err("autostart entry has no Exec key");
  return out;
}

std::unique_ptr<AutostartBackend> make_autostart(std::string app_name, std::vector<std::string> args,
                                                 fs::path executable) {
  return std::make_unique<XdgAutostart>(std::move(app_name), std::move(args), std::move(executable));
}

}  // namespace tessaro_lib::platform
