/*
 * Runs the echo page on scripted request bodies and checks that the same bytes come back, or that
 * a failure gives the right status. A body still to be received is staged in a temporary file and
 * sent from it, while one delivered whole with the request is sent from memory. Tests queue the
 * receives first, mark the request as having more body, call the page and then read the fake.
 * Failure cases also look at the temporary directory, which must be empty afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "PageFixture.h"
#include "pages/ContentPages.h"

namespace {

class PostEcho : public CPageTest {};

// i * 7 alone repeats every 256 bytes, so all 2048-byte parts would be equal. The i / 251 term
// shifts them: byte 0 is 0 and byte 2048 is 8, so a lost or swapped part changes the result.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The body as the layer hands it over: full 2048-byte receives, the last
// (possibly empty) one with ERROR_HANDLE_EOF.
void ScriptBody(const std::string& body) {
    std::size_t offset = 0;
    // Strictly greater, so that the last part goes out with the end mark: 2048 bytes make one full
    // part with ERROR_HANDLE_EOF, 2049 make a full part and one of a single byte, and 0 makes one
    // empty part.
    while (body.size() - offset > 2048) {
        Fake().receives.push_back({NO_ERROR, body.substr(offset, 2048)});
        offset += 2048;
    }
    Fake().receives.push_back({ERROR_HANDLE_EOF, body.substr(offset)});
}

// Exactly one head, so it also shows that no 200 went out before the failure.
void ExpectOnlyInternalError() {
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].status, 500);
    EXPECT_EQ(Fake().heads[0].reason, "Internal Server Error");
    EXPECT_EQ(Fake().heads[0].flags, 0u);
    EXPECT_TRUE(Fake().heads[0].headers.empty());
    EXPECT_TRUE(Fake().bodies.empty());
}

// Echoed bytes are plain text that is neither sniffed nor allowed to run script.
void ExpectSafeEchoHead(const CFakeHead& head, const std::string& length) {
    EXPECT_EQ(head.headers, (std::map<int, std::string>{{HttpHeaderContentLength, length},
                                                        {HttpHeaderContentType, "text/plain; charset=utf-8"}}));
    EXPECT_EQ(head.unknownHeaders, (std::map<std::string, std::string>{{"X-Content-Type-Options", "nosniff"},
                                                                       {"Content-Security-Policy", "sandbox"}}));
}

}  // namespace

// Sizes on both sides of the 2048-byte receive buffer, plus an empty body and one of many parts.
TEST_F(PostEcho, StagedBodiesComeBackWholeWithTheirExactLength) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{9}, std::size_t{2048}, std::size_t{2049}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        ResetFake();
        std::string body = size == 9 ? "data=test" : Pattern(size);
        ScriptBody(body);
        CRequest request(u"/postecho");
        int descriptors = OpenDescriptors();
        Pages::OnPostEcho(nullptr, request.MoreBody().Get());

        EXPECT_EQ(Fake().order, (std::vector<std::string>{"head 200", "body"}));
        ASSERT_EQ(Fake().heads.size(), 1u);
        const CFakeHead& head = Fake().heads[0];
        EXPECT_EQ(head.flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
        EXPECT_EQ(head.reason, "OK");
        // An empty body gets no content type or extra headers, but still takes the file path with
        // a body send of no bytes.
        if (size == 0) {
            EXPECT_EQ(head.headers, (std::map<int, std::string>{{HttpHeaderContentLength, "0"}}));
            EXPECT_TRUE(head.unknownHeaders.empty());
        } else {
            ExpectSafeEchoHead(head, std::to_string(size));
        }
        ASSERT_EQ(Fake().bodies.size(), 1u);
        const CFakeBodySend& sent = Fake().bodies[0];
        EXPECT_EQ(sent.flags, 0u);
        EXPECT_EQ(sent.fileChunks, 1);
        EXPECT_TRUE(sent.rangeIsWholeFile);
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 100000 bytes.
        EXPECT_TRUE(sent.bytes == body);
        // Staged in the temporary directory under the prefix, and gone afterwards.
        EXPECT_EQ(std::filesystem::path(sent.filePath).parent_path(), m_Temp);
        // The fake noted the path during the send, so it can be checked although the file is gone
        // by now.
        EXPECT_EQ(std::filesystem::path(sent.filePath).filename().string().substr(0, 3), "New");
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        for (ULONG asked : Fake().receiveSizes) EXPECT_EQ(asked, 2048u);
    }
}

// Without the more-body flag the page must not call receive at all. With no chunks either, the
// answer is a bare 200 in one send, with no body call.
TEST_F(PostEcho, ABodyDeliveredWithTheRequestIsSentFromMemory) {
    CRequest none(u"/postecho");
    Pages::OnPostEcho(nullptr, none.Get());
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].status, 200);
    EXPECT_EQ(Fake().heads[0].flags, 0u);
    EXPECT_TRUE(Fake().heads[0].headers.empty());
    EXPECT_TRUE(Fake().heads[0].body.empty());
    EXPECT_TRUE(Fake().bodies.empty());
    EXPECT_TRUE(Fake().receiveSizes.empty());

    // Every delivered chunk is echoed, not only the first.
    ResetFake();
    CRequest delivered(u"/postecho");
    Pages::OnPostEcho(nullptr, delivered.Chunk("data=").Chunk("test").Get());
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    ExpectSafeEchoHead(Fake().heads[0], "9");
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].bytes, "data=test");
    EXPECT_EQ(Fake().bodies[0].flags, 0u);
    EXPECT_TRUE(Fake().receiveSizes.empty());
}

// The length covers both sources: 5 bytes from the chunk and 13 received make 18.
TEST_F(PostEcho, PartsDeliveredWithTheRequestPrecedeTheRestOfTheBody) {
    ScriptBody("-and-the-rest");
    CRequest request(u"/postecho");
    Pages::OnPostEcho(nullptr, request.MoreBody().Chunk("first").Get());
    ASSERT_EQ(Fake().heads.size(), 1u);
    EXPECT_EQ(Fake().heads[0].headers.at(HttpHeaderContentLength), "18");
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].bytes, "first-and-the-rest");
}

// The descriptor count and the temporary directory must be as before on each failing path in the
// loop.
TEST_F(PostEcho, EveryFailureAnswers500AndLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::deque<CFakeReceive> receives;
        ULONG headResult;
        std::vector<std::string> order;
    };
    // In the first case no "head 200" appears, since the head waits until the whole body is in. In
    // the second the scripted result applies to each head, so the 500 is tried and recorded
    // although it fails too.
    const Case cases[] = {
        {"client gone mid-body", {{NO_ERROR, Pattern(2048)}, {ERROR_CONNECTION_INVALID, ""}}, NO_ERROR, {"head 500"}},
        {"head not sent", {{ERROR_HANDLE_EOF, "x"}}, ERROR_CONNECTION_INVALID, {"head 200", "head 500"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetFake();
        Fake().receives = c.receives;
        Fake().headResult = c.headResult;
        CRequest request(u"/postecho");
        int descriptors = OpenDescriptors();
        Pages::OnPostEcho(nullptr, request.MoreBody().Get());
        EXPECT_EQ(Fake().order, c.order);
        EXPECT_EQ(Fake().heads.back().status, 500);
        EXPECT_TRUE(Fake().bodies.empty());
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }

    // A failed body send: nothing more is sent, and the file still goes.
    ResetFake();
    Fake().receives = {{ERROR_HANDLE_EOF, "x"}};
    // The 200 head was accepted before the body failed, so a 500 can no longer follow it.
    Fake().bodyResult = ERROR_CONNECTION_INVALID;
    CRequest request(u"/postecho");
    Pages::OnPostEcho(nullptr, request.MoreBody().Get());
    EXPECT_EQ(Fake().order, (std::vector<std::string>{"head 200", "body"}));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PostEcho, AFailedWriteAnswers500AndRemovesTheFile) {
    // The process's file size limit makes the second 2048-byte write fail
    // (EFBIG instead of the signal, which is ignored meanwhile).
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    sighandler_t previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // 3000 lies between the 2048 bytes of the first write and the 4096 that the second would
    // reach. Only the soft limit is lowered, so the process may raise it again without privileges.
    limited.rlim_cur = 3000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ScriptBody(Pattern(5000));
    CRequest request(u"/postecho");
    Pages::OnPostEcho(nullptr, request.MoreBody().Get());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previousHandler);

    // Checked after the limit and the signal handler are restored, so the test's own output is not
    // held to the limit.
    ExpectOnlyInternalError();
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PostEcho, NoTemporaryFileMeans500BeforeAnyReceive) {
    // TMPDIR names a plain file: no file can be made inside it.
    std::ofstream(m_Root / "not-a-directory") << "x";
    ::setenv("TMPDIR", (m_Root / "not-a-directory").c_str(), 1);
    // A body is ready to be received, so the absence of receive calls shows that the page gave up
    // before asking. TearDown puts TMPDIR back.
    ScriptBody("data=test");
    CRequest request(u"/postecho");
    Pages::OnPostEcho(nullptr, request.MoreBody().Get());
    ExpectOnlyInternalError();
    EXPECT_TRUE(Fake().receiveSizes.empty());
}

// The maximum is inclusive: 5000 bytes pass and 5001 do not. An announced length is judged before
// reading; without one the page has to count as it receives.
TEST_F(PostEcho, ABodyOverTheMaximumGets413AndLeavesNothingBehind) {
    Pages::CEchoSettings settings;
    settings.m_MaxBytes = 5000;
    struct Case {
        const char* what;
        std::string declared;
        std::size_t size;
        USHORT status;
        bool received;  // whether any of the body was read
    };
    // With 10000 unannounced bytes, two receives give 4096 and the third gives 6144, which is over
    // 5000. An empty declared value leaves the Content-Length header at length 0.
    const Case cases[] = {
        {"announced too long", "5001", 5001, 413, false},
        {"chunked, grows too long", "", 10000, 413, true},
        {"exactly the maximum", "5000", 5000, 200, true},
        {"chunked, exactly the maximum", "", 5000, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetFake();
        ScriptBody(Pattern(c.size));
        CRequest request(u"/postecho");
        Pages::OnPostEcho(nullptr, request.MoreBody().ContentLength(c.declared).Get(), settings);
        ASSERT_FALSE(Fake().heads.empty());
        // Looks at the last head, which holds the final status if more than one was sent.
        EXPECT_EQ(Fake().heads.back().status, c.status);
        if (c.status == 413) {
            EXPECT_EQ(Fake().heads.back().reason, "Payload Too Large");
            EXPECT_TRUE(Fake().bodies.empty());
        }
        EXPECT_EQ(!Fake().receiveSizes.empty(), c.received);
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(PostEcho, ABodyThatWouldEatIntoTheDiskReserveGets500) {
    // A reserve larger than any disk: nothing fits.
    Pages::CEchoSettings settings;
    settings.m_DiskReserveBytes = 1ULL << 62;
    // The same body with and without an announced length: both end in 500, but the second is found
    // out only after reading has begun.
    for (const char* declared : {"9", ""}) {
        SCOPED_TRACE(declared);
        ResetFake();
        ScriptBody("data=test");
        CRequest request(u"/postecho");
        Pages::OnPostEcho(nullptr, request.MoreBody().ContentLength(declared).Get(), settings);
        ExpectOnlyInternalError();
        // An announced length is refused before the body is read.
        EXPECT_EQ(Fake().receiveSizes.empty(), *declared != '\0');
        EXPECT_TRUE(TempFiles().empty());
    }
    // A reserve that leaves room lets the same body through.
    ResetFake();
    // 1 MiB, so this part needs more than that free on the disk that holds the temporary
    // directory.
    settings.m_DiskReserveBytes = 1 << 20;
    ScriptBody("data=test");
    CRequest request(u"/postecho");
    Pages::OnPostEcho(nullptr, request.MoreBody().ContentLength("9").Get(), settings);
    ASSERT_EQ(Fake().bodies.size(), 1u);
    EXPECT_EQ(Fake().bodies[0].bytes, "data=test");
}
