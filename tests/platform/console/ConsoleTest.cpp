// The console key check. Each key-check case runs in a child
// process, since a caught stop signal or a terminal mode lasts for the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/Console.h"

namespace {

// Runs the body in a child with the given descriptor as standard input and
// returns the child's wait status.
int InChild(int input, const std::function<int()>& body) {
    // The child reports only through its exit code. A failed EXPECT inside the body would be
    // recorded in the child's copy of the test state and lost.
    pid_t child = ::fork();
    if (child == 0) {
        // A negative input leaves the inherited standard input in place.
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Folds both ways of ending into one number: an exit gives its code, and death by a signal gives
// 100 plus the signal, so SIGTERM (15) becomes 115. The bodies return small codes, which keeps the
// two apart.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Polls for a key for up to a few seconds; 1 when one was seen.
int KeySeenSoon() {
    // 300 rounds with a sleep of 10 ms make about 3 seconds.
    for (int i = 0; i < 300; ++i) {
        if (_kbhit()) return 1;
        ::usleep(10000);
    }
    return 0;
}

TEST(Console, EndOfInputOrNoInputIsNoKey) {
    // With its write end closed, the pipe is at end of input, which polling reports as ready
    // although no byte can be read. Readiness alone must therefore not count as a key.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[1]);
    int devNull = ::open("/dev/null", O_RDONLY);
    for (int input : {pipeEnds[0], devNull}) {
        // Adding two calls also checks that the answer stays the same when asked again.
        EXPECT_EQ(ExitCode(InChild(input, [] { return _kbhit() + _kbhit(); })), 0);
    }
    EXPECT_EQ(ExitCode(InChild(-1,
                               [] {
                                   ::close(STDIN_FILENO);
                                   // Here descriptor 0 does not exist at all, which must also mean
                                   // no key.
                                   return _kbhit();
                               })),
              0);
    ::close(pipeEnds[0]);
    ::close(devNull);
}

TEST(Console, AWaitingByteOnAPipeIsAKeyAndIsNotRead) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    EXPECT_EQ(ExitCode(InChild(pipeEnds[0],
                               [] {
                                   // Asks twice and then reads the byte itself: had either check
                                   // consumed it, 'x' would no longer be there. Exit code 1 blames
                                   // the check, 2 the read.
                                   if (_kbhit() != 1 || _kbhit() != 1) return 1;
                                   char c = 0;
                                   return ::read(STDIN_FILENO, &c, 1) == 1 && c == 'x' ? 0 : 2;
                               })),
              0);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(Console, StopSignalsCountAsAKeyAndASecondOneEndsTheProcess) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        int devNull = ::open("/dev/null", O_RDONLY);
        EXPECT_EQ(ExitCode(InChild(devNull,
                                   [signalNumber] {
                                       // This call shows that /dev/null offers no key, so the 1
                                       // after the raise can come only from the signal. The two
                                       // calls after it check that the stop stays visible.
                                       if (_kbhit() != 0) return 1;
                                       ::raise(signalNumber);
                                       return _kbhit() == 1 && _kbhit() == 1 ? 0 : 2;
                                   })),
                  0);
        // The child must die by the signal, which gives 102 for SIGINT and 115 for SIGTERM.
        // Reaching the return would give 0.
        EXPECT_EQ(ExitCode(InChild(devNull,
                                   [signalNumber] {
                                       ::raise(signalNumber);
                                       ::raise(signalNumber);
                                       return 0;
                                   })),
                  100 + signalNumber);
        ::close(devNull);
    }
}

TEST(Console, OnATerminalAnyKeyCountsWithoutEnterAndTheModeIsRestored) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // The test needs a terminal that starts in line mode, or the change made by the child would
    // not show.
    ASSERT_TRUE(before.c_lflag & ICANON);

    // The child reports on this pipe once its first key check is done, so the key is not sent
    // before the terminal mode has changed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    // setsid has to come first, because only a session leader without a controlling terminal can
    // take one.
    if (child == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        // The first check finds no key but switches the terminal mode, so the settings are read
        // after it, not before.
        int first = _kbhit();
        termios during{};
        ::tcgetattr(STDIN_FILENO, &during);
        char state = (first == 0 && !(during.c_lflag & (ICANON | ECHO))) ? 'y' : 'n';
        (void)::write(ready[1], &state, 1);
        ::exit(KeySeenSoon() == 1 ? 0 : 3);  // exit(), not _exit(): the mode is restored at exit
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    EXPECT_EQ(state, 'y');
    // No newline follows the key. In line mode the terminal would hold it back, and the child
    // would give up with code 3.
    ASSERT_EQ(::write(master, "k", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(ExitCode(status), 0);

    // Read only after the child has been waited for, since the mode comes back during its exit.
    // The parent's own slave descriptor keeps the terminal open for this.
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    for (int fd : {master, slave, ready[0], ready[1]}) ::close(fd);
}

}  // namespace

namespace {

// Runs the body in a child whose standard output is the write end of a pipe;
// returns the child's exit code and what the pipe carried.
std::pair<int, std::string> WithOutputPipe(const std::function<int()>& body) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        ::_exit(body());
    }
    ::close(ends[1]);
    // The parent has closed its copy of the write end, otherwise the loop below would never see
    // end of file.
    std::string text;
    char buffer[65536];
    // Drains the pipe before waiting for the child. With the order reversed, a child that writes
    // more than the pipe holds would block, and both would wait forever.
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {ExitCode(status), text};
}

}  // namespace

