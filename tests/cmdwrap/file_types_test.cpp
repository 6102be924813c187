// The file-type tree commands against the seeded tree: adding under a parent of depth 0 or 1,
// renaming and deleting custom types only, and the registry following the changes.
#include <fmt/format.h>

#include "config_cmds/file_types.h"
#include "ext_registry.h"
#include "fixture.h"

using namespace cmdtest;

namespace {

// Fixture for tests that run the commands through `shell` and then read the tables with direct
// SQL. Test rows follow fixed patterns, tag names from `ftt_`, extensions from `zz` and file ids
// from 9500, because TearDown finds what to delete by those patterns. A row outside them would
// survive into the next test unless the test removes it itself.
struct FileTypes : Bound {
  void TearDown() override {
    // Links go before the files and tags they point to, and tags whose parent is also a test tag
    // go before the remaining ones, so no delete leaves a row pointing at a missing parent.
    exec("DELETE FROM extension_registry WHERE ext LIKE 'zz%'; DELETE FROM file_tags WHERE file_id >= 9500;"
         "DELETE FROM files WHERE id >= 9500; DELETE FROM tags WHERE name LIKE 'ftt_%' AND parent_id IS NOT NULL "
         "AND parent_id IN (SELECT id FROM tags WHERE name LIKE 'ftt_%'); DELETE FROM tags WHERE name LIKE 'ftt_%';");
  }
  // An ASSERT here returns from this helper, not from the calling test, which carries on with the
  // failure recorded.
  static void exec(const std::string& sql) {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok()) << c.error();
    auto r = c.value().get().execute_batch(sql);
    ASSERT_TRUE(bool(r)) << r.error();
  }
  // Gives -1 when no tag has the name, so the tests use -1 to assert that a tag is gone.
  static std::int64_t id_of(const std::string& name) {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    auto v = support::sqlite::query_i64(c.value().get(), "SELECT id FROM tags WHERE name = ?1", {support::sqlite::Value(name)});
    return v ? *v : -1;
  }
  static std::string text(const std::string& sql) {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    auto v = support::sqlite::query_text(c.value().get(), sql);
    return v ? *v : std::string("<none>");
  }
  static std::int64_t count(const std::string& sql) {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    auto v = support::sqlite::query_i64(c.value().get(), sql);
    return v ? *v : -1;
  }
  // Returns the raw result so that a caller can pass it to either `answer` or `rejection`. An
  // empty `parent` is sent as an explicit JSON null, not as a missing key.
  CallResult add(std::optional<std::int64_t> parent, const std::string& name) {
    return shell->call("add_custom_file_type", json{{"parentId", parent ? json(*parent) : json(nullptr)}, {"name", name}}.dump());
  }
};

TEST_F(FileTypes, AddUnderParentsOfDepthZeroOrOne) {
  const std::int64_t root = id_of("ft_root"), office = id_of("ft_office"), word = id_of("ft_word_doc");
  ASSERT_GT(root, 0);
  ASSERT_GT(word, 0);
  // The five adds run while this list is being built, before the loop compares anything. They can
  // share the name `ftt_a` because none of them may store a row.
  const std::vector<std::pair<CallResult, std::string>> refused = {
      {add(std::nullopt, "ftt_a"), "FILE_TYPE_INVALID_PARENT"},
      {add(word, "ftt_a"), "FILE_TYPE_INVALID_PARENT"},  // depth 2
      {add(999999, "ftt_a"), "FILE_TYPE_INVALID_PARENT"},
      {add(root, "   "), "FILE_TYPE_INVALID_TARGET"},
      {add(root, "ft_pdf"), "FILE_TYPE_INVALID_TARGET"},  // names are unique over all tags
  };
  for (const auto& [r, text] : refused) EXPECT_EQ(rejection(r), text);
  // A refusal must also leave no row behind, whichever check caused it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name LIKE 'ftt_%'"), 0);

  json top = answer(add(root, "  ftt_top  "));
  ASSERT_TRUE(top.is_number_integer());
  EXPECT_EQ(id_of("ftt_top"), top.get<std::int64_t>()) << "stored trimmed";
  EXPECT_EQ(text(fmt::format("SELECT type || '/' || tag_category FROM tags WHERE id = {}", top.get<std::int64_t>())),
            "custom/file_type");
  // `ft_office` is at depth 1, so this leaf lands at depth 2, the deepest level, and the next add
  // beneath it is refused.
  EXPECT_TRUE(answer(add(office, "ftt_leaf")).is_number_integer());
  EXPECT_EQ(rejection(add(id_of("ftt_leaf"), "ftt_deeper")), "FILE_TYPE_INVALID_PARENT");
  // `rfind` with position 0 matches at the start alone, so 0 means the message begins with this
  // prefix; the detail after it is left open. The string "1" is not accepted as an integer id.
  EXPECT_EQ(rejection(shell->call("add_custom_file_type", R"({"parentId":"1","name":"x"})"))
                .rfind("invalid args `parentId` for command `add_custom_file_type`: ", 0),
            0u);
}

