#include <gtest/gtest.h>
TEST(Encoder, Placeholder) { SUCCEED(); }
