/*
 * Stops the process at a phase move missing from the table, which CheckPhaseMove detects in debug
 * builds.
 */
#include "platform/http/ConnectionPhase.h"

#include <cstdio>
#include <cstdlib>

namespace Platform::Http {

void RefusePhaseMove(EPhase from, EPhase to) {
    std::fprintf(stderr,
                 "CConnection: the phase move %s -> %s is not in kPhaseMoves (platform/http/ConnectionPhase.h)\n",
                 PhaseName(from), PhaseName(to));
    // Never returns, as the [[noreturn]] declaration requires.
    std::abort();
}

}  // namespace Platform::Http
