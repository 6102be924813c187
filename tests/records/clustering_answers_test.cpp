#include <gtest/gtest.h>

#include "records/answers.h"
#include "records/clustering.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(Clustering, BuiltinDocumentReads) {
  auto c = rec::load_builtin_categories_config();
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(c->categories.size(), 22u);
  EXPECT_EQ(c->categories[0].name, "投标/标书");
  EXPECT_EQ(c->categories[0].strong.size(), 23u);
  EXPECT_EQ(c->categories[11].strong.size(), 34u);
  EXPECT_EQ(c->categories[11].strong.front(), "源码");
  EXPECT_EQ(c->categories[21].name, "其他文档");
  EXPECT_TRUE(c->categories[21].strong.empty());
  EXPECT_EQ(c->threshold, 0.3f);
  EXPECT_EQ(c->source_weights.parent_dir, 1.5f);
  EXPECT_EQ(c->sub_cluster.max_top_tokens, 3u);
  // The document is indented by two spaces.
  EXPECT_EQ(rec::builtin_cluster_categories_json().substr(0, 19), "{\n  \"categories\": [");
}

TEST(Clustering, DefaultsAndRejections) {
  auto c = json::read<rec::CategoriesConfig>(
      R"({"categories":[{"name":"A"}],"source_weights":{"filename":2.0},"note":"x"})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->threshold, 0.3f);
  EXPECT_EQ(c->source_weights.filename, 2.0f);
  EXPECT_EQ(c->source_weights.parent_dir, 1.5f);
  EXPECT_EQ(c->source_weights.grandparent_dir, 1.2f);
  EXPECT_EQ(c->sub_cluster.min_files, 2u);
  EXPECT_TRUE(c->categories[0].aux.empty());
  struct C {
    const char* text;
    const char* error;
  };
  const C cases[] = {
      {R"({"threshold":0.5})", "missing field `categories` at line 1 column 17"},
      {R"({"categories":[{"strong":[]}]})", "missing field `name` at line 1 column 28"},
      {R"({"categories":[],"sub_cluster":{"min_files":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 46"},
      {R"({"categories":[],"sub_cluster":{"min_files":2.5}})", "invalid type: floating point `2.5`, expected u64 at line 1 column 47"},
  };
  for (const C& t : cases) {
    auto r = json::read<rec::CategoriesConfig>(t.text);
    ASSERT_FALSE(r.ok()) << t.text;
    EXPECT_EQ(r.error(), t.error);
  }
}

TEST(Answers, ComputerNameCaptchaAndCounts) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(rec::default_computer_name(env({})), "vornix");
  EXPECT_EQ(rec::default_computer_name(env({{"HOSTNAME", "box"}})), "box");
  EXPECT_EQ(rec::default_computer_name(env({{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "box"}})), "box");
  EXPECT_EQ(json::write(rec::make_computer_name_view(std::nullopt, env({{"COMPUTERNAME", "PC"}}))),
            R"({"name":"PC","defaultName":"PC","customName":null})");
  EXPECT_EQ(json::write(rec::make_computer_name_view("Mine", env({}))),
            R"({"name":"Mine","defaultName":"vornix","customName":"Mine"})");

  auto ch = rec::read_service_captcha_challenge(
      R"({"tile_y":5,"captcha_token":"t","image":"i","tile":"p","image_width":300,"image_height":150,"expires_in":120,"honeypot_name":"hp"})");
  ASSERT_TRUE(ch.ok()) << ch.error();
  EXPECT_EQ(json::write(*ch),
            R"({"tileY":5,"captchaToken":"t","image":"i","tile":"p","imageWidth":300,"imageHeight":150,"expiresIn":120,"honeypotName":"hp"})");

  std::vector<rec::FeedbackUploadProgress> sent;
  rec::UploadProgressCounter counter([&](const rec::FeedbackUploadProgress& p) { sent.push_back(p); });
  counter.add(100);
  counter.add(50);
  counter.add(25);
  counter.finish();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(json::write(sent), R"([{"uploadedBytes":100,"completed":false},{"uploadedBytes":150,"completed":false},)"
                               R"({"uploadedBytes":175,"completed":false},{"uploadedBytes":175,"completed":true}])");
  counter.add(UINT64_MAX);
  EXPECT_EQ(counter.total(), UINT64_MAX);

  EXPECT_EQ(rec::write_rebuild_counts(0, 0), "[0,0]");
  EXPECT_EQ(rec::write_rebuild_counts(0, 0, 7), "[0,0,7]");
  EXPECT_EQ(json::write(rec::ScanRetryPage{}), R"({"items":[],"total":0})");
  EXPECT_EQ(json::write(rec::FeedbackSubmitResponse{"f1", "2026"}), R"({"feedbackId":"f1","receivedAt":"2026"})");
}

TEST(JsonPretty, Layout) {
  EXPECT_EQ(json::pretty(R"({"a":1,"b":[],"c":{"d":"x:,{"},"e":[1,{}]})"),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {\n    \"d\": \"x:,{\"\n  },\n  \"e\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(json::pretty(R"(["q\"]"])"), "[\n  \"q\\\"]\"\n]");
}