TEST_F(FileTypes, RenameMovesTheMappingAndClearsTheLabel) {
  const std::int64_t office = id_of("ft_office");
  const std::int64_t mine = answer(add(office, "ftt_mine")).get<std::int64_t>();
  // Puts a label in place so that its clearing can be seen.
  exec(fmt::format("UPDATE tags SET i18n_key = 'k' WHERE id = {}", mine));
  // Two rows share the tag, so a rename that moved just one of them would fail the count of 2
  // below.
  exec("INSERT INTO extension_registry (ext, icon_type, semantic_tag) VALUES ('zz1', 'doc', 'ftt_mine'), "
       "('zz2', 'doc', 'ftt_mine')");
  auto rename = [&](std::int64_t id, const std::string& name) {
    return shell->call("update_file_type", json{{"id", id}, {"newName", name}}.dump());
  };

  // The tag's own name does not count as a duplicate, and the rename still goes through far enough
  // to clear the label.
  EXPECT_TRUE(answer(rename(mine, "ftt_mine")).is_null()) << "the same name";
  // `coalesce` turns SQL NULL into the text 'null', which tells a cleared label from a missing
  // row.
  EXPECT_EQ(text(fmt::format("SELECT coalesce(i18n_key, 'null') FROM tags WHERE id = {}", mine)), "null");
  EXPECT_TRUE(answer(rename(mine, " ftt_renamed ")).is_null());
  EXPECT_EQ(id_of("ftt_renamed"), mine);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_registry WHERE semantic_tag = 'ftt_renamed'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_registry WHERE semantic_tag = 'ftt_mine'"), 0);
  // `zz1` was inserted by direct SQL under the old name, so finding it here under the new one
  // shows that the command refreshed the in-memory copy as well as the table.
  EXPECT_EQ(ext_registry::snapshot()->at("zz1").semantic_tag, "ftt_renamed") << "the registry is reloaded";

  EXPECT_EQ(rejection(rename(office, "ftt_x")), "FILE_TYPE_SYSTEM_PROTECTED");
  EXPECT_EQ(id_of("ft_office"), office);
  EXPECT_EQ(rejection(rename(mine, "")), "FILE_TYPE_INVALID_TARGET");
  EXPECT_EQ(rejection(rename(mine, "ft_pdf")), "FILE_TYPE_INVALID_TARGET");
  EXPECT_EQ(rejection(rename(999999, "ftt_x")), "FILE_TYPE_INVALID_TARGET");
  // This tag exists but its category is not `file_type`, so it is refused with the same code as an
  // unknown id.
  exec("INSERT INTO tags (name, tag_category) VALUES ('ftt_keyword', 'custom')");
  EXPECT_EQ(rejection(rename(id_of("ftt_keyword"), "ftt_y")), "FILE_TYPE_INVALID_TARGET");

  // A cycle of parent links makes the depth unmeasurable.
  const std::int64_t a = answer(add(id_of("ft_root"), "ftt_cycle_a")).get<std::int64_t>();
  const std::int64_t b = answer(add(a, "ftt_cycle_b")).get<std::int64_t>();
  // Now a's parent is b and b's parent is a, so a walk up the parents never reaches a root. The
  // rename must end with a refusal, not loop, although the new name is valid and free.
  exec(fmt::format("UPDATE tags SET parent_id = {} WHERE id = {}", b, a));
  EXPECT_EQ(rejection(rename(a, "ftt_z")), "FILE_TYPE_INVALID_TARGET");
  // Opens the loop again: a becomes parentless with b beneath it, which TearDown removes as child
  // first, then parent.
  exec(fmt::format("UPDATE tags SET parent_id = NULL WHERE id = {}", a));
}

