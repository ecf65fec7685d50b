#pragma once
// A test that stops the desktop program between two of its Magpie commands holds the
// second one at its start: VELLOR_STANDIN_MAGPIE_HOLD names the command's first words
// (as VELLOR_STANDIN_MAGPIE_FAIL does) and VELLOR_STANDIN_MAGPIE_HOLD_FILE a file that
// the held command writes its process id into. It waits there, having done nothing,
// until that file is removed (then it runs) or it is killed.

#include <string>
#include <vector>

namespace vel::standins::magpie {

void holdIfAsked(const std::vector<std::string>& args);

}  // namespace vel::standins::magpie