TEST(ConsoleOutput, WritesEverythingToStandardOutputEvenPastThePipeBuffer) {
    // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write must go on in
    // parts while the reader drains. The "end" tail shows that the last part arrived.
    std::string text(1 << 20, 'x');
    text += "end\n";
    auto [code, got] = WithOutputPipe([&] {
        DWORD written = 0;
        BOOL ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                                nullptr);
        return ok && written == text.size() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    // A plain truth check keeps a failure from printing two texts of over a megabyte.
    EXPECT_TRUE(got == text);
}

TEST(ConsoleOutput, AReaderThatHasGoneIsAFailureNotASignalWhenSigpipeIsIgnored) {
    // Runs in a child because ignoring SIGPIPE and replacing standard output would otherwise last
    // for the following tests.
    int status = InChild(-1, [] {
        int ends[2];
        if (::pipe(ends) != 0) return 2;
        ::signal(SIGPIPE, SIG_IGN);
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        // Starts at a value other than 0, so that the 0 expected below must have been stored by
        // the call.
        DWORD written = 7;
        BOOL ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), "lost\n", 5, &written, nullptr);
        return !ok && written == 0 && GetLastError() == ERROR_CONNECTION_INVALID ? 0 : 1;
    });
    EXPECT_EQ(ExitCode(status), 0);
}

TEST(ConsoleOutput, OnlyTheStandardHandlesAreConsoleHandles) {
    EXPECT_NE(GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
    EXPECT_EQ(GetStdHandle(0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteConsoleA(INVALID_HANDLE_VALUE, "x", 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An empty write succeeds, also without a place for the count.
    EXPECT_TRUE(WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), "", 0, nullptr, nullptr));
}

TEST(ConsoleOutput, ACancelEndsAWriteThatWaitsForAReaderWhoNeverReads) {
    int status = InChild(-1, [] {
        int ends[2];
        if (::pipe(ends) != 0) return 2;
        ::dup2(ends[1], STDOUT_FILENO);  // the read end stays open, and unread
        // The cancel must arrive while the write is waiting, as an earlier one would not affect
        // it. The 200 ms give the main thread time to fill the pipe and block.
        std::thread canceller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)CancelIoEx(GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
        });
        std::string text(1 << 20, 'x');
        DWORD written = 0;
        BOOL ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
                                nullptr);
        // Saved before the join, so that nothing done in between can change the last error.
        DWORD error = GetLastError();
        canceller.join();
        // What fitted in the pipe went out; the rest was given up.
        return !ok && error == ERROR_OPERATION_ABORTED && written > 0 && written < text.size() ? 0 : 1;
    });
    EXPECT_EQ(ExitCode(status), 0);
}

TEST(ConsoleOutput, CancelTakesOnlyTheStandardHandlesAndNoOverlapped) {
    EXPECT_FALSE(CancelIoEx(INVALID_HANDLE_VALUE, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // 8 merely stands for a pointer that is not null; the handle is valid, so the refusal is due
    // to the pointer.
    EXPECT_FALSE(CancelIoEx(GetStdHandle(STD_ERROR_HANDLE), reinterpret_cast<LPOVERLAPPED>(8)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Nothing waits now, and a write after the cancel is not affected.
    EXPECT_TRUE(CancelIoEx(GetStdHandle(STD_ERROR_HANDLE), nullptr));
    EXPECT_TRUE(WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), "", 0, nullptr, nullptr));
}

// The kind of descriptor is looked up once per process: a child that points
// standard output at a pipe after its parent wrote to a file must still
// write in pieces, or a cancel could not reach a write waiting for a reader.
TEST(ConsoleOutput, AForkedChildLooksAgainAtWhatStandardOutputIs) {
    int status = InChild(-1, [] {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return 2;
        if (!WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), "x\n", 2, nullptr, nullptr)) return 3;
        return ExitCode(InChild(-1, [] {
            // A write that waits inside write() would never end: end it.
            ::alarm(10);
            int ends[2];
            if (::pipe(ends) != 0) return 2;
            ::dup2(ends[1], STDOUT_FILENO);
            std::thread canceller([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                (void)CancelIoEx(GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
            });
            std::string text(1 << 20, 'x');
            BOOL ok = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                                    nullptr, nullptr);
            DWORD error = GetLastError();
            canceller.join();
            return !ok && error == ERROR_OPERATION_ABORTED ? 0 : 1;
        }));
    });
    EXPECT_EQ(ExitCode(status), 0);
}
