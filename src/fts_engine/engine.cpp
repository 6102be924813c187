/*
 * Runs the full-text index behind an actor thread: opening the index starts the actor, and write
 * and maintenance calls become requests on a bounded channel whose oneshot reply the caller waits
 * for. Searches bypass the channel and use the current engine's reader. Damage found on opening,
 * by a search, by the verifier or by the actor is noted in the repair state; replace_damaged_index
 * then moves the directory aside and opens a new index, and finish_repair removes the old copies.
 * open_mu_ covers opening and replacing and is taken before repair_mu_, never after it. Replaced
 * engines live as long as the handle, so pointers handed out earlier stay valid.
 */
#include "fts_engine/engine.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "support/channel.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/oneshot.h"
#include "support/text.h"
#include "support/thread.h"

namespace tessaro_lib::fts_engine {

namespace {

constexpr const char* kTarget = "tessaro_lib::fts_engine";
constexpr const char* kNotInitialized = "FTS_ENGINE_NOT_INITIALIZED";
constexpr const char* kFrozen = "INDEX_WRITE_FROZEN";
constexpr const char* kSendClosed = "sending on a disconnected channel";
constexpr const char* kRecvClosed = "receiving on an empty and disconnected channel";

// Each engine start takes the next run id; the first in a process is 1.
std::atomic<std::uint64_t> g_actor_run_id{1};

lumbra::TextOptions text_options(const char* analyzer, bool stored) {
  lumbra::TextOptions o;
  o.indexing = lumbra::TextFieldIndexing{lumbra::RecordOption::WithFreqsAndPositions, true, analyzer};
  o.stored = stored;
  return o;
}

// Letters of the scripts written without spaces between words, and the marks between them.
bool parts_english_words(char32_t c) {
  // The full-width forms U+FF01 to U+FF5E are left out on purpose, since english_view turns those
  // into ASCII. The ideographic space U+3000 is included and so becomes a plain space.
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3100 && c <= 0x318F) ||
         (c >= 0x31F0 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF61 && c <= 0xFFDC) || (c >= 0x20000 && c <= 0x3FFFF);
}

// The text the English field analyzes. Its tokenizer takes a run of letters of any script for one
// word, so the English words a Chinese or Japanese text holds without spaces ("用Excel打开",
// "PDFファイル") were no words of it and no English query found them: those scripts' letters part
// the words here. Full-width forms and the Latin ligatures read as the letters they stand for
// ("Ｅｘｃｅｌ", a PDF's "ﬁnancial"). The field is not stored: offsets and excerpts come from the
// content field, which keeps the text as it is.
std::string english_view(std::string_view text) {
  // A UTF-8 byte of 0xE0 or more starts a character from U+0800 up, and the script and full-width
  // ranges handled below all lie above that. "café" holds only C3 A9 beyond ASCII, so it is
  // returned unchanged without decoding.
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE0; }))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // next_char moves i past the character, so its start is kept here for copying the original
    // bytes in the last branch.
    const std::size_t at = i;
    const char32_t c = support::text::next_char(text, i);
    // Full-width forms lie 0xFEE0 above their ASCII twins: U+FF25 minus 0xFEE0 is 0x45, "E". Each
    // separating letter becomes one space, so "用Excel打开" turns into one space, "Excel" and two
    // spaces.
    if (c >= 0xFF01 && c <= 0xFF5E) out.push_back(static_cast<char>(c - 0xFEE0));
    else if (const std::string_view l = support::text::ligature_letters(c); !l.empty()) out.append(l);
    else if (parts_english_words(c)) out.push_back(' ');
    else out.append(text.substr(at, i - at));
  }
  return out;
}

// The two letters need not be adjacent: "a 1 b" passes, "5 m" does not. It is asked about the
// english_view text, so full-width letters count as well.
bool has_two_ascii_letters(const std::string& text) {
  int n = 0;
  for (char c : text)
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && ++n >= 2) return true;
  return false;
}

}  // namespace

// The text fields hold only the names of their analyzers; open_engine hands the opened index's
// tokenizer set to the register_analyzers callback. The returned Field handles are what the
// document builders and the delete terms use.
FileIndexFields build_file_schema() {
  auto b = lumbra::Schema::builder();
  FileIndexFields f;
  // Both ids are indexed so that documents can be found by term; upserts and deletes address a
  // document by its file_id term.
  const lumbra::NumericOptions id_opts{.indexed = true, .fieldnorms = true, .fast = true, .stored = true, .coerce = false};
  f.dir_id = b.add_i64_field("dir_id", id_opts);
  f.file_id = b.add_u64_field("file_id", id_opts);
  f.name = b.add_text_field("name", text_options("ngram", true));
  f.path = b.add_text_field("path", text_options("ngram", true));
  f.content = b.add_text_field("content", text_options("kroft_analyzer", true));
  f.content_en = b.add_text_field("content_en", text_options("en_stem", false));
  // Indexed and fast but not stored: the time can be filtered on, but it is not part of a document
  // read back from the store.
  f.modified_time = b.add_u64_field(
      "modified_time", lumbra::NumericOptions{.indexed = true, .fieldnorms = true, .fast = true, .stored = false, .coerce = false});
  // The reverse of modified_time: the size comes back with the stored document and is a fast
  // field, but has no terms to search by.
  f.size = b.add_u64_field(
      "size", lumbra::NumericOptions{.indexed = false, .fieldnorms = false, .fast = true, .stored = true, .coerce = false});
  f.schema = std::move(b).build();
  return f;
}

