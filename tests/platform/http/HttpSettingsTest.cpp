// The layer's settings: what each TESSALOOM_HTTP_* variable accepts, and that
// anything else stops the start with a message naming it and its range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HttpTestSupport.h"
#include "platform/http/HttpSettings.h"

using namespace HttpTest;
using Platform::Http::CHttpSettings;
using Platform::Http::LoadSettings;

TEST(HttpSettings, ValuesOutsideTheirRangeOrNotNumbersAreRefusedByName) {
    struct CCase {
        const char* m_Name;
        const char* m_Value;
        const char* m_Range;  // in the message
    };
    const CCase cases[] = {
        {"TESSALOOM_HTTP_IO_THREADS", "1e20", "a whole number from 1 to 64"},
        {"TESSALOOM_HTTP_IO_THREADS", "0", "a whole number from 1 to 64"},
        {"TESSALOOM_HTTP_IO_THREADS", "65", "a whole number from 1 to 64"},
        {"TESSALOOM_HTTP_IO_THREADS", "2.5", "a whole number from 1 to 64"},
        {"TESSALOOM_HTTP_TLS_HANDSHAKE_THREADS", "0", "a whole number from 1 to 256"},
        {"TESSALOOM_HTTP_TLS_HANDSHAKE_THREADS", "257", "a whole number from 1 to 256"},
        {"TESSALOOM_HTTP_BULK_THREADS", "65", "a whole number from 0 to 64"},
        {"TESSALOOM_HTTP_QUEUE_LENGTH", "-5", "a whole number from 1 to 65535"},
        {"TESSALOOM_HTTP_QUEUE_LENGTH", "99999999999999999999999", "a whole number from 1 to 65535"},
        {"TESSALOOM_HTTP_QUEUE_LENGTH", " 5", "a whole number from 1 to 65535"},
        {"TESSALOOM_HTTP_IDLE_SECONDS", "abc", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_IDLE_SECONDS", "0", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_IDLE_SECONDS", "1e3", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_IDLE_SECONDS", "nan", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_IDLE_SECONDS", "5.", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_HEADER_WAIT_SECONDS", "70000", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_MAX_FIELD_BYTES", "10", "a whole number from 64 to 65536"},
        {"TESSALOOM_HTTP_MAX_HEAD_BYTES", "0x100", "a whole number from 256 to 16777216"},
        {"TESSALOOM_HTTP_MIN_SEND_RATE", "4294967296", "a whole number from 1 to 4294967295"},
        {"TESSALOOM_HTTP_MAX_CONNECTIONS", "0", "a whole number from 1 to 16777215"},
        {"TESSALOOM_HTTP_MAX_HEADER_LINES", "-1", "a whole number from 1 to 10000"},
        {"TESSALOOM_HTTP_MAX_PENDING_BYTES", "1000", "a whole number from 1048576 to 1099511627776"},
        {"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "1GB", "a whole number from 0 to 67108864"},
        {"TESSALOOM_HTTP_MIN_RECEIVE_RATE", "0", "a whole number from 1 to 4294967295"},
        {"TESSALOOM_HTTP_RECEIVE_GRACE_SECONDS", "-1", "a number of seconds from 0.001 to 65535"},
        {"TESSALOOM_HTTP_DRAIN_BYTES", "1\x1b[2J", "a whole number from 0 to 1099511627776"},
        {"TESSALOOM_HTTP_MAX_UNFINISHED_BODIES", "0", "a whole number from 1 to 65535"},
        {"TESSALOOM_HTTP2", "yes", "a whole number from 0 to 1"},
        {"TESSALOOM_HTTP2", "2", "a whole number from 0 to 1"},
        {"TESSALOOM_HTTP2_MAX_STREAMS", "0", "a whole number from 1 to 10000"},
        {"TESSALOOM_HTTP2_MAX_CONTINUATIONS", "1001", "a whole number from 0 to 1000"},
        {"TESSALOOM_HTTP2_RESET_RATE", "0", "a whole number from 1 to 1000000"},
        {"TESSALOOM_HTTP2_MAX_SETTINGS", "0", "a whole number from 1 to 1000"},
        {"TESSALOOM_HTTP2_HEADER_TABLE_BYTES", "65537", "a whole number from 0 to 65536"},
        // A window below one frame, or beyond what the protocol can say.
        {"TESSALOOM_HTTP2_STREAM_WINDOW_BYTES", "16383", "a whole number from 16384 to 2147483647"},
        {"TESSALOOM_HTTP2_CONNECTION_WINDOW_BYTES", "2147483648", "a whole number from 65535 to 2147483647"},
    };
    for (const CCase& c : cases) {
        CEnvironment environment({{c.m_Name, c.m_Value}});
        CHttpSettings settings;
        std::string problem;
        EXPECT_FALSE(LoadSettings(settings, problem)) << c.m_Name << "=" << c.m_Value;
        EXPECT_NE(problem.find(c.m_Name), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.m_Range), std::string::npos) << problem;
        // What the terminal shows carries no control byte of the value.
        EXPECT_EQ(problem.find('\x1b'), std::string::npos) << problem;
    }
}

