/*
 * Checks how the account bodies are read, refused and written, by comparing parsed fields and
 * exact JSON texts. Input goes through parse_body or parse_form, which either fill a typed record
 * or throw a ValidationError whose document is the answer a client would get. Output goes the
 * other way through write for a filled record, or shape for a row-like object. Because whole texts
 * are compared, the order of keys and of errors is part of what is checked. The tests share no
 * state and need no database.
 */
#include "schemas/auth_schemas.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentill::schemas {
namespace {

using records::Json;
using records::ValidationError;

// Gives the exact refusal text, or "accepted" when parsing succeeds, so a body let through by
// mistake shows up as a plain text mismatch.
std::string refusal(const Json& body) {
  try {
    records::parse_body<UserCreate>(body);
  } catch (const ValidationError& e) {
    return e.document().dump();
  }
  return "accepted";
}

TEST(AuthSchemas, UserCreateDefaultsToACashier) {
  const auto in = records::parse_body<UserCreate>(
      Json::parse(R"({"name": " سارة ", "username": "sara", "password": " p "})"));
  EXPECT_EQ(in.role, "cashier");
  EXPECT_EQ(in.name, " سارة ");  // texts are taken as sent
  EXPECT_EQ(in.password, " p ");
  EXPECT_EQ(in.phone, std::nullopt);
  EXPECT_EQ(in.cashier_number, std::nullopt);

  const auto full = records::parse_body<UserCreate>(Json::parse(
      R"({"name": "n", "username": "u", "password": "p", "role": " Supervisor ", "cashier_number": "3", "phone": "05"})"));
  // The role is trimmed and put in lower case, unlike the name and password above, which keep
  // their blanks.
  EXPECT_EQ(full.role, "supervisor");
  // A whole number sent as text is converted.
  EXPECT_EQ(full.cashier_number, 3);
  EXPECT_EQ(full.phone, "05");
}

TEST(AuthSchemas, UserCreateWithoutPasswordIsRefused) {
  EXPECT_EQ(refusal(Json::parse(R"({"name": "n", "username": "u"})")),
            R"({"detail":[{"type":"missing","loc":["body","password"],"msg":"Field required","input":{"name":"n","username":"u"}}]})");
  // All faults of a body are reported in one answer. The number 5 is not turned into a text for
  // username, and 1.5 is refused instead of being cut to 1.
  EXPECT_EQ(refusal(Json::parse(R"({"name": "n", "username": 5, "password": "p", "cashier_number": 1.5})")),
            R"({"detail":[)"
            R"({"type":"string_type","loc":["body","username"],"msg":"Input should be a valid string","input":5},)"
            R"({"type":"int_from_float","loc":["body","cashier_number"],"msg":"Input should be a valid integer, got a number with a fractional part","input":1.5}]})");
}

// An update has to tell a key that was left out from one sent as null, so each field carries a
// sent flag beside its value. A username in the body reaches none of the fields checked here.
TEST(AuthSchemas, UserUpdateAppliesOnlySentKeys) {
  const auto none = records::parse_body<UserUpdate>(Json::parse(R"({"username": "other"})"));
  EXPECT_FALSE(none.name.sent);
  EXPECT_FALSE(none.phone.sent);
  EXPECT_FALSE(none.password.sent);
  EXPECT_FALSE(none.role.sent);
  EXPECT_FALSE(none.cashier_number.sent);
  EXPECT_FALSE(none.is_active.sent);

  const auto some = records::parse_body<UserUpdate>(
      Json::parse(R"({"phone": null, "cashier_number": null, "is_active": "true", "password": "new"})"));
  EXPECT_TRUE(some.phone.sent);
  // Sent without a value: the phone is to be cleared, which differs from the first body, where it
  // is to be left alone.
  EXPECT_EQ(some.phone.value, std::nullopt);
  EXPECT_TRUE(some.cashier_number.sent);
  // The pointer is null when the field was not sent, so it is asserted before being read through.
  ASSERT_NE(some.is_active.get(), nullptr);
  EXPECT_TRUE(*some.is_active.get());
  EXPECT_EQ(some.password.value, "new");
  EXPECT_FALSE(some.name.sent);

  // Null cannot be stored in these columns, so it is refused instead of applied.
  try {
    records::parse_body<UserUpdate>(Json::parse(R"({"name": null, "role": null, "is_active": null})"));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    // Leaves the test when the count is wrong, before the indexes below are used.
    ASSERT_EQ(e.detail.size(), 3u);
    EXPECT_EQ(e.detail[0]["loc"].dump(), R"(["body","name"])");
    EXPECT_EQ(e.detail[1]["loc"].dump(), R"(["body","role"])");
    EXPECT_EQ(e.detail[2]["type"], "bool_type");
  }
}

TEST(AuthSchemas, UserOutWritesEveryKeyInOrder) {
  UserOut u;
  u.id = 3;
  u.name = "أحمد";
  u.username = "ahmad";
  u.role = "cashier";
  u.is_active = false;
  EXPECT_EQ(records::write(u).dump(),
            R"({"id":3,"name":"أحمد","username":"ahmad","phone":null,"role":"cashier","cashier_number":null,"is_active":false})");

  // From a row-like object: the password hash is not part of the answer.
  const Json row = Json::parse(R"({"hashed_password": "$2b$12$x", "is_active": 1, "role": "admin", "username": "root",
                                  "name": "Root", "id": 1, "cashier_number": 7, "created_at": "2025-01-01 00:00:00"})");
  // The stored 1 becomes true, the absent phone becomes null, and keys outside the record are
  // dropped. The output follows the record's order, not the row's.
  EXPECT_EQ(records::shape(UserOut::record(), row).dump(),
            R"({"id":1,"name":"Root","username":"root","phone":null,"role":"admin","cashier_number":7,"is_active":true})");
}

TEST(AuthSchemas, TokenResponseNestsTheUser) {
  TokenResponse t;
  t.access_token = "tok";
  t.token_type = "bearer";
  t.user.id = 1;
  t.user.name = "n";
  t.user.username = "u";
  t.user.role = "admin";
  t.user.phone = "0500";
  // is_active was not set above, so the true written here is the field's default.
  EXPECT_EQ(records::write(t).dump(),
            R"({"access_token":"tok","token_type":"bearer","user":{"id":1,"name":"n","username":"u","phone":"0500",)"
            R"("role":"admin","cashier_number":null,"is_active":true}})");
}

TEST(AuthSchemas, LoginFormReadsTheFormFields) {
  // The form decoding turns %40 into @ and + into a blank; the extra grant_type field does no
  // harm.
  const auto in = records::parse_form(LoginForm::record(), "grant_type=password&username=admin&password=s%40fe+pw");
  EXPECT_EQ(in.username, "admin");
  EXPECT_EQ(in.password, "s@fe pw");
  try {
    records::parse_form(LoginForm::record(), "password=x");
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    // For a form the missing field's input is null, where a JSON body is echoed in full.
    EXPECT_EQ(e.document().dump(),
              R"({"detail":[{"type":"missing","loc":["body","username"],"msg":"Field required","input":null}]})");
  }
}

}  // namespace
}  // namespace zentill::schemas