TEST_F(FileTypes, DeleteRemovesCustomSubtreesOnly) {
  const std::int64_t root = id_of("ft_root");
  const std::int64_t parent = answer(add(root, "ftt_parent")).get<std::int64_t>();
  const std::int64_t child = answer(add(parent, "ftt_child")).get<std::int64_t>();
  // One extension for the parent and one for the child, to show that the delete clears mappings
  // across the subtree and not just for the tag named in the call.
  exec("INSERT INTO extension_registry (ext, icon_type, semantic_tag) VALUES ('zz3', 'doc', 'ftt_parent'), "
       "('zz4', 'doc', 'ftt_child')");
  exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) VALUES "
       "(9500, '/ftt/a.zz4', 'a.zz4', 'h', 0, 0, 0)");
  exec(fmt::format("INSERT INTO file_tags (file_id, tag_id, source) VALUES (9500, {}, 'system')", child));
  auto del = [&](std::int64_t id) { return shell->call("delete_file_type", json{{"id", id}}.dump()); };

  // A system type anywhere below protects the whole subtree.
  const std::int64_t guarded = answer(add(root, "ftt_guarded")).get<std::int64_t>();
  // Written by SQL because the add command creates custom types. `ftt_guarded` is itself custom,
  // so the system child is the sole reason for the refusal.
  exec(fmt::format("INSERT INTO tags (name, type, tag_category, parent_id) VALUES ('ftt_sys', 'system', 'file_type', {})",
                   guarded));
  EXPECT_EQ(rejection(del(guarded)), "FILE_TYPE_SYSTEM_PROTECTED");
  EXPECT_EQ(id_of("ftt_guarded"), guarded);
  EXPECT_EQ(rejection(del(root)), "FILE_TYPE_SYSTEM_PROTECTED");
  EXPECT_EQ(rejection(del(999999)), "FILE_TYPE_INVALID_TARGET");

  // Deleting the parent has to take the child, both registry rows and the file's link to the child
  // with it; the checks below cover each in turn.
  EXPECT_TRUE(answer(del(parent)).is_null());
  EXPECT_EQ(id_of("ftt_parent"), -1);
  EXPECT_EQ(id_of("ftt_child"), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_registry WHERE ext IN ('zz3', 'zz4')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_tags WHERE file_id = 9500"), 0);
  EXPECT_EQ(ext_registry::snapshot()->count("zz4"), 0u);
  EXPECT_EQ(id_of("ft_root"), root);
}