// The order of the values matters: build_content_document inserts the text fields at a fixed
// position, so a field added before the path would shift them.
lumbra::StoredDoc build_metadata_document(const FileIndexFields& f, std::int64_t dir_id, std::uint32_t file_id,
                                          const std::string& name, const std::string& path,
                                          std::uint64_t modified_time, std::uint64_t size) {
  lumbra::StoredDoc d;
  d.emplace_back(f.dir_id, lumbra::OwnedValue(dir_id));
  // Widened to 64 bits because the field is u64 and the terms for upserts and deletes are made
  // with from_field_u64.
  d.emplace_back(f.file_id, lumbra::OwnedValue(static_cast<std::uint64_t>(file_id)));
  d.emplace_back(f.name, lumbra::OwnedValue(name));
  d.emplace_back(f.path, lumbra::OwnedValue(path));
  d.emplace_back(f.size, lumbra::OwnedValue(size));
  d.emplace_back(f.modified_time, lumbra::OwnedValue(modified_time));
  return d;
}

lumbra::StoredDoc build_content_document(const FileIndexFields& f, std::int64_t dir_id, std::uint32_t file_id,
                                         const std::string& name, const std::string& path, std::uint64_t modified_time,
                                         std::uint64_t size, const std::string& content) {
  // The metadata form with the text fields between path and size.
  lumbra::StoredDoc d = build_metadata_document(f, dir_id, file_id, name, path, modified_time, size);
  // Composed, as queries are: a PDF's text may write an accent after its letter.
  std::string text_nfc = support::text::composed(content);
  // Derived before text_nfc is moved into the document below; swapping these steps would analyze
  // an emptied string.
  std::string text_en = english_view(text_nfc);
  const bool english = has_two_ascii_letters(text_en);
  std::vector<std::pair<lumbra::Field, lumbra::OwnedValue>> text;
  text.emplace_back(f.content, lumbra::OwnedValue(std::move(text_nfc)));
  // Text with fewer than two ASCII letters gets no content_en value at all, which spares the
  // English field a document it has no words for.
  if (english) text.emplace_back(f.content_en, lumbra::OwnedValue(std::move(text_en)));
  // Position 4 follows dir_id, file_id, name and path. The result reads path, content, content_en
  // if present, size, modified_time.
  d.insert(d.begin() + 4, std::make_move_iterator(text.begin()), std::make_move_iterator(text.end()));
  return d;
}

// All that belongs to one run of the actor. Replacing a damaged index builds a whole new Engine
// instead of changing this one, so a thread still using the old pointer sees consistent members.
struct FtsEngineHandle::Engine {
  FileIndexFields fields;
  lumbra::index::Index index;
  std::shared_ptr<lumbra::index::IndexReader> reader;
  std::shared_ptr<FtsActorStatusStore> status;
  support::chan::Sender<FtsActorRequest> requests;
  support::chan::Receiver<FtsActorRequest> len_probe;  // counts waiting requests; never receives
  // May be empty, which counts as never frozen; any depth other than zero makes
  // reject_if_write_frozen refuse.
  std::function<std::uint64_t()> freeze_depth;
  lumbra::core::Executor search_threads = lumbra::core::Executor::single_thread();
  std::thread actor;

  Engine(FileIndexFields f, lumbra::index::Index i) : fields(std::move(f)), index(std::move(i)) {}
  // Both channel ends held here are let go before the join; joining first would wait for the actor
  // while its channel was still open. The joinable check covers an engine dropped by open_engine
  // before its thread was started.
  ~Engine() {
    requests.reset();
    len_probe = {};
    if (actor.joinable()) actor.join();
  }
};

FtsEngineHandle::FtsEngineHandle() = default;
FtsEngineHandle::~FtsEngineHandle() {
  // The actors first: their error callback reaches into this handle.
  current_.store(nullptr);
  engines_.clear();
}

