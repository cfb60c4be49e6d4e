// A process exit status keeps only 8 bits: the low byte of the code, or 1 when
// that byte is 0 but the code is not, so that a failure never exits as success.
#pragma once

#include "platform/WinTypes.h"

namespace App {

int ExitStatusFromCode(DWORD code);

}  // namespace App
