// SPDX-License-Identifier: MIT
// The program's version, as the build states it (the project's VERSION in
// CMakeLists.txt, written into a generated source file).
#pragma once

#include <string_view>

namespace dravix {

extern const std::string_view kDravixVersion;

}  // namespace dravix
