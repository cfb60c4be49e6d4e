// The command-line arguments after the program name as wide strings, in order.
#pragma once

#include <string>
#include <vector>

namespace App {

std::vector<std::u16string> WideArguments(int argc, const char* const* argv);

}  // namespace App
