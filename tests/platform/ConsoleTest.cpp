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

#include <functional>

#include "platform/Console.h"

namespace {

// Runs the body in a child with the given descriptor as standard input and
// returns the child's wait status.
int InChild(int input, const std::function<int()>& body) {
    // The child leaves through _exit() with the body's result, so it never returns into the test
    // runner; the parent blocks here until it has ended.
    pid_t child = ::fork();
    if (child == 0) {
        // A negative input keeps the inherited standard input, for a body that arranges its own.
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// A death by signal becomes 100 plus the signal number, so SIGTERM (15) reads as 115, clear of the
// small codes the bodies return.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status); }

// Polls for a key for up to a few seconds; 1 when one was seen.
int KeySeenSoon() {
    // 300 rounds of 10 ms give about 3 seconds.
    for (int i = 0; i < 300; ++i) {
        if (_kbhit()) return 1;
        ::usleep(10000);
    }
    return 0;
}

TEST(Console, EndOfInputOrNoInputIsNoKey) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[1]);
    int devNull = ::open("/dev/null", O_RDONLY);
    for (int input : {pipeEnds[0], devNull}) {
        // Two calls, so that meeting the end of input once must not turn into a key the next time.
        EXPECT_EQ(ExitCode(InChild(input, [] { return _kbhit() + _kbhit(); })), 0);
    }
    EXPECT_EQ(ExitCode(InChild(-1, [] {
                  ::close(STDIN_FILENO);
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
    EXPECT_EQ(ExitCode(InChild(pipeEnds[0], [] {
                  // Code 1 means the byte was not seen on both looks; code 2 below means that
                  // looking consumed or changed it.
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
        EXPECT_EQ(ExitCode(InChild(devNull, [signalNumber] {
                      // Code 1 is a key seen before any signal, code 2 a signal that did not count
                      // or did not stay counted.
                      if (_kbhit() != 0) return 1;
                      ::raise(signalNumber);
                      return _kbhit() == 1 && _kbhit() == 1 ? 0 : 2;
                  })),
                  0);
        EXPECT_EQ(ExitCode(InChild(devNull, [signalNumber] {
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
    // The terminal must start in line mode, or finding that mode off in the child would prove
    // nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked here and not through InChild, because the parent has to type while the child runs and
    // the child has to leave through exit().
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        int first = _kbhit();
        termios during{};
        ::tcgetattr(STDIN_FILENO, &during);
        char state = (first == 0 && !(during.c_lflag & (ICANON | ECHO))) ? 'y' : 'n';
        (void)::write(ready[1], &state, 1);
        ::exit(KeySeenSoon() == 1 ? 0 : 3);  // exit(), not _exit(): the mode is restored at exit
    }
    char state = 0;
    // Blocks until the child has made its first check, so the key is typed after the mode has
    // changed, and with no Enter behind it.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    EXPECT_EQ(state, 'y');
    ASSERT_EQ(::write(master, "k", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(ExitCode(status), 0);

    termios after{};
    // The parent's own slave descriptor keeps the terminal and its settings alive after the child
    // has gone.
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    for (int fd : {master, slave, ready[0], ready[1]}) ::close(fd);
}

}  // namespace