TEST_F(FileTypes, MappingReplacesTheLeafsExtensionsAndRetagsActiveFiles) {
  const std::int64_t leaf = answer(add(id_of("ft_office"), "ftt_leaf")).get<std::int64_t>();
  const std::int64_t pdf = id_of("ft_pdf");
  // Gives `zzb` an owner first, so that mapping it to the leaf has to take it away from `ft_pdf`.
  exec("INSERT INTO extension_registry (ext, icon_type, semantic_tag) VALUES ('zzb', 'pdf', 'ft_pdf')");
  exec("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, accessed_at, status) VALUES "
       "(9501, '/ftt/a.zza', 'a.zza', 'zza', 'h', 0, 0, 0, 'active'), (9502, '/ftt/b.zzb', 'b.zzb', 'zzb', 'h', 0, 0, 0, "
       "'active')");
  // Both files start out tagged `ft_pdf`, so the later checks prove that the old tag was replaced
  // and not merely joined by a second one.
  exec(fmt::format("INSERT INTO file_tags (file_id, tag_id, source) VALUES (9501, {0}, 'system'), (9502, {0}, 'system')", pdf));
  auto map = [&](const std::string& tag, json exts) {
    return shell->call("update_extension_mapping", json{{"tagName", tag}, {"extensions", exts}, {"iconType", "mine"}}.dump());
  };
  // Returns the tag's name when the file has exactly one tag, otherwise the count in angle
  // brackets: `<0>` for none, `<2>` for two.
  auto tags_of = [&](int file) {
    return count(fmt::format("SELECT COUNT(*) FROM file_tags WHERE file_id = {}", file)) == 1
               ? text(fmt::format("SELECT t.name FROM file_tags ft JOIN tags t ON t.id = ft.tag_id WHERE ft.file_id = {}", file))
               : std::string("<") + std::to_string(count(fmt::format("SELECT COUNT(*) FROM file_tags WHERE file_id = {}", file))) + ">";
  };

  // Extensions are trimmed, lose the leading dot and are lowercased. ".ZZA" and " zza " both
  // become `zza` and are stored once, " .Zzb " becomes `zzb`, and "" and " . " come out empty and
  // are dropped.
  EXPECT_TRUE(answer(map("ftt_leaf", {".ZZA", " zza ", " .Zzb ", "", " . "})).is_null());
  EXPECT_EQ(text("SELECT group_concat(ext || ':' || icon_type, ',') FROM (SELECT ext, icon_type FROM extension_registry "
                 "WHERE semantic_tag = 'ftt_leaf' ORDER BY ext)"),
            "zza:mine,zzb:mine");
  EXPECT_EQ(tags_of(9501), "ftt_leaf");
  EXPECT_EQ(tags_of(9502), "ftt_leaf") << "zzb moved from ft_pdf";
  EXPECT_EQ(ext_registry::snapshot()->at("zzb").semantic_tag, "ftt_leaf");

  // An empty list is a valid request that removes the type's mappings; file 9501 then loses its
  // tag too.
  EXPECT_TRUE(answer(map("ftt_leaf", json::array())).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_registry WHERE semantic_tag = 'ftt_leaf'"), 0);
  EXPECT_EQ(tags_of(9501), "<0>") << "no type owns zza any more";

  // With a child beneath it, `ftt_leaf` is no longer a leaf and joins the refused names below. "
  // ft_pdf" is there because the tag name, unlike the extensions, is not trimmed.
  exec(fmt::format("INSERT INTO tags (name, type, tag_category, parent_id) VALUES ('ftt_below', 'custom', 'file_type', {})", leaf));
  for (const std::string bad : {"ft_office", "ft_root", "ftt_leaf", " ft_pdf", "ftt_none"})
    EXPECT_EQ(rejection(map(bad, {"zzc"})), "FILE_TYPE_INVALID_TARGET") << bad;
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_registry WHERE ext = 'zzc'"), 0);
}

// The screen sends the generic icon "file" with every edit of a type's extensions.
TEST_F(FileTypes, EditingATypesExtensionsKeepsHowItsFilesAreShown) {
  answer(add(id_of("ft_office"), "ftt_text"));
  answer(add(id_of("ft_office"), "ftt_mixed"));
  // `ftt_text` has one icon across its rows, while `ftt_mixed` has two, so only the first has a
  // shared kind to pass on to new extensions.
  exec("INSERT INTO extension_registry (ext, icon_type, semantic_tag) VALUES ('zz1', 'text', 'ftt_text'), "
       "('zz2', 'text', 'ftt_text'), ('zz3', 'text', 'ftt_mixed'), ('zz4', 'image', 'ftt_mixed'), ('zz9', 'pdf', 'ft_pdf')");
  struct Case {
    std::string tag;
    json exts;
    std::string rows;  // the type's rows afterwards, ext:icon
  };
  // The cases run in order on the same tables. The second relies on `zz5` stored by the first,
  // drops `zz2` by leaving it out, and takes `zz9` from `ft_pdf` with its pdf icon.
  const std::vector<Case> cases = {
      {"ftt_text", {"zz1", "zz2", ".ZZ5"}, "zz1:text,zz2:text,zz5:text"},  // a new one takes the type's kind
      {"ftt_text", {"zz1", "zz5", "zz9"}, "zz1:text,zz5:text,zz9:pdf"},    // one taken over keeps its own
      {"ftt_mixed", {"zz3", "zz4", "zz6"}, "zz3:text,zz4:image,zz6:file"},  // no shared kind: the one sent
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(answer(shell->call("update_extension_mapping", json{{"tagName", c.tag}, {"extensions", c.exts}, {"iconType", "file"}}.dump()))
                    .is_null());
    EXPECT_EQ(text("SELECT group_concat(ext || ':' || icon_type, ',') FROM (SELECT ext, icon_type FROM extension_registry "
                   "WHERE semantic_tag = '" + c.tag + "' ORDER BY ext)"),
              c.rows)
        << c.exts.dump();
  }
  auto reg = ext_registry::snapshot();
  EXPECT_EQ(ext_registry::kind_for(*reg, "zz1", false), "text");
  // The category list comes back as text, so the search includes the quotes to match `zz5` as a
  // whole entry. `value_or` turns a missing category into a failed check.
  EXPECT_NE(ext_registry::category_extensions(*reg, "document").value_or("").find("\"zz5\""), std::string::npos);
}

TEST_F(FileTypes, AFailurePartWayLosesNothing) {
  const std::int64_t leaf = answer(add(id_of("ft_office"), "ftt_leaf")).get<std::int64_t>();
  exec("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, accessed_at, status) VALUES "
       "(9503, '/ftt/c.zzold', 'c.zzold', 'zzold', 'h', 0, 0, 0, 'active')");
  auto map = [&](json exts) {
    return shell->call("update_extension_mapping",
                       json{{"tagName", "ftt_leaf"}, {"extensions", exts}, {"iconType", "mine"}}.dump());
  };
  // Sets the state that the failed call must leave intact: `zzold` mapped to the leaf and file
  // 9503 tagged with it.
  ASSERT_TRUE(answer(map({"zzold"})).is_null());
  ASSERT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_tags WHERE file_id = 9503 AND tag_id = {}", leaf)), 1);
  // The second insert fails after the old rows were deleted and the first new one written.
  exec("CREATE TRIGGER ftt_fail_insert BEFORE INSERT ON extension_registry WHEN NEW.ext = 'zzz' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_NE(rejection(map({"zza", "zzz"})).find("injected"), std::string::npos);
  // TearDown deletes rows, not triggers, so each trigger has to be dropped within the test.
  exec("DROP TRIGGER ftt_fail_insert");
  // The result is exactly `zzold`: the deleted row is back and `zza`, written before the failure,
  // is gone.
  EXPECT_EQ(text("SELECT group_concat(ext) FROM extension_registry WHERE semantic_tag = 'ftt_leaf'"), "zzold");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_tags WHERE file_id = 9503 AND tag_id = {}", leaf)), 1);

  // A delete that fails at the parent keeps the child and both names' registry rows.
  const std::int64_t parent = answer(add(id_of("ft_root"), "ftt_parent")).get<std::int64_t>();
  answer(add(parent, "ftt_child"));
  exec("INSERT INTO extension_registry (ext, icon_type, semantic_tag) VALUES ('zz5', 'doc', 'ftt_parent'), "
       "('zz6', 'doc', 'ftt_child')");
  exec("CREATE TRIGGER ftt_fail_delete BEFORE DELETE ON tags WHEN OLD.name = 'ftt_parent' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Here the database error is reported as a plain refusal code, whereas the mapping command
  // passes the injected text through.
  EXPECT_EQ(rejection(shell->call("delete_file_type", json{{"id", parent}}.dump())), "FILE_TYPE_INVALID_TARGET");
  exec("DROP TRIGGER ftt_fail_delete");
  EXPECT_NE(id_of("ftt_child"), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_registry WHERE ext IN ('zz5', 'zz6')"), 2);
}

TEST_F(FileTypes, ResetRestoresTheBuiltInTreeAndRegistry) {
  answer(add(id_of("ft_office"), "ftt_custom"));
  // Moves a built-in extension to a custom type, so the reset has to restore a changed row as well
  // as remove a tag.
  answer(shell->call("update_extension_mapping", R"({"tagName":"ftt_custom","extensions":["pdf"],"iconType":"x"})"));
  EXPECT_TRUE(answer(shell->call("reset_file_types")).is_null());
  EXPECT_EQ(id_of("ftt_custom"), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE tag_category = 'file_type' AND type <> 'system'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE tag_category = 'file_type'"),
            count("SELECT COUNT(*) FROM default_tags WHERE tag_category = 'file_type'"));
  // EXCEPT finds registry rows that differ from the defaults but not defaults that are missing;
  // the total compared further down covers those.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT ext, icon_type, semantic_tag FROM extension_registry EXCEPT "
                  "SELECT ext, icon_type, semantic_tag FROM default_extension_registry)"),
            0);
  // A row that cannot be read as text is left out of the mapping, not a failure.
  exec("INSERT INTO extension_registry (ext, icon_type, semantic_tag) VALUES (X'7a7a01', 'x', 'ftt_blob')");
  // Read while the blob row is still present. The later read without it must be equal, which shows
  // that the bad row took no other entry with it.
  json with_blob = answer(shell->call("get_extension_mapping"));
  exec("DELETE FROM extension_registry WHERE semantic_tag = 'ftt_blob'");
  EXPECT_FALSE(with_blob.contains("ftt_blob"));
  json mapping = answer(shell->call("get_extension_mapping"));
  EXPECT_EQ(mapping, with_blob);
  size_t total = 0;
  for (auto& [tag, exts] : mapping.items()) total += exts.size();
  EXPECT_EQ(total, static_cast<size_t>(count("SELECT COUNT(*) FROM default_extension_registry")));
  EXPECT_EQ(ext_registry::snapshot()->at("pdf").semantic_tag, text("SELECT semantic_tag FROM default_extension_registry WHERE ext = 'pdf'"));
}

}  // namespace
