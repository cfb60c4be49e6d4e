/*
 * Folds a 32-bit code into an exit status: 0x80070005 gives 5, 0x80070000 gives 1.
 */
#include "app/ExitCode.h"

namespace App {

int ExitStatusFromCode(DWORD code) {
    int low = static_cast<int>(code & 0xFFu);
    return (low == 0 && code != 0) ? 1 : low;
}

}  // namespace App
