// What the entry point turns its inputs into: exit statuses and the URL list.
#include <gtest/gtest.h>

#include "app/CommandLine.h"
#include "app/ExitCode.h"

TEST(ExitCode, LowByteOrOneWhenOnlyHigherBitsAreSet) {
    struct {
        DWORD m_Code;
        int m_Status;
    } const cases[] = {
        {0, 0},
        {87, 87},
        {255, 255},
        {1114, 0x5A},         // HttpInitialize's ERROR_DLL_INIT_FAILED
        {0x80070057u, 0x57},  // a malformed prefix
        {0x80070020u, 0x20},  // a port held by another process
        {0x80004005u, 0x05},  // E_FAIL
        {0x80070000u, 1},     // low byte 0: still a failure
        {0x100u, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(App::ExitStatusFromCode(c.m_Code), c.m_Status) << std::hex << c.m_Code;
}

TEST(CommandLine, ArgumentsAfterTheProgramNameInOrderAsUtf16) {
    const char* argv[] = {"testTessaloom", "http://localhost:80/", "http://+:8080/\xC3\xA4/", ""};
    auto arguments = App::WideArguments(4, argv);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[0], u"http://localhost:80/");
    EXPECT_EQ(arguments[1], u"http://+:8080/\u00e4/");
    EXPECT_EQ(arguments[2], u"");
    EXPECT_TRUE(App::WideArguments(1, argv).empty());
}
