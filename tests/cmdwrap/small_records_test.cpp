/*
 * Checks small command records in memory, with no shell or database: the JSON they are written to
 * and read from, the checks a feedback submission passes, and the rule for keeping a grant. The
 * tests share no state, and refusals are compared by their error text or by parts of it.
 */
#include "commands/small_records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace tessaro_lib::commands;
namespace sj = tessaro_lib::support::json;

TEST(SmallRecords, WrittenFormsKeepOrderAndNullTheUnknown) {
  RecentFileItem r{"pdf", "/a.pdf", "2026-01-01", 5, std::nan(""), 2, false};
  // The whole text is compared, so the order of keys counts too. NaN and infinity have no JSON
  // number, hence the null.
  EXPECT_EQ(sj::write(r), R"({"icon_type":"pdf","file_path":"/a.pdf","last_active_at":"2026-01-01","total_weight":5,)"
                          R"("decay_score":null,"open_count":2,"is_dir":false})");
  r.decay_score = std::numeric_limits<double>::infinity();
  EXPECT_NE(sj::write(r).find("\"decay_score\":null"), std::string::npos);
  EXPECT_EQ(sj::write(DragTarget{}), R"({"target_app_name":null,"target_app_path":null,"target_window_title":null})");
}

TEST(SmallRecords, ScanJobSourceAcceptsOnlyTheExactTexts) {
  EXPECT_EQ(sj::read<ScanJobSource>(R"("all_scan")").value(), ScanJobSource::AllScan);
  EXPECT_EQ(static_cast<int>(sj::read<ScanJobSource>(R"("system")").value()), 2);
  for (const char* bad : {R"("User_requested")", R"("")", "1"}) {
    auto r = sj::read<ScanJobSource>(bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  // The input has a capital U and the search is case-sensitive, so a match shows that the error
  // names the accepted texts and does not just echo the input.
  std::string e = sj::read<ScanJobSource>(R"("User_requested")").error();
  EXPECT_NE(e.find("user_requested"), std::string::npos) << e;
  EXPECT_NE(e.find("all_scan"), std::string::npos) << e;
}

TEST(SmallRecords, FeedbackSubmissionChecks) {
  tessaro_lib::records::FeedbackSubmitInput in;
  EXPECT_EQ(check_feedback_submission(in).error(), "CAPTCHA_REQUIRED");
  in.captcha = tessaro_lib::records::AuthCaptchaInput{};
  // A captcha alone gets the same code as no captcha; the honeypot must be present too, though
  // both may be default-built.
  EXPECT_EQ(check_feedback_submission(in).error(), "CAPTCHA_REQUIRED");
  in.honeypot = tessaro_lib::records::AuthHoneypotInput{};
  EXPECT_TRUE(check_feedback_submission(in).ok());
  in.include_diagnostics = true;
  EXPECT_EQ(check_feedback_submission(in).error(), "FEEDBACK_DIAGNOSTICS_REQUIRED");
  in.diagnostic_artifact_id = "d1";
  EXPECT_TRUE(check_feedback_submission(in).ok());
}

TEST(SmallRecords, GrantCarriesOverOnlyForTheSameIdentity) {
  struct Grant {
    GrantIdentity id;
    int token;
  };
  auto of = [](const Grant& g) { return g.id; };
  const GrantIdentity cur{"u", "d", "https://s"};
  EXPECT_EQ(carry_over_grant(std::optional<Grant>(Grant{cur, 7}), cur, of)->token, 7);
  // Identities compare as exact text: a trailing slash or a capital letter is enough to drop the
  // grant.
  EXPECT_FALSE(carry_over_grant(std::optional<Grant>(Grant{{"u", "d", "https://s/"}, 7}), cur, of));
  EXPECT_FALSE(carry_over_grant(std::optional<Grant>(Grant{{"U", "d", "https://s"}, 7}), cur, of));
  EXPECT_FALSE(carry_over_grant(std::optional<Grant>(), cur, of));
}