// Decides what may cost the index its directory: a true answer lets the handle move it aside and
// rebuild. Kinds that can pass by themselves, such as a lock held elsewhere or a full disk, must
// therefore stay out.
bool is_index_damage(const lumbra::LumbraError& e) {
  using K = lumbra::LumbraError::Kind;
  switch (e.kind()) {
    case K::DataCorruption:
    case K::DeserializeError:
    case K::IncompatibleIndex:
    case K::OpenReadError:  // a listed file missing, or refused at open (footer, checksum)
      return true;
    // An I/O error counts only when the bytes themselves are wrong or cut short. Other kinds, such
    // as a refused permission, say nothing about the content, and an error without I/O details is
    // not taken for damage.
    case K::IoError:
      if (const auto* io = e.io_error())
        return io->kind() == lumbra::IoErrorKind::InvalidData || io->kind() == lumbra::IoErrorKind::UnexpectedEof;
      return false;
    default:
      return false;
  }
}

// Can be called again: with a working engine it returns success and ignores its arguments. It goes
// on only when no engine is open or replace_damaged_index has retired the current one. A failure
// on the way publishes nothing, so current_ and ready_ keep their former values.
support::Status FtsEngineHandle::open_engine(const std::filesystem::path& dir, EngineOptions options) {
  std::lock_guard lk(open_mu_);
  if (engine() && !current_retired_) return support::ok_status();  // the first engine stays
  // Kept from the first call even if that open fails, because replace_damaged_index reopens with
  // them. The copy is taken before on_engine_error is wrapped below, so a reopening wraps the
  // caller's callback once and not a wrapper of it.
  if (!options_) {
    dir_ = dir;
    options_ = options;
    options_->indexed_files = nullptr;  // the replacement index is new by design
    std::lock_guard rl(repair_mu_);
    damage_handler_ = options.on_damage;
  }
  // Damage the actor meets in a commit, a merge or a reload is the handle's to mend.
  options.actor.on_engine_error = [this, user = std::move(options.actor.on_engine_error)](const lumbra::LumbraError& e) {
    // This can run while replace_damaged_index holds open_mu_ and waits for the actor to retire.
    // report_damage takes only repair_mu_, so it does not block there; a callback that waited for
    // open_mu_ would deadlock.
    if (user) user(e);
    (void)report_damage(e);
  };
  // Reset on each attempt, so that a replacement without an open engine is allowed only if the
  // latest attempt itself failed on damage.
  open_found_damage_ = false;
  // Used for failures of the index itself: they are classified, and damage is put into the repair
  // state. The other error returns below, such as a directory that cannot be created, leave
  // open_found_damage_ false.
  auto refused = [&](const lumbra::LumbraError& e) {
    open_found_damage_ = is_index_damage(e);
    if (open_found_damage_) {
      std::lock_guard rl(repair_mu_);
      repair_.damage = e.display();
    }
    return support::err(e.display());
  };
  FileIndexFields fields = build_file_schema();
  std::error_code ec;
  // Has to come before open_or_create, which would quietly make an empty index in place of a lost
  // one. With 1200 indexed files in the database and no meta.json the open fails as damage; with 0
  // files it is a first start and goes on.
  if (options.indexed_files && !std::filesystem::exists(dir / "meta.json", ec)) {
    if (const std::uint64_t n = options.indexed_files(); n > 0) {
      open_found_damage_ = true;
      std::lock_guard rl(repair_mu_);
      repair_.damage = fmt::format("{}: the index is missing (no meta.json) while the database holds {} indexed files",
                                   kIndexMissing, n);
      return support::err(repair_.damage);
    }
  }
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return support::err(lumbra::LumbraError(lumbra::IoError::from_os(ec.value())).display());
  }
  auto index = lumbra::index::Index::open_or_create(dir, fields.schema);
  if (!index.ok()) return refused(index.error());
  // Done before the actor starts, since documents may reach it as soon as the engine is published.
  if (options.register_analyzers) options.register_analyzers(index->tokenizers());
  auto reader = index->reader();  // manual reload: the actor reloads after each commit
  if (!reader.ok()) return refused(reader.error());

  auto [tx, rx] = support::chan::bounded<FtsActorRequest>(kActorChannelCapacity);
  // Each engine gets its own store, so events, sequence numbers and counters start afresh after a
  // replacement.
  auto status = std::make_shared<FtsActorStatusStore>();
  // The id is spent even if a later step fails, so run ids are unique within the process but may
  // have gaps.
  const std::uint64_t run_id = g_actor_run_id.fetch_add(1);
  status->set_actor_run_id(run_id);

  auto engine = std::make_unique<Engine>(std::move(fields), *index);
  engine->reader = *reader;
  engine->status = status;
  engine->requests = std::move(tx);
  // A copy of the receiver, taken before the original is moved to the actor below.
  engine->len_probe = rx;
  engine->freeze_depth = std::move(options.write_freeze_depth);
  auto threads = make_search_threads(options.search_threads);
  if (!threads.ok()) return support::err(threads.error().display());
  engine->search_threads = std::move(*threads);

  ActorStart start{std::move(rx), *index, status, *reader, run_id, std::move(options.actor)};
  // The start data sits behind a shared_ptr, so the closure can be copied even when its contents
  // can only be moved; the thread then moves them out.
  auto thread = support::thread::spawn(
      "lumbra-actor", [s = std::make_shared<ActorStart>(std::move(start))]() mutable { run_index_actor(std::move(*s)); });
  if (!thread.ok()) return support::err(thread.error());
  engine->actor = std::move(*thread);
  // Published only when every member is filled in; the release store makes those writes visible to
  // a thread that loads the pointer with acquire. Moving the unique_ptr into engines_ afterwards
  // does not change the address.
  current_.store(engine.get(), std::memory_order_release);
  // Cleared after current_ is switched: the other way round, a search could find the flag clear
  // while current_ still pointed at the damaged engine.
  damaged_.store(false, std::memory_order_release);
  // An earlier engine is not erased here. Callers may still hold its fields, index or
  // search_threads reference, none of which owns the engine.
  engines_.push_back(std::move(engine));
  current_retired_ = false;
  ready_.store(true, std::memory_order_release);
  return support::ok_status();
}

