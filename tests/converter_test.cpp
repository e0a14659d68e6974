#include <gtest/gtest.h>

#include "trolvane/decode.h"

TEST(Smoke3, Table) { EXPECT_EQ(trolvane::TrolvaneToAscii(0xC1), 'A'); }
