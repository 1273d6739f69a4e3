#include "framework/db/codec.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <variant>

namespace fs = std::filesystem;
using namespace zentill;
using decimal::Decimal;

namespace {

class CodecTest : public ::testing::Test {
 protected:
  CodecTest() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("zentill-codec-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    db_.emplace(dir_ / "codec.db");
    // Declared as the shop's tables declare their columns; `raw` has no affinity at all.
    db_->exec("CREATE TABLE t (money NUMERIC(10, 2), qty NUMERIC(10, 3), at DATETIME, raw)");
  }
  ~CodecTest() override {
    db_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Stores one value in `column`, then reads it back as a decimal of `places` and the storage class.
  template <class V>
  std::pair<std::string, std::string> round_trip_decimal(const char* column, const V& value, int places) {
    db_->exec("DELETE FROM t");
    {
      db::Statement insert = db_->prepare(std::string("INSERT INTO t (") + column + ") VALUES (?1)");
      insert.bind(1, value);
      insert.run();
    }
    db::Statement read = db_->prepare(std::string("SELECT ") + column + ", typeof(" + column + ") FROM t");
    EXPECT_TRUE(read.step());
    return {db::get_decimal(read, 0, places).to_string(), read.get<std::string>(1)};
  }

  std::string stored_text(const std::string& bound) {
    db_->exec("DELETE FROM t");
    {
      db::Statement insert = db_->prepare("INSERT INTO t (at) VALUES (?1)");
      insert.bind(1, bound);
      insert.run();
    }
    db::Statement read = db_->prepare("SELECT at FROM t");
    EXPECT_TRUE(read.step());
    return read.get<std::string>(0);
  }

  fs::path dir_;
  std::optional<db::Connection> db_;
};

TEST_F(CodecTest, DecimalsReadBackRoundedToTheColumnPlaces) {
  struct Case {
    std::variant<Decimal, double> value;
    const char* column;
    int places;
    const char* read_back;
    const char* storage;
  };
  const Case cases[] = {
      {Decimal::parse("1.25"), "money", 2, "1.25", "real"},
      {Decimal::parse("1.5"), "qty", 3, "1.500", "real"},
      // A whole decimal is kept as an integer by the NUMERIC column and gains its places on reading.
      {Decimal::from_int(3), "qty", 3, "3.000", "integer"},
      {Decimal::parse("12.00"), "money", 2, "12.00", "integer"},
      // Unrounded values: the stored binary value decides, ties go to the even digit.
      {Decimal::parse("2.675"), "money", 2, "2.67", "real"},  // 2.67499999... below the tie
      {2.675, "money", 2, "2.67", "real"},
      {0.125, "money", 2, "0.12", "real"},  // exact tie, even digit
      {0.375, "money", 2, "0.38", "real"},  // exact tie, even digit
      {12.345, "money", 2, "12.35", "real"},  // 12.3450000000000006... above the tie
      {1.0005, "qty", 3, "1.000", "real"},  // below the tie
      {Decimal::parse("-0.005"), "money", 2, "-0.01", "real"},
  };
  for (const Case& c : cases) {
    const auto [text, storage] =
        std::holds_alternative<Decimal>(c.value)
            ? round_trip_decimal(c.column, db::sql_decimal(std::get<Decimal>(c.value)), c.places)
            : round_trip_decimal(c.column, std::get<double>(c.value), c.places);
    EXPECT_EQ(text, c.read_back) << c.read_back;
    EXPECT_EQ(storage, c.storage) << c.read_back;
  }
}

// Whole numbers read as the quantized integer at every size, the overflow of the largest included.
TEST_F(CodecTest, WholeNumbersGainTheirPlacesAtEverySize) {
  const std::int64_t wholes[] = {0, 1, -1, 5, 999'999'999'999'999, 1'000'000'000'000'000, -1'000'000'000'000'000,
                                 -999'999'999'999'999, 92'233'720'368'547'758, 9'223'372'036'854'775,
                                 std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t whole : wholes) {
    db_->exec("DELETE FROM t");
    db_->prepare("INSERT INTO t (raw) VALUES (?)").bind(1, whole).run();
    db::Statement read = db_->prepare("SELECT raw FROM t");
    ASSERT_TRUE(read.step());
    for (const int places : {0, 2, 3}) {
      std::optional<Decimal> want;
      try {
        want = Decimal::from_int(whole).quantize(places);
      } catch (const decimal::DecimalOverflow&) {
        EXPECT_THROW(db::get_optional_decimal(read, 0, places), decimal::DecimalOverflow) << whole;
        continue;
      }
      const auto got = db::get_optional_decimal(read, 0, places);
      ASSERT_TRUE(got) << whole;
      EXPECT_EQ(got->units(), want->units()) << whole << " at " << places;
      EXPECT_EQ(got->places(), places) << whole;
    }
  }
}

TEST_F(CodecTest, DecimalTextAndNullAndWrongKinds) {
  // Text kept by a column without affinity is read by its exact digits.
  EXPECT_EQ(round_trip_decimal("raw", std::string("0.125"), 2).first, "0.12");
  EXPECT_EQ(round_trip_decimal("raw", std::string("7"), 3).first, "7.000");
  EXPECT_THROW(round_trip_decimal("raw", std::string("abc"), 2), db::Error);

  db_->exec("DELETE FROM t; INSERT INTO t (money, raw) VALUES (NULL, x'01')");
  db::Statement read = db_->prepare("SELECT money, raw FROM t");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(db::get_optional_decimal(read, 0, 2), std::nullopt);
  try {
    db::get_decimal(read, 0, 2);
    FAIL() << "NULL read as a decimal";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_MISMATCH);
  }
  EXPECT_THROW(db::get_optional_decimal(read, 1, 2), db::Error);
  EXPECT_EQ(db::sql_decimal(std::optional<Decimal>{}), std::nullopt);
}

TEST_F(CodecTest, TimestampsAreStoredAsNaiveUtcText) {
  using namespace std::chrono;
  const time::Timestamp at = sys_days{year{2025} / January / 31} + 14h + 5min + 9s;

  EXPECT_EQ(stored_text(db::sql_timestamp(at)), "2025-01-31 14:05:09.000000");
  EXPECT_EQ(stored_text(db::sql_timestamp(at + 120us)), "2025-01-31 14:05:09.000120");

  struct Case {
    const char* written;
    const char* stored;
  };
  const Case cases[] = {
      {"2025-01-31T14:05:09", "2025-01-31 14:05:09.000000"},          // no offset: taken as UTC
      {"2025-01-31 14:05:09.5", "2025-01-31 14:05:09.500000"},
      {"2025-01-31T16:05:09+02:00", "2025-01-31 14:05:09.000000"},    // offset converted
      {"2025-01-31T01:05:09-03:00", "2025-01-31 04:05:09.000000"},
      {"2025-02-01T00:30:00+01:00", "2025-01-31 23:30:00.000000"},    // crosses midnight back
      {"2025-01-31T14:05:09Z", "2025-01-31 14:05:09.000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_text(db::sql_timestamp_text(c.written)), c.stored) << c.written;
    const auto iso = time::parse_iso(c.written);
    ASSERT_TRUE(iso.has_value()) << c.written;
    EXPECT_EQ(db::sql_timestamp(*iso), c.stored) << c.written;
  }
  EXPECT_THROW(db::sql_timestamp_text("31/01/2025"), std::invalid_argument);
  EXPECT_EQ(db::sql_timestamp(std::optional<time::Timestamp>{}), std::nullopt);
}

TEST_F(CodecTest, TimestampsReadBack) {
  using namespace std::chrono;
  db_->exec(
      "DELETE FROM t; INSERT INTO t (at) VALUES ('2025-01-31 14:05:09.000120'), ('2025-01-31 14:05:09'), (NULL), "
      "(12), ('not a time')");
  db::Statement read = db_->prepare("SELECT at FROM t ORDER BY rowid");
  const time::Timestamp at = sys_days{year{2025} / January / 31} + 14h + 5min + 9s;

  ASSERT_TRUE(read.step());
  EXPECT_EQ(db::get_timestamp(read, 0), at + 120us);
  ASSERT_TRUE(read.step());
  EXPECT_EQ(db::get_timestamp(read, 0), at);  // older rows without fraction digits
  ASSERT_TRUE(read.step());
  EXPECT_EQ(db::get_optional_timestamp(read, 0), std::nullopt);
  EXPECT_THROW(db::get_timestamp(read, 0), db::Error);
  ASSERT_TRUE(read.step());
  EXPECT_THROW(db::get_optional_timestamp(read, 0), db::Error);
  ASSERT_TRUE(read.step());
  EXPECT_THROW(db::get_optional_timestamp(read, 0), db::Error);
}

}  // namespace