// Retires the actor if one runs, renames the directory, runs before_open and opens an empty index
// in the old place. Returns the path of the kept copy, empty if there was no directory. It refuses
// unless damage was reported on the open index or found by the last attempt to open it.
support::Result<std::filesystem::path> FtsEngineHandle::replace_damaged_index(const std::function<void()>& before_open) {
  std::filesystem::path dir, aside;
  EngineOptions options;
  {
    std::lock_guard lk(open_mu_);
    // Read under repair_mu_ in a scope of its own, because the retiring actor may need that mutex
    // for report_damage while this method waits for it.
    bool damaged_while_open = false;
    {
      std::lock_guard rl(repair_mu_);
      damaged_while_open = repair_.while_open && !repair_.mended;
    }
    if (engine() && !damaged_while_open) return support::err("FTS_INDEX_OPEN: the index is open");
    if (!engine() && !open_found_damage_) return support::err("FTS_INDEX_NOT_DAMAGED");
    if (!options_) return support::err("FTS_INDEX_NOT_DAMAGED");
    dir = dir_;
    // A copy, so that options_ is still there for another replacement later.
    options = *options_;
    // The actor lets go of the directory before it moves: no write of it lands in the new index.
    if (auto* e = engine(); e && !current_retired_) {
      auto [tx, rx] = support::oneshot::channel<bool>();
      if (e->requests.send(RetireRequest{std::move(tx)}) == support::chan::SendStatus::Ok) (void)rx.recv();
      // Set even if the actor was already gone and the send failed. If the rename below then
      // fails, a second call skips the retirement and goes straight to the move.
      current_retired_ = true;
    }
    std::error_code ec;
    // For a directory "index" at second 1700000000 the name is "index.damaged-1700000000"; if that
    // exists, "-1", "-2" and so on are added until a free one is found, so an earlier copy is
    // never overwritten.
    aside = dir;
    aside += ".damaged-" + std::to_string(support::Clock::real()->unix_time_secs());
    for (int n = 1; std::filesystem::exists(aside, ec); ++n) {
      aside = dir;
      aside += ".damaged-" + std::to_string(support::Clock::real()->unix_time_secs()) + "-" + std::to_string(n);
    }
    if (!std::filesystem::exists(dir, ec)) {
      aside.clear();  // a lost index leaves nothing to keep
    } else {
      std::filesystem::rename(dir, aside, ec);
      if (ec) {
        // The text is kept in the repair state as well as returned. mended stays as it was, so the
        // replacement can be tried again.
        std::lock_guard rl(repair_mu_);
        repair_.repair_error = "INDEX_MOVE_ASIDE_FAILED|" + ec.message();
        return support::err(repair_.repair_error);
      }
      VX_WARN(kTarget, "[INDEXER] Damaged index moved aside: {} -> {}", dir.string(), aside.string());
    }
  }
  // open_mu_ has been released by now, as open_engine locks it itself and a std::mutex cannot be
  // taken twice by one thread. The callback runs with neither mutex held, after the old directory
  // has gone and before the new index exists.
  if (before_open) before_open();
  if (auto st = open_engine(dir, std::move(options)); !st.ok()) {
    std::lock_guard rl(repair_mu_);
    repair_.repair_error = "INDEX_RECREATE_FAILED|" + st.error();
    return support::err(repair_.repair_error);
  }
  std::lock_guard rl(repair_mu_);
  // A damage met again before the last rebuild was complete: that copy goes with this one.
  if (!repair_.aside.empty()) earlier_asides_.push_back(repair_.aside);
  repair_.aside = aside;
  repair_.repair_error.clear();
  // Lets verify_files run again and report_damage accept new damage, both of which hold back while
  // a repair is open.
  repair_.mended = true;
  // The new index is empty until every row is indexed again: the rebuild is under way from here,
  // not only once the rows are queued (health said "healthy" over an empty index meanwhile).
  repair_.rebuilding = true;
  return aside;
}

