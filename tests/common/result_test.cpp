/*
 * Checks that Result carries either a value or an error text, that QV_TRY_STATUS returns a failure
 * early from a Status function, and that a string value is never taken for an error.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Error{"odd"};
  return n / 2;
}

Status halve_twice(int n, int& out) {
  auto first = half(n);
  // On failure halve_twice returns first's error at once, so out is never written; halve_twice(6)
  // stops at the second step, as 3 is odd.
  QV_TRY_STATUS(first);
  auto second = half(*first);
  QV_TRY_STATUS(second);
  out = *second;
  return ok_status();
}

TEST(Result, CarriesValueOrText) {
  EXPECT_EQ(*half(8), 4);
  EXPECT_EQ(half(3).error(), "odd");
  int out = 0;
  EXPECT_TRUE(halve_twice(8, out).ok());
  EXPECT_EQ(out, 2);
  EXPECT_EQ(halve_twice(6, out).error(), "odd");
}

TEST(Result, StringValueIsNotMistakenForError) {
  Result<std::string> value = std::string("text");
  Result<std::string> failure = Error{"text"};
  EXPECT_TRUE(value.ok());
  EXPECT_FALSE(failure.ok());
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(5);
  auto owned = std::move(moved).value();
  EXPECT_EQ(*owned, 5);
}

}  // namespace
}  // namespace qv
