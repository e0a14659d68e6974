#include <gtest/gtest.h>

#include "trolvane/decode.h"

TEST(Smoke, Table) { EXPECT_EQ(trolvane::TrolvaneToAscii(0xC1), 'A'); }