// Errors that are not damage are dropped here. The text overload makes no such check, so its
// callers must have settled that already.
bool FtsEngineHandle::report_damage(const lumbra::LumbraError& e) const {
  if (!is_index_damage(e)) return false;
  return report_damage(e.display());
}

// Returns true only to the caller whose report opens a repair. Further reports get false until the
// index is replaced, so many failing searches start the handler once.
bool FtsEngineHandle::report_damage(std::string text) const {
  std::function<void()> handler;
  {
    std::lock_guard rl(repair_mu_);
    if (!ready() || (repair_.while_open && !repair_.mended)) return false;  // already known
    repair_.damage = std::move(text);
    repair_.while_open = true;
    repair_.mended = false;
    repair_.repair_error.clear();
    // Copied under the mutex and used after it is released, since the handler may call methods
    // that lock it.
    handler = damage_handler_;
  }
  // repair_state locks repair_mu_ too, so this has to stay outside the block above; text was moved
  // from and can no longer be logged.
  VX_ERROR(kTarget, "[INDEXER] Index damaged while open: {}", repair_state().damage);
  if (!handler) return true;
  // The handler gets its own thread because this may be the actor's: calling replace_damaged_index
  // from there would wait for the actor to retire while occupying it.
  auto st = support::thread::spawn_detached("fts-index-damage", std::move(handler));
  if (!st.ok()) VX_WARN(kTarget, "[INDEXER] Failed to start the index repair: {}", st.error());
  return true;
}

// Returns an empty pass with no engine open or while a repair is pending. Damage found here also
// sets damaged_, which stops searcher() until a new engine opens; damage reported by the actor
// does not set that flag.
IndexVerifier::Pass FtsEngineHandle::verify_files(std::uint64_t byte_budget) {
  auto* e = engine();
  if (!e) return {};
  {
    std::lock_guard rl(repair_mu_);
    if (repair_.while_open && !repair_.mended) return {};  // being mended
  }
  // The verifier is one object shared by all calls, so passes run one at a time; it is taken after
  // the check above and before repair_mu_ in report_damage.
  std::lock_guard vl(verify_mu_);
  auto pass = verifier_.run(e->index, dir_, byte_budget);
  if (pass.damage) {
    damaged_.store(true, std::memory_order_release);  // a file the searches read: no longer served
    (void)report_damage(*pass.damage);
  }
  return pass;
}

IndexRepairState FtsEngineHandle::repair_state() const {
  std::lock_guard rl(repair_mu_);
  return repair_;
}

void FtsEngineHandle::mark_rebuild_queued() {
  std::lock_guard rl(repair_mu_);
  repair_.rebuilding = true;
}

// The paths are taken out under the mutex and deleted after it is released, as removing a large
// directory can be slow and would hold up repair_state. A second call finds nothing left to
// delete; a failed removal is logged and not tried again.
void FtsEngineHandle::finish_repair() {
  std::vector<std::filesystem::path> asides;
  {
    std::lock_guard rl(repair_mu_);
    repair_.rebuilding = false;
    // After two damages in one rebuild, the first copy is in earlier_asides_ and the second in
    // repair_.aside; both go now.
    asides = std::exchange(earlier_asides_, {});
    if (!repair_.aside.empty()) asides.push_back(std::exchange(repair_.aside, {}));
  }
  for (const auto& aside : asides) {
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    if (ec) VX_WARN(kTarget, "[INDEXER] Failed to remove the damaged index {}: {}", aside.string(), ec.message());
    else VX_INFO(kTarget, "[INDEXER] Index rebuilt; the damaged copy {} was removed", aside.string());
  }
}

// 0 and 1 both mean no pool, so an unknown core count from default_search_threads is a valid
// argument.
lumbra::LResult<lumbra::core::Executor> make_search_threads(std::size_t threads) {
  if (threads < 2) return lumbra::core::Executor::single_thread();
  return lumbra::core::Executor::multi_thread(threads, "search-");
}

// 16 cores give 4, 6 give 3 and 2 give 1. hardware_concurrency may return 0 when the count is
// unknown, which gives 0.
std::size_t EngineOptions::default_search_threads() {
  // Half the cores, at most 4: a search's segments are few and the machine is shared.
  return std::min<std::size_t>(4, std::thread::hardware_concurrency() / 2);
}

