// The records of the manager's Telegram link and of the administrator recovery.
#include "framework/records/record.hpp"
#include "schemas/launcher_schemas.hpp"
#include "services/telegram/manager_telegram_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zentill {
namespace {

using Json = records::Json;

// Runs JSON bodies through the recovery records without a server or database, to pin what they
// accept, what they refuse and how answers are filled in. This helper turns the outcome of
// parse_body into a value, either the error list or null, so one table can hold accepted and
// refused bodies side by side. The later tests call parse_body and shape directly, and the last
// one checks how a Telegram user name or chat id is masked.
Json refusal_of_reset(const Json& body) {
  try {
    records::parse_body(schemas::AdminRecoveryResetIn::record(), body);
  } catch (const records::ValidationError& e) {
    return e.detail;
  }
  // Null means that the body was accepted.
  return nullptr;
}

TEST(RecoveryRecords, ResetBodyRules) {
  // An empty errors list marks a body that must pass.
  struct Case {
    Json body;
    std::vector<std::pair<Json, std::string>> errors;  // loc, message
  } cases[] = {
      // Too short: the confirmation is not compared until the password passes.
      {{{"recovery_token", "t"}, {"new_password", "1234567"}, {"confirm_password", "x"}},
       {{Json::array({"body", "new_password"}), "كلمة المرور الجديدة يجب أن تكون 8 أحرف على الأقل"}}},
      {{{"recovery_token", "t"}, {"new_password", "Password1"}, {"confirm_password", "password1"}},
       {{Json::array({"body"}), "تأكيد كلمة المرور غير مطابق"}}},
      {{{"recovery_token", "t"}, {"new_password", "        "}, {"confirm_password", "        "}}, {}},
      {{{"recovery_token", "t"}, {"new_password", "12345678"}, {"confirm_password", "12345678"},
        {"new_username", nullptr}},
       {}},
  };
  // Eight spaces pass as a password, so length is counted without trimming, and an explicit null
  // user name counts as not given. The confirmation is compared with letter case.
  for (const auto& c : cases) {
    const Json detail = refusal_of_reset(c.body);
    if (c.errors.empty()) {
      EXPECT_EQ(detail, nullptr) << c.body.dump();
      continue;
    }
    ASSERT_TRUE(detail.is_array()) << c.body.dump();
    // The exact count matters: the seven-character password also has a wrong confirmation, but
    // just one error may come back.
    ASSERT_EQ(detail.size(), c.errors.size()) << detail.dump();
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      // A rule about one field points at that field, while the mismatch between two fields points
      // at the body as a whole.
      EXPECT_EQ(detail[i]["loc"], c.errors[i].first) << detail.dump();
      EXPECT_EQ(detail[i]["msg"], "Value error, " + c.errors[i].second) << detail.dump();
    }
  }
  // Outer spaces survive in the password and in the user name; this record trims neither.
  const auto in = records::parse_body(schemas::AdminRecoveryResetIn::record(),
                                      {{"recovery_token", "t"},
                                       {"new_password", " pass 123 "},
                                       {"confirm_password", " pass 123 "},
                                       {"new_username", " boss "}});
  EXPECT_EQ(in.new_password, " pass 123 ");
  EXPECT_EQ(in.new_username, " boss ");
}

TEST(RecoveryRecords, RequiredBodiesAndAnswerDefaults) {
  // A code is required, but when present it is passed on with its spaces untouched. An answer by
  // itself is not enough for the secret check.
  EXPECT_THROW(records::parse_body(schemas::AdminRecoveryOtpVerifyIn::record(), Json::object()),
               records::ValidationError);
  EXPECT_EQ(records::parse_body(schemas::AdminRecoveryOtpVerifyIn::record(), {{"otp", " 12 34 56 "}}).otp,
            " 12 34 56 ");
  EXPECT_THROW(records::parse_body(schemas::AdminRecoverySecretVerifyIn::record(), {{"answer", "a"}}),
               records::ValidationError);

  // shape copies known fields and fills the rest: host_only becomes true, the absent ids become
  // null, and secret_answer_hash is dropped because the record does not declare it.
  const Json status = records::shape(schemas::AdminRecoveryStatusOut::record(),
                                     {{"available", false},
                                      {"has_admin", true},
                                      {"manager_telegram_linked", false},
                                      {"secret_question_configured", false},
                                      {"recovery_configured", false},
                                      {"secret_answer_hash", "never sent"}});
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(status.dump(),
            R"({"available":false,"host_only":true,"has_admin":true,"manager_telegram_linked":false,)"
            R"("manager_telegram_masked":null,"secret_question_configured":false,"recovery_configured":false,)"
            R"("store_id":null,"installation_id":null})");

  // With an empty object the whole answer consists of the record's defaults.
  EXPECT_EQ(records::shape(schemas::ManagerTelegramSetupStatusOut::record(), Json::object()).dump(),
            R"({"bot_username":null,"bot_token_configured":false,"telegram_setup_problem":null,"link":null,)"
            R"("linked":false,"manager_telegram_masked":null,"manager_telegram_username":null,"verified_at":null})");
}

// The user name wins once spaces and leading @ signs are removed, so " @@boss " gives "@boss". A
// lone "@" leaves nothing, and the last four characters of the trimmed chat id are shown instead.
// An id of three digits appears whole after the stars, and two blank values give no mask.
TEST(ManagerTelegramMask, UserNameElseChatTail) {
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> chat_id;
    std::optional<std::string> masked;
  } cases[] = {
      {"boss", "123456789", "@boss"},   {" @@boss ", std::nullopt, "@boss"}, {"@", "123456789", "***6789"},
      {std::nullopt, " 987654321 ", "***4321"}, {"", "123", "***123"},     {"  ", "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager_telegram_service::mask_telegram(c.username, c.chat_id), c.masked)
        << c.username.value_or("null") << " / " << c.chat_id.value_or("null");
  }
}

}  // namespace
}  // namespace zentill
