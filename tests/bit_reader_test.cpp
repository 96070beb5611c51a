/*
 * One test that always passes, provided acm/bit_reader.h compiles and links here.
 */
#include <gtest/gtest.h>
#include "acm/bit_reader.h"
TEST(Placeholder, Builds) { SUCCEED(); }