const lumbra::core::Executor& FtsEngineHandle::search_threads() const {
  // Static, so that the reference returned without an engine outlives the call.
  static const lumbra::core::Executor caller = lumbra::core::Executor::single_thread();
  auto* e = engine();
  return e ? e->search_threads : caller;
}

const FileIndexFields* FtsEngineHandle::fields() const {
  auto* e = engine();
  return e ? &e->fields : nullptr;
}
const lumbra::index::Index* FtsEngineHandle::index() const {
  auto* e = engine();
  return e ? &e->index : nullptr;
}
std::shared_ptr<lumbra::index::IndexReader> FtsEngineHandle::reader() const {
  auto* e = engine();
  return e ? e->reader : nullptr;
}
// Gives null when no engine is open or damage was found, so callers must check it. The searcher is
// the one from the reader's last reload, which means uncommitted writes do not show.
std::shared_ptr<const lumbra::index::Searcher> FtsEngineHandle::searcher() const {
  auto* e = engine();
  if (!e || damaged_.load(std::memory_order_acquire)) return nullptr;
  // A file written to since it was opened is checked again before this search reads it.
  if (auto v = e->index.directory().verify_changed_files(); !v.ok()) {
    // Set before the report, so that other searches stop at once and do not wait for the repair to
    // begin.
    damaged_.store(true, std::memory_order_release);
    (void)report_damage(lumbra::LumbraError(std::move(v).error()));
    return nullptr;
  }
  return e->reader->searcher();
}
std::shared_ptr<FtsActorStatusStore> FtsEngineHandle::status() const {
  auto* e = engine();
  return e ? e->status : nullptr;
}
std::size_t FtsEngineHandle::channel_len() const {
  auto* e = engine();
  return e ? e->len_probe.len() : 0;
}

// Callers on the write paths record Submitted first, so a refused write leaves two events,
// Submitted and then Rejected. The freeze is looked at only here, before sending; a request
// already queued is not called back.
support::Status FtsEngineHandle::reject_if_write_frozen(FtsWriteOp op, const FtsWriteOpDetail& detail) {
  auto* e = engine();
  if (!e || !e->freeze_depth || e->freeze_depth() == 0) return support::ok_status();
  e->status->record_write_event(op, FtsWriteStage::Send, detail, FtsWriteStatus::Rejected, kFrozen);
  return support::err(kFrozen);
}

// Gives the event and the caller the same "CODE|message" text, and still returns it when there is
// no engine to record the event.
std::string FtsEngineHandle::record_failed_write(FtsWriteOp op, FtsWriteStage stage, FtsWriteOpDetail detail,
                                                 const std::string& message) {
  std::string text = error_code_of(FtsActorError{FtsActorError::Kind::ActorUnavailable, message});
  if (auto* e = engine()) e->status->record_write_event(op, stage, std::move(detail), FtsWriteStatus::Error, text);
  return text;
}

// The error kind tells how far the commit came. SendFailed means the actor never got it;
// RecvFailed means it was queued but no answer came, so whether it was committed is unknown;
// EngineError means the engine failed it or a freeze refused it. With skip_freeze_check the
// request goes out even during a freeze.
lumbra::Result<lumbra::Opstamp, ActorCallError> FtsEngineHandle::send_commit(bool skip_freeze_check) {
  using K = ActorCallError::Kind;
  auto* e = engine();
  if (!e) return lumbra::fail(ActorCallError{kNotInitialized, K::SendFailed});
  auto [tx, rx] = support::oneshot::channel<lumbra::LResult<lumbra::Opstamp>>();
  e->status->record_write_event(FtsWriteOp::Commit, FtsWriteStage::Send, {}, FtsWriteStatus::Submitted);
  if (!skip_freeze_check)
    if (auto r = reject_if_write_frozen(FtsWriteOp::Commit, {}); !r.ok())
      return lumbra::fail(ActorCallError{r.error(), K::EngineError});
  if (e->requests.send(CommitRequest{std::move(tx)}) != support::chan::SendStatus::Ok) {
    e->status->record_write_event(FtsWriteOp::Commit, FtsWriteStage::Send, {}, FtsWriteStatus::Error, kSendClosed);
    return lumbra::fail(ActorCallError{kSendClosed, K::SendFailed});
  }
  // Blocks until the actor answers or drops its end, so this must not be called on the actor's own
  // thread.
  auto reply = rx.recv();
  if (!reply) {
    e->status->record_write_event(FtsWriteOp::Commit, FtsWriteStage::Recv, {}, FtsWriteStatus::Error, kRecvClosed);
    return lumbra::fail(ActorCallError{kRecvClosed, K::RecvFailed});
  }
  if (!reply->ok()) return lumbra::fail(ActorCallError{reply->error().display(), K::EngineError});
  // The first star opens the received reply, the second the result inside it, which was checked
  // just above.
  return **reply;
}

