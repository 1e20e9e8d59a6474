/*
 * Checks two helpers of the sign-in pages: safe_referer, which reduces a Referer value to a local
 * path or a fallback, and the sum question made by math_captcha_new and checked by
 * math_captcha_ok. The question's expected answer lives in the session under "captcha", and a
 * check removes it whether the answer was right or wrong.
 */
#include "bramka/bramka.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace kolvarine;
using namespace kolvarine::bramka;

TEST(SafeReferer, OnlyLocalPathsOfThisHost) {
  const std::string_view host = "Kolvarine.local:8018";
  // Host and port must both match, ignoring letter case, while http and https are both accepted. A
  // value with a host loses its fragment; a plain local path keeps it. Browsers read "/\" like
  // "//" and drop tabs inside a URL, so both forms could lead to another host and give the
  // fallback.
  const struct {
    std::optional<std::string_view> referer;
    const char* result;
  } cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"http://kolvarine.LOCAL:8018/urzadzenia?typ=kamera&s=2#wiersz", "/urzadzenia?typ=kamera&s=2"},
      {"https://kolvarine.local:8018/mapa#x", "/mapa"},
      {"http://kolvarine.local:9000/urzadzenia", "/"},  // another port
      {"http://kolvarine.local/urzadzenia", "/"},
      {"http://evil.example/urzadzenia", "/"},
      {"http://user@kolvarine.local:8018/a", "/"},
      {"http://kolvarine.local:8018", "/"},  // empty path
      {"http://kolvarine.local:8018//evil.example/x", "/"},
      {"/lokalizacje?id=3#gora", "/lokalizacje?id=3#gora"},
      {"//kolvarine.local:8018/a?b=1#c", "/a?b=1"},
      {"//evil.example/a", "/"},
      {"lokalizacje", "/"},
      {"javascript:alert(1)", "/"},
      {"/\\evil.example/", "/"},
      {"/\t/evil.example/", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"http://[::1/a", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_referer(c.referer, host), c.result) << c.referer.value_or("(none)");
  }
  EXPECT_EQ(safe_referer(std::nullopt, host, "/start"), "/start");
  EXPECT_EQ(safe_referer("http://evil.example/", host, "/start"), "/start");
  // With no host to compare against, a plain local path is still accepted.
  EXPECT_EQ(safe_referer("/x", std::nullopt), "/x");
}

TEST(MathCaptcha, QuestionAndSingleUseAnswer) {
  ojson session = ojson::object();
  for (int i = 0; i < 30; ++i) {
    const std::string question = math_captcha_new(session);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(question, m, std::regex("^([1-9]) \\+ ([1-9])$"))) << question;
    EXPECT_EQ(session["captcha"], std::to_string(std::stoi(m[1]) + std::stoi(m[2])));
  }

  // The trimmed text is compared, not the number, so "07" and "7.0" fail although both equal 7.
  const struct {
    const char* answer;
    bool ok;
  } cases[] = {{"7", true}, {" 7 ", true}, {"\t7\n", true}, {"07", false}, {"7.0", false}, {"", false}};
  for (const auto& c : cases) {
    session["captcha"] = "7";  // the question 3 + 4
    EXPECT_EQ(math_captcha_ok(session, c.answer), c.ok) << c.answer;
    EXPECT_FALSE(session.contains("captcha"));
    EXPECT_FALSE(math_captcha_ok(session, "7"));  // answered once only
  }

  session["captcha"] = "7";
  EXPECT_FALSE(math_captcha_ok(session, "8"));
  EXPECT_FALSE(math_captcha_ok(session, "7"));  // a wrong answer used the question up

  // After two questions only the second one's sum is accepted.
  ojson s2 = ojson::object();
  std::string q1, q2;
  // Draws again while both sums are equal, since the first answer would then be right for the
  // second question too. In "3 + 4" the digits sit at positions 0 and 4.
  do {
    q1 = math_captcha_new(s2);
    q2 = math_captcha_new(s2);
  } while ((q1[0] - '0') + (q1[4] - '0') == (q2[0] - '0') + (q2[4] - '0'));
  const std::string second = s2["captcha"];
  EXPECT_EQ(second, std::to_string((q2[0] - '0') + (q2[4] - '0')));
  // The wrong answer uses up the stored sum, so it is tried on a copy and the last check still
  // finds it.
  ojson copy = s2;
  EXPECT_FALSE(math_captcha_ok(copy, std::to_string((q1[0] - '0') + (q1[4] - '0'))));
  EXPECT_TRUE(math_captcha_ok(s2, second));
}
