// Traces: whole lines from concurrent writers, in each writer's order, and
// wide text as UTF-8.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "server/Trace.h"

namespace {

// Standard output goes to a file while the object lives.
class CCapturedOutput {
  public:
    // Flushes before switching, so that traces queued earlier go to the real standard output and
    // not into the file. A duplicate of the old descriptor is kept for Restore.
    CCapturedOutput() {
        (void)HTTPServer::FlushTraces();
        m_Saved = ::dup(STDOUT_FILENO);
        char path[] = "/tmp/tessaloom-trace-XXXXXX";
        int fd = ::mkstemp(path);
        m_Path = path;
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // The flush comes before Restore: traces still queued would otherwise reach the real output.
    ~CCapturedOutput() {
        (void)HTTPServer::FlushTraces();
        Restore();
        ::unlink(m_Path.c_str());
    }
    std::string Text() {
        // Written by the trace thread: everything traced so far first.
        EXPECT_EQ(HTTPServer::FlushTraces(), 0u);
        // Puts standard output back before the file is read; the destructor's own Restore then
        // finds m_Saved at -1 and does nothing.
        Restore();
        std::ifstream in(m_Path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    void Restore() {
        if (m_Saved < 0) return;
        ::dup2(m_Saved, STDOUT_FILENO);
        ::close(m_Saved);
        m_Saved = -1;
    }
    int m_Saved = -1;
    std::string m_Path;
};

TEST(Trace, LinesFromConcurrentWritersStayWholeAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    CCapturedOutput output;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    // The filler runs from 40 to 89 characters depending on i, so a cut or merged
                    // line betrays itself by its length.
                    HTTPServer::Trace("{:04X}, writer {} line {} {}\n", t, t, i, std::string(40 + i % 50, 'x'));
                }
            });
        }
        // Joined before Text() is called, so its flush comes after the last Trace call of the
        // writers.
        for (auto& thread : threads) thread.join();
    }
    std::istringstream text(output.Text());
    // next[t] is the line number due from writer t. Lines of different writers may interleave
    // freely.
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(text, line)) {
        int t = -1;
        int i = -1;
        // %*4X reads the hexadecimal id without storing it, so two conversions are a full match.
        ASSERT_EQ(std::sscanf(line.c_str(), "%*4X, writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << line;
        EXPECT_EQ(line.size(), line.find(" x") + 1 + 40 + static_cast<std::size_t>(i % 50)) << line;
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(Trace, WideTextIsWrittenAsUtf8) {
    CCapturedOutput output;
    const char16_t* nothing = nullptr;
    HTTPServer::Trace("{}|{}|{}\n", HTTPServer::Wide(u"http://localhost/\u00e4\u20ac\U0001F600"),
                      HTTPServer::Wide(nothing), HTTPServer::Wide(std::u16string_view(u"x")));
    EXPECT_EQ(output.Text(), "http://localhost/\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80||x\n");
}

TEST(Trace, ATraceLargerThanTheWholeQueueStillGoesOutWhole) {
    CCapturedOutput output;
    // The short traces on both sides show that the oversized one keeps its place in the order.
    std::string large(3 * HTTPServer::kMaxPendingTraceBytes, 'y');
    HTTPServer::Trace("first\n");
    HTTPServer::Trace("{}\n", large);
    HTTPServer::Trace("last\n");
    EXPECT_EQ(output.Text(), "first\n" + large + "\nlast\n");
}

// A handler's lines must be on the console before its response: a trace that
// finds another being written is left to that writer, but its call returns
// only once the text is out. Standard output is a pipe the test reads, and
// the first trace is larger than the pipe holds, so its writer is still
// writing for as long as the test does not read.
// While a large trace is being written to a console that does not read, a
// second trace cannot be out; a small one returns only once it is (it goes
// out from its own thread, after the write in flight), a large one is left
// to that writer and returns, and the wait before a response returns only
// once it is out.
class TraceBehindAWrite : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TraceBehindAWrite, IsOutBeforeTheResponseWaitReturns) {
    (void)HTTPServer::FlushTraces();
    int saved = ::dup(STDOUT_FILENO);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    const std::string first = std::string(1 << 18, 'a') + "\n";
    const std::string second = std::string(GetParam(), 'b') + "\n";
    const bool small = second.size() <= 4096;
    std::thread writer([&] { HTTPServer::WriteTrace(first); });
    std::string got;
    char buffer[4096];
    auto readSome = [&] {
        ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count > 0) got.append(buffer, static_cast<std::size_t>(count));
        return count > 0;
    };
    // Bytes of the first trace have arrived: its writer is writing.
    while (got.empty() && readSome()) {
    }
    std::atomic<bool> traced{false};
    std::atomic<bool> returned{false};
    std::thread other([&] {
        HTTPServer::WriteTrace(second);
        traced = true;
        HTTPServer::AwaitOwnTraces();
        returned = true;
    });
    // Nothing more is read meanwhile, so the second trace cannot be out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Checked once standard output is back: a failure report must not wait
    // for the pipe.
    const bool early = returned.load();
    const bool tracedMeanwhile = traced.load();
    while (got.size() < first.size() + second.size() && readSome()) {
    }
    other.join();
    writer.join();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[0]);
    EXPECT_FALSE(early) << "the wait returned before the trace was written";
    if (small) {
        EXPECT_FALSE(tracedMeanwhile) << "a small trace returned before it was written";
    } else {
        EXPECT_TRUE(tracedMeanwhile) << "a large trace waited for another thread's write";
    }
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(got, first + second);
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, TraceBehindAWrite, ::testing::Values(std::size_t{1}, std::size_t{8000}));

}  // namespace