support::Result<std::uint64_t> FtsEngineHandle::request_delete_all() {
  auto* e = engine();
  if (!e) return support::err(kNotInitialized);
  auto [tx, rx] = support::oneshot::channel<lumbra::LResult<lumbra::Opstamp>>();
  e->status->record_write_event(FtsWriteOp::DeleteAllDocuments, FtsWriteStage::Send, {}, FtsWriteStatus::Submitted);
  VX_TRY(reject_if_write_frozen(FtsWriteOp::DeleteAllDocuments, {}));
  if (e->requests.send(DeleteAllRequest{std::move(tx)}) != support::chan::SendStatus::Ok) {
    e->status->record_write_event(FtsWriteOp::DeleteAllDocuments, FtsWriteStage::Send, {}, FtsWriteStatus::Error,
                                  kSendClosed);
    return support::err(kSendClosed);
  }
  auto reply = rx.recv();
  if (!reply) {
    e->status->record_write_event(FtsWriteOp::DeleteAllDocuments, FtsWriteStage::Recv, {}, FtsWriteStatus::Error,
                                  kRecvClosed);
    return support::err(kRecvClosed);
  }
  if (!reply->ok()) return support::err(reply->error().display());
  return std::uint64_t{**reply};
}

support::Status FtsEngineHandle::send_upsert(std::uint32_t file_id, lumbra::StoredDoc doc, FtsWriteOpDetail detail,
                                             std::optional<WriteGuardCheck> guard) {
  std::vector<Upsert> one;
  one.push_back(Upsert{file_id, std::move(doc), std::move(detail), std::move(guard)});
  // send_upserts returns one status per write, so front() exists for this single one.
  return std::move(send_upserts(std::move(one)).front());
}

// The status at position i belongs to writes[i]. One write's failure does not fail the others, but
// if the request cannot be sent, every write in it gets the send error.
std::vector<support::Status> FtsEngineHandle::send_upserts(std::vector<Upsert> writes) {
  std::vector<support::Status> out(writes.size(), support::ok_status());
  auto* e = engine();
  if (!e) {
    for (auto& s : out) s = support::err(kNotInitialized);
    return out;
  }
  struct Sent {
    std::size_t at;
    FtsWriteOpDetail detail;
    support::oneshot::Receiver<ActorResult> rx;
  };
  std::vector<Sent> sent;
  sent.reserve(writes.size());
  UpsertBatchRequest batch;
  batch.writes.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Upsert& w = writes[i];
    lumbra::Term term = lumbra::Term::from_field_u64(e->fields.file_id, w.file_id);
    auto [tx, rx] = support::oneshot::channel<ActorResult>();
    e->status->record_write_event(FtsWriteOp::UpsertDocument, FtsWriteStage::Send, w.detail, FtsWriteStatus::Submitted);
    // Checked for each write: if a freeze begins after the first of three, that one is still sent
    // and the other two return the freeze error.
    if (auto frozen = reject_if_write_frozen(FtsWriteOp::UpsertDocument, w.detail); !frozen.ok()) {
      out[i] = std::move(frozen);
      continue;
    }
    // The detail is copied here because the next statement moves the original into the request,
    // and a failure event may need it later.
    sent.push_back(Sent{i, w.detail, std::move(rx)});
    batch.writes.push_back(
        UpsertDocumentRequest{std::move(w.detail), std::move(w.guard), std::move(term), std::move(w.doc), std::move(tx)});
  }
  // One request: a delete or another write of the same file sent meanwhile cannot come between
  // the writes, whose guards may share one check.
  const bool delivered =
      batch.writes.empty() ||
      (batch.writes.size() == 1 ? e->requests.send(std::move(batch.writes.front()))
                                : e->requests.send(std::move(batch))) == support::chan::SendStatus::Ok;
  // Only writes that were put in the request are overwritten; those refused by a freeze keep their
  // own error.
  if (!delivered) {
    for (auto& s : sent)
      out[s.at] = support::err(record_failed_write(FtsWriteOp::UpsertDocument, FtsWriteStage::Send, s.detail, kSendClosed));
    return out;
  }
  // Each write has its own oneshot, so waiting in order works whatever order the actor answers in.
  for (auto& s : sent) {
    auto reply = s.rx.recv();
    if (!reply)
      out[s.at] = support::err(record_failed_write(FtsWriteOp::UpsertDocument, FtsWriteStage::Recv, s.detail, kRecvClosed));
    else if (!reply->ok())
      out[s.at] = support::err(error_code_of(reply->error()));
  }
  return out;
}

