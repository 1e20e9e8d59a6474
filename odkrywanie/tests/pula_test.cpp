#include "odkrywanie/pula.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kolvarine::odkrywanie {
namespace {

using namespace std::chrono_literals;

TEST(Pula, ResultsInInputOrderWhileLaterCallsRun) {
  // Earlier calls are slower, so they finish after later ones; the results still come in order.
  constexpr std::size_t n = 40;
  PulaUporzadkowana<std::size_t> pula(8, n, [](std::size_t i) {
    std::this_thread::sleep_for(std::chrono::microseconds((n - i) * 100));
    return i * i;
  });
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(pula.wez(i), i * i);
  }
}

TEST(Pula, FailureDropsCallsNotStartedAndWaitsForRunningOnes) {
  std::atomic<int> rozpoczete{0};
  std::atomic<int> w_toku{0};
  constexpr std::size_t n = 50;
  PulaUporzadkowana<int> pula(2, n, [&](std::size_t i) {
    ++rozpoczete;
    ++w_toku;
    if (i == 3) {
      --w_toku;
      throw std::runtime_error("host 3");
    }
    if (i > 3) {
      std::this_thread::sleep_for(20ms);
    }
    --w_toku;
    return static_cast<int>(i);
  });
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pula.wez(i), static_cast<int>(i));
  }
  EXPECT_THROW(
      {
        try {
          pula.wez(3);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "host 3");
          throw;
        }
      },
      std::runtime_error);
  // The running calls have finished when the error arrives; most calls never started.
  EXPECT_EQ(w_toku.load(), 0);
  EXPECT_LT(rozpoczete.load(), 20);
}

TEST(Pula, EmptyBatchStartsNothing) {
  PulaUporzadkowana<int> pula(16, 0, [](std::size_t) -> int { throw std::logic_error("never called"); });
}

}  // namespace
}  // namespace kolvarine::odkrywanie
