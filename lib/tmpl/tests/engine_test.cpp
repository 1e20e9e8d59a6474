#include "lib/tmpl/engine.hpp"
#include <gtest/gtest.h>
using namespace kolvarine;
TEST(Tmpl, Smoke) {
  tmpl::Engine e("/nonexistent");
  EXPECT_EQ(e.render_string("a{{ x }}b", ojson{{"x", "<"}}), "a&lt;b");
}
