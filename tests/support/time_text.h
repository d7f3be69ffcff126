#pragma once
// An instant written as the stores write it ("2026-03-10 18:00:00"), for tests.
#include <gtest/gtest.h>

#include "com/core/times.h"

namespace zelvoh::testing {

inline com::TimePoint TimeAt(const char* text) {
  auto [t, err] = com::ParseDateTimeText(text);
  EXPECT_FALSE(err) << text;
  return t;
}

}  // namespace zelvoh::testing