TEST(HttpSettings, ValuesInRangeAreTakenAndEmptyMeansUnset) {
    CEnvironment environment({{"TESSALOOM_HTTP_IO_THREADS", "3"},
                              {"TESSALOOM_HTTP_QUEUE_LENGTH", "65535"},
                              {"TESSALOOM_HTTP_IDLE_SECONDS", "0.25"},
                              {"TESSALOOM_HTTP_MIN_SEND_RATE", "1000000000"},
                              {"TESSALOOM_HTTP_DRAIN_BYTES", "0"},
                              {"TESSALOOM_HTTP_MAX_FIELD_BYTES", "1000"},
                              {"TESSALOOM_HTTP_MAX_HEAD_BYTES", "256"},
                              {"TESSALOOM_HTTP_MAX_UNFINISHED_BODIES", "7"},
                              {"TESSALOOM_HTTP_TLS_HANDSHAKE_THREADS", "256"},
                              {"TESSALOOM_HTTP_ENTITY_BODY_SECONDS", ""}});
    CHttpSettings settings;
    std::string problem;
    ASSERT_TRUE(LoadSettings(settings, problem)) << problem;
    EXPECT_EQ(settings.m_IoThreads, 3u);
    EXPECT_EQ(settings.m_QueueLength, 65535u);
    EXPECT_EQ(settings.m_IdleConnection.count(), 250);
    EXPECT_EQ(settings.m_MinSendRate, 1000000000u);
    EXPECT_EQ(settings.m_DrainBytes, 0u);
    EXPECT_EQ(settings.m_MaxUnfinishedBodies, 7u);
    EXPECT_EQ(settings.m_TlsHandshakeThreads, 256u);
    // The head limit is never below one field, as with the component.
    EXPECT_EQ(settings.m_MaxHeadBytes, 1000u);
    EXPECT_EQ(settings.m_EntityBody, CHttpSettings{}.m_EntityBody);
}

TEST(HttpSettings, ARefusedSettingFailsInitializeAndLeavesTheLayerDown) {
    CEnvironment environment({{"TESSALOOM_HTTP_IO_THREADS", "1e20"}});
    EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), ERROR_INVALID_FUNCTION);
    HTTP_SERVER_SESSION_ID session = 0;
    // HttpInitialize reports ERROR_INVALID_FUNCTION, while the calls after it report
    // ERROR_DLL_INIT_FAILED, the answer of a layer that is not up. HttpTerminate gets the same
    // answer because there is no successful start for it to undo.
    EXPECT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), ERROR_DLL_INIT_FAILED);
}

TEST(HttpSettings, Http2IsOnByDefaultAndItsWindowsAgree) {
    {
        CHttpSettings settings;
        std::string problem;
        ASSERT_TRUE(LoadSettings(settings, problem)) << problem;
        EXPECT_TRUE(settings.m_Http2);
        EXPECT_EQ(settings.m_Http2MaxStreams, 100u);
    }
    // All streams' bodies are never held to less than one stream's.
    CEnvironment environment({{"TESSALOOM_HTTP2", "0"},
                              {"TESSALOOM_HTTP2_STREAM_WINDOW_BYTES", "1048576"},
                              {"TESSALOOM_HTTP2_CONNECTION_WINDOW_BYTES", "65535"}});
    CHttpSettings settings;
    std::string problem;
    ASSERT_TRUE(LoadSettings(settings, problem)) << problem;
    EXPECT_FALSE(settings.m_Http2);
    EXPECT_EQ(settings.m_Http2ConnectionWindow, 1048576u);
}
