// The connection's table of phase moves: every phase can end and nothing
// follows the end, every phase is reached from the first, the paths a
// connection really takes are allowed move by move, and moves that would lose
// a request are not; a debug build stops at a move the table lacks.
#include "platform/http/ConnectionPhase.h"

#include <algorithm>
#include <bitset>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Platform::Http::CPhaseMove;
using Platform::Http::EPhase;
using Platform::Http::kPhaseCount;
using Platform::Http::kPhaseMoves;
using Platform::Http::PhaseMoveAllowed;
using Platform::Http::PhaseName;

std::size_t Index(EPhase phase) {
    return static_cast<std::size_t>(phase);
}

std::vector<EPhase> AllPhases() {
    std::vector<EPhase> phases;
    for (std::size_t i = 0; i < kPhaseCount; ++i) phases.push_back(static_cast<EPhase>(i));
    return phases;
}

// The phases reached from `start` through the table's moves, `start` itself
// included; none through `barrier` (which is reached, but not left).
std::bitset<kPhaseCount> Reached(EPhase start, EPhase barrier = EPhase::Dead) {
    std::bitset<kPhaseCount> reached;
    std::vector<EPhase> open{start};
    reached.set(Index(start));
    while (!open.empty()) {
        EPhase from = open.back();
        open.pop_back();
        if (from == barrier) continue;
        for (const CPhaseMove& move : kPhaseMoves) {
            if (move.m_From != from || reached.test(Index(move.m_To))) continue;
            reached.set(Index(move.m_To));
            open.push_back(move.m_To);
        }
    }
    return reached;
}

TEST(HttpConnectionPhase, EveryPhaseCanEndAtOnceAndNothingFollowsTheEnd) {
    for (EPhase phase : AllPhases()) {
        if (phase == EPhase::Dead) continue;
        // Abort is allowed from anywhere: an error, a close or a timer may
        // come in any phase.
        EXPECT_TRUE(PhaseMoveAllowed(phase, EPhase::Dead)) << PhaseName(phase);
    }
    for (const CPhaseMove& move : kPhaseMoves) EXPECT_NE(move.m_From, EPhase::Dead) << PhaseName(move.m_To);
}

TEST(HttpConnectionPhase, EveryPhaseIsReachedFromTheFirstAndKeepAliveComesBack) {
    EXPECT_TRUE(Reached(EPhase::Head).all());
    // Each answered request leads back to reading the next head, or ends;
    // the application sees nothing more of the connection until a new
    // head is read.
    for (EPhase answered : {EPhase::Finishing, EPhase::Draining}) {
        std::bitset<kPhaseCount> reached = Reached(answered, EPhase::Head);
        EXPECT_TRUE(reached.test(Index(EPhase::Head))) << PhaseName(answered);
        EXPECT_FALSE(reached.test(Index(EPhase::Application))) << PhaseName(answered) << " would answer twice";
    }
    // A connection that is closing never reads another request.
    for (EPhase ending : {EPhase::Closing, EPhase::Lingering}) {
        std::bitset<kPhaseCount> reached = Reached(ending);
        EXPECT_FALSE(reached.test(Index(EPhase::Head))) << PhaseName(ending);
        EXPECT_FALSE(reached.test(Index(EPhase::Queued))) << PhaseName(ending);
    }
}

TEST(HttpConnectionPhase, EachMoveIsListedOnceWithTheCallThatMakesIt) {
    std::set<std::pair<EPhase, EPhase>> seen;
    for (const CPhaseMove& move : kPhaseMoves) {
        EXPECT_TRUE(seen.emplace(move.m_From, move.m_To).second)
            << PhaseName(move.m_From) << " -> " << PhaseName(move.m_To) << " twice";
        EXPECT_NE(move.m_From, move.m_To) << PhaseName(move.m_From);
        ASSERT_NE(move.m_By, nullptr);
        EXPECT_FALSE(std::string(move.m_By).empty());
    }
}

struct CPath {
    const char* m_Name;
    std::vector<EPhase> m_Phases;
};

// The ways through a connection that the layer's tests drive, phase by phase.
TEST(HttpConnectionPhase, ThePathsAConnectionTakesAreAllowed) {
    using enum EPhase;
    const std::vector<CPath> paths = {
        {"a request without a body, kept alive", {Head, Queued, Application, Finishing, Head}},
        {"a buffer too short, fetched again", {Head, Queued, MoreData, Application, Finishing, Head}},
        {"a body read ahead", {Head, Body, Queued, Application, Finishing, Head}},
        {"a body left unread, drained", {Head, Queued, Application, Finishing, Draining, Head}},
        {"too much body left to drain", {Head, Queued, Application, Finishing, Draining, Lingering, Dead}},
        {"Connection: close", {Head, Queued, Application, Finishing, Lingering, Dead}},
        {"a bad head", {Head, Closing, Lingering, Dead}},
        {"a body read ahead that fails", {Head, Body, Closing, Lingering, Dead}},
        {"a body framing fault seen by the application", {Head, Queued, Application, Closing, Lingering, Dead}},
        {"an idle connection's timeout", {Head, Dead}},
        {"a client gone between two fetches", {Head, Queued, MoreData, Dead}},
        {"a queue shut down", {Head, Queued, Dead}},
    };
    for (const CPath& path : paths) {
        for (std::size_t i = 1; i < path.m_Phases.size(); ++i) {
            EXPECT_TRUE(PhaseMoveAllowed(path.m_Phases[i - 1], path.m_Phases[i]))
                << path.m_Name << ": " << PhaseName(path.m_Phases[i - 1]) << " -> " << PhaseName(path.m_Phases[i]);
        }
    }
}

// Moves that would lose, repeat or skip a request.
TEST(HttpConnectionPhase, MovesThatWouldLoseARequestAreRefused) {
    using enum EPhase;
    const std::vector<std::pair<EPhase, EPhase>> refused = {
        {Dead, Head},         {Dead, Application},      {Head, Application}, {Body, Application},
        {Queued, Head},       {Application, Queued},    {Application, Head}, {MoreData, Queued},
        {Finishing, Queued},  {Finishing, Application}, {Closing, Head},     {Lingering, Head},
        {Lingering, Closing}, {Draining, Application},
    };
    for (auto [from, to] : refused)
        EXPECT_FALSE(PhaseMoveAllowed(from, to)) << PhaseName(from) << " -> " << PhaseName(to);
}

#ifndef NDEBUG
TEST(HttpConnectionPhaseDeathTest, ADebugBuildStopsAtAMoveTheTableLacks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Platform::Http::CheckPhaseMove(EPhase::Dead, EPhase::Head), "phase move Dead -> Head is not in");
    Platform::Http::CheckPhaseMove(EPhase::Head, EPhase::Queued);  // allowed: returns
}
#endif

}  // namespace
