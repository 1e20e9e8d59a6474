/*
 * Checks the lenient readers of JSON values and the strict reader of JSON files. The accessors
 * answer a missing member or a value of another kind with an empty value or nullopt. The file
 * reader reports failure by exception, and the tests compare its message text.
 */
#include "lib/json_read.hpp"

#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

using kolvarine::ojson;
namespace json = kolvarine::json;

namespace {

TEST(JsonRead, AccessorsGiveTheEmptyValueForAnotherKind) {
  const ojson o = {{"a", {{"b", 1}}}, {"l", {1, 2}}, {"t", "x"}, {"n", nullptr}, {"i", 7}, {"r", 2.5}};
  EXPECT_EQ(json::member(o, "a"), (ojson{{"b", 1}}));
  EXPECT_TRUE(json::member(o, "brak").is_null());
  EXPECT_TRUE(json::member(ojson::array({1}), "a").is_null());
  EXPECT_EQ(json::object_or_empty(o["l"]), ojson::object());
  EXPECT_EQ(json::object_or_empty(o["a"]), o["a"]);
  EXPECT_EQ(json::list_or_empty(o["a"]), ojson::array());
  EXPECT_EQ(json::list_or_empty(o["l"]), o["l"]);

  EXPECT_EQ(json::member_text(o, "t"), "x");
  EXPECT_EQ(json::member_text(o, "n"), "");
  EXPECT_EQ(json::member_text(o, "brak"), "");
  // member_text turns numbers into text, whereas string_or_empty takes strings alone, so the same
  // 7 gives "7" here and "" there.
  EXPECT_EQ(json::member_text(o, "i"), "7");
  EXPECT_EQ(json::member_text(o, "r"), "2.5");
  EXPECT_EQ(json::string_or_empty(o["i"]), "");
  EXPECT_EQ(json::string_or_empty(o["t"]), "x");

  EXPECT_EQ(json::number(o["r"]), 2.5);
  EXPECT_EQ(json::number(ojson(true)), std::nullopt);
  EXPECT_EQ(json::number(ojson("3")), std::nullopt);
}

// Doubles are cut toward zero (-5.9 gives -5), strings may have outer white space and one sign,
// and booleans do not count as numbers. Just the unsigned row kMax + 1 separates the readers:
// nullopt against kMax. The double 1e19 and the twenty-digit string are also too large, yet fail
// in both.
TEST(JsonRead, TheTwoWholeNumberReadersDifferOnlyOnATooLargeUnsigned) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    ojson v;
    std::optional<std::int64_t> plain, saturating;
  } cases[] = {
      {ojson(-3), -3, -3},
      {ojson(5.9), 5, 5},
      {ojson(-5.9), -5, -5},
      {ojson(" +12\t"), 12, 12},
      {ojson("1.5"), std::nullopt, std::nullopt},
      {ojson("+-1"), std::nullopt, std::nullopt},
      {ojson("99999999999999999999"), std::nullopt, std::nullopt},
      {ojson(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt},
      {ojson(1e19), std::nullopt, std::nullopt},
      {ojson(true), std::nullopt, std::nullopt},
      {ojson(nullptr), std::nullopt, std::nullopt},
      {ojson(static_cast<std::uint64_t>(kMax)), kMax, kMax},
      {ojson(static_cast<std::uint64_t>(kMax) + 1), std::nullopt, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::whole_number(c.v), c.plain) << c.v.dump();
    EXPECT_EQ(json::whole_number_saturating(c.v), c.saturating) << c.v.dump();
  }
}

class JsonFile : public kolvarine::testing::AppDirTest {
 protected:
  // Binary mode keeps the bytes exactly as given, which the size and encoding checks need. The
  // temporary stream is closed at the end of its statement, before the file is read, and each call
  // overwrites the same file.
  std::filesystem::path write(const std::string& bytes) {
    const auto p = dir_ / "plik.json";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Returns the exception's message, or "" when the read succeeds, so success and failure are
  // compared the same way.
  static std::string reason(const std::filesystem::path& p, std::size_t max_bytes) {
    try {
      json::read_json_file(p, max_bytes);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(JsonFile, ReadsAPlainUtf8DocumentAndRefusesTheRestWithItsReason) {
  EXPECT_EQ(json::read_json_file(write("{\"a\": \"zażółć\"}"), 1 << 20), (ojson{{"a", "zażółć"}}));
  EXPECT_EQ(reason(write(std::string(100, ' ') + "{}"), 1 << 20), "");
  // One byte over the limit: two brackets and 1048575 blanks make 1048577 bytes against 1048576.
  EXPECT_EQ(reason(write("[" + std::string((1 << 20) - 1, ' ') + "]"), 1 << 20), "plik większy niż 1 MiB");
  EXPECT_EQ(reason(write("\xEF\xBB\xBF{}"), 1 << 20), "plik zaczyna się znacznikiem BOM");
  EXPECT_EQ(reason(write("{\"a\": \"\xC3\"}"), 1 << 20), "tekst nie jest poprawnym UTF-8");
  // rfind with position 0 tests for a prefix, leaving the detail after it open.
  EXPECT_EQ(reason(write("{\"a\": }"), 1 << 20).rfind("niepoprawny JSON: ", 0), 0u);
  EXPECT_EQ(reason(dir_ / "brak.json", 1 << 20).rfind("nie można odczytać pliku (", 0), 0u);
}

}  // namespace