support::Status FtsEngineHandle::delete_by_file_id(std::uint32_t file_id, std::optional<FtsWriteOpDetail> detail,
                                                   std::optional<DeleteTiming> timing) {
  auto* e = engine();
  if (!e) return support::err(kNotInitialized);
  lumbra::Term term = lumbra::Term::from_field_u64(e->fields.file_id, file_id);
  // A plain copy for the events; the request below carries the optional itself, so an absent
  // detail stays absent for the actor.
  const FtsWriteOpDetail d = detail.value_or(FtsWriteOpDetail{});
  auto [tx, rx] = support::oneshot::channel<lumbra::Result<lumbra::Opstamp, FtsActorError>>();
  e->status->record_write_event(FtsWriteOp::DeleteTerm, FtsWriteStage::Send, d, FtsWriteStatus::Submitted);
  VX_TRY(reject_if_write_frozen(FtsWriteOp::DeleteTerm, d));
  // The clock readings are passed along only if the caller gave a timing and that debug target is
  // on.
  const bool timed = timing && support::log::enabled(support::log::Level::Debug, "fts_delete_perf");
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  if (timed) sent_at = std::chrono::steady_clock::now();
  if (e->requests.send(DeleteTermRequest{detail, std::nullopt, std::move(term), timed ? timing : std::nullopt, sent_at,
                                         std::move(tx)}) !=
      support::chan::SendStatus::Ok)
    return support::err(record_failed_write(FtsWriteOp::DeleteTerm, FtsWriteStage::Send, d, kSendClosed));
  // Taken after the send, so wait_us leaves out time spent in send itself and covers the wait for
  // the actor's answer.
  const auto after_send = std::chrono::steady_clock::now();
  auto reply = rx.recv();
  if (!reply) return support::err(record_failed_write(FtsWriteOp::DeleteTerm, FtsWriteStage::Recv, d, kRecvClosed));
  if (timed)
    VX_DEBUG("fts_delete_perf", "reply file_id={} attempt={} wait_us={} accepted={}", timing->file_id, timing->attempt,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - after_send).count(),
             reply->ok());
  if (!reply->ok()) return support::err(error_code_of(reply->error()));
  return support::ok_status();
}

// The common path of both merge requests: make receives the reply sender and wraps it in the right
// request. It is called at most once, and only after the freeze check. Unlike the writes, no
// Submitted event is recorded here.
support::Result<MaintenanceOutcome> FtsEngineHandle::ask_for_merge(
    const std::function<FtsActorRequest(Reply<lumbra::LResult<MaintenanceOutcome>>)>& make) {
  auto* e = engine();
  if (!e) return support::err(kNotInitialized);
  VX_TRY(reject_if_write_frozen(FtsWriteOp::MaybeMergeMaintenance, {}));
  auto [tx, rx] = support::oneshot::channel<lumbra::LResult<MaintenanceOutcome>>();
  if (e->requests.send(make(std::move(tx))) != support::chan::SendStatus::Ok) return support::err(kSendClosed);
  auto reply = rx.recv();
  if (!reply) return support::err(kRecvClosed);
  if (!reply->ok()) return support::err(reply->error().display());
  return **reply;
}

support::Result<MaintenanceOutcome> FtsEngineHandle::request_segment_maintenance(std::string segment_id) {
  return ask_for_merge([&](Reply<lumbra::LResult<MaintenanceOutcome>> tx) -> FtsActorRequest {
    // segment_id can be moved out although it is captured by reference, because ask_for_merge
    // calls this no more than once and returns before the parameter ends.
    return MaintenanceRequest{std::move(segment_id), std::move(tx)};
  });
}

support::Result<MaintenanceOutcome> FtsEngineHandle::request_compaction() {
  return ask_for_merge([](Reply<lumbra::LResult<MaintenanceOutcome>> tx) -> FtsActorRequest {
    return CompactionRequest{std::move(tx)};
  });
}

// Has no freeze check, since drain_and_request may call it while its caller holds the write
// freeze.
support::Status FtsEngineHandle::barrier() {
  auto* e = engine();
  if (!e) return support::err(kNotInitialized);
  auto [tx, rx] = support::oneshot::channel<bool>();
  if (e->requests.send(BarrierRequest{std::move(tx)}) != support::chan::SendStatus::Ok) return support::err(kSendClosed);
  // The arrival of the answer is what counts, not the bool in it; an empty result means the actor
  // dropped the request unanswered.
  if (!rx.recv()) return support::err(kRecvClosed);
  VX_DEBUG(kTarget, "[FTS] Barrier answered by the index actor");
  return support::ok_status();
}

}  // namespace tessaro_lib::fts_engine
