/*
 * Drives the form reader with scripted request bodies and checks the fields, the status and the
 * number of receives. CFakeBody plays the platform: its Receiver hands out one prepared step per
 * call, and Pieces builds such steps from a whole body. ReadFormFields gathers the bytes delivered
 * with the request and those received later, while DecodeFormFields is also called directly where
 * only the decoding matters. The two kinds of failure differ: a failed or oversized read leaves an
 * empty map, but a field too long to decode keeps the fields before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/FormReader.h"

namespace {

// A request whose body is still with the platform, and the platform's answers
// to each receive: the bytes of each call and the status that goes with them.
struct CReceiveStep {
    std::string m_Bytes;
    ULONG m_Status;
};

// Replays its steps in order and records what the reader asked for. One object serves one body,
// because m_Next does not go back to the start.
class CFakeBody {
  public:
    explicit CFakeBody(std::vector<CReceiveStep> steps) : m_Steps(std::move(steps)) {}

    // The returned function captures this, so the CFakeBody must outlive it and must not be moved
    // while the reader is using it.
    Protocol::CReceiveBody Receiver() {
        return [this](void* buffer, ULONG length, ULONG* received) -> ULONG {
            // The length is noted before the end check, so a call past the last step shows up in
            // Lengths() but not in Calls().
            m_Lengths.push_back(length);
            if (m_Next == m_Steps.size()) {
                ADD_FAILURE() << "receive called after the body ended";
                *received = 0;
                return ERROR_HANDLE_EOF;
            }
            // A step is copied whole, so a test must not script more bytes than the reader's
            // buffer holds, which is 2048 in the test of receive lengths.
            const CReceiveStep& step = m_Steps[m_Next++];
            EXPECT_LE(step.m_Bytes.size(), length);
            std::memcpy(buffer, step.m_Bytes.data(), step.m_Bytes.size());
            *received = static_cast<ULONG>(step.m_Bytes.size());
            return step.m_Status;
        };
    }
    std::size_t Calls() const { return m_Next; }
    const std::vector<ULONG>& Lengths() const { return m_Lengths; }

  private:
    std::vector<CReceiveStep> m_Steps;
    std::size_t m_Next = 0;
    std::vector<ULONG> m_Lengths;
};

// The flag is what sends the reader to the receiver; a request without it and without chunks
// causes no receive.
HTTP_REQUEST RequestWithMoreBody() {
    HTTP_REQUEST request{};
    request.RequestId = 42;
    request.Flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    return request;
}

Protocol::CFormFields Decode(const std::string& body) {
    Protocol::CFormFields fields;
    // EXPECT is needed here because the ASSERT macros return without a value and do not compile in
    // a function that returns a map.
    EXPECT_EQ(Protocol::DecodeFormFields(body, fields), S_OK) << body;
    return fields;
}

// Cuts the body in pieces of at most `size` bytes, the last one with EOF.
std::vector<CReceiveStep> Pieces(const std::string& body, std::size_t size) {
    std::vector<CReceiveStep> steps;
    // A body of 5012 bytes cut by 2048 gives 2048, 2048 and 916 bytes, and the empty EOF step
    // after the loop makes four receives. An empty body gives the EOF step alone.
    for (std::size_t at = 0; at < body.size(); at += size) steps.push_back({body.substr(at, size), NO_ERROR});
    steps.push_back({"", ERROR_HANDLE_EOF});
    return steps;
}

}  // namespace

TEST(FormReader, BodiesAndTheFieldsTheyYield) {
    struct Case {
        std::string body;
        Protocol::CFormFields fields;
    };
    // Only the first "=" splits a piece, so "a=1=2" has the value "1=2". Empty pieces between "&"
    // give no field, names are unescaped like values and differ by case, and the last of two equal
    // names wins. A "%" without two digits after it stays as text.
    const Case cases[] = {
        {"username=alice&city=S%C3%A3o+Paulo", {{u"username", u"alice"}, {u"city", u"S\u00E3o Paulo"}}},
        {"a=1&&b=2", {{u"a", u"1"}, {u"b", u"2"}}},
        {"&a=1&b=2&", {{u"a", u"1"}, {u"b", u"2"}}},
        {"a=1&b=2", {{u"a", u"1"}, {u"b", u"2"}}},
        {"a=1&b=2&c=3", {{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}}},
        {"a=1=2", {{u"a", u"1=2"}}},
        {"=x", {{u"", u"x"}}},
        {"a=1&a=2", {{u"a", u"2"}}},
        {"A=1&a=2", {{u"A", u"1"}, {u"a", u"2"}}},
        {"x=%2B+%2b", {{u"x", u"+ +"}}},
        {"n%61me=v", {{u"name", u"v"}}},
        {"a=", {{u"a", u""}}},
        {"lonely", {{u"", u""}}},  // no "=": the empty name with the empty value
        {"", {}},
        {"&&&", {}},
        {"k=%E2%82%AC+%F0%9D%84%9E", {{u"k", u"\u20AC \U0001D11E"}}},
        {"k=caf\xC3\xA9", {{u"k", u"caf\u00E9"}}},  // unescaped UTF-8 widened through the code page
        {"k=50%25+off%", {{u"k", u"50% off%"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.body), c.fields) << c.body;
}

TEST(FormReader, NoBodyGivesNoFields) {
    HTTP_REQUEST request{};
    CFakeBody platform({});
    // The stale entry shows that the map is emptied even when there is nothing to read.
    Protocol::CFormFields fields{{u"stale", u"entry"}};
    EXPECT_EQ(Protocol::ReadFormFields(&request, platform.Receiver(), fields), S_OK);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(platform.Calls(), 0u);
}

TEST(FormReader, ABodyCutAnywhereDecodesAsIfWhole) {
    const std::string body = "username=J%C3%BCrgen+M&password=p%2B%26w%3Dd&city=S%C3%A3o+Paulo";
    Protocol::CFormFields whole = Decode(body);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[u"password"], u"p+&w=d");
    // The cuts fall inside escapes too, for example between "%C3" and "%BC", so the pieces must be
    // joined before they are decoded. At 0 and at body.size() one step is empty with NO_ERROR,
    // which must not be taken for the end of the body.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        // The last bytes may come with the EOF status or on their own before it.
        for (bool bytesWithEof : {true, false}) {
            std::vector<CReceiveStep> steps{{body.substr(0, cut), NO_ERROR}};
            if (bytesWithEof) {
                steps.push_back({body.substr(cut), ERROR_HANDLE_EOF});
            } else {
                steps.push_back({body.substr(cut), NO_ERROR});
                steps.push_back({"", ERROR_HANDLE_EOF});
            }
            CFakeBody platform(steps);
            HTTP_REQUEST request = RequestWithMoreBody();
            Protocol::CFormFields fields;
            EXPECT_EQ(Protocol::ReadFormFields(&request, platform.Receiver(), fields), S_OK);
            EXPECT_EQ(fields, whole) << "cut at " << cut;
            // Equal counts show that the reader goes on until EOF and stops there.
            EXPECT_EQ(platform.Calls(), steps.size());
        }
    }
}

TEST(FormReader, ALongBodyIsReadIn2048ByteReceives) {
    const std::string value(5000, 'v');
    const std::string body = "a=1&big=" + value + "&z=2";
    // The body has 8 + 5000 + 4 = 5012 bytes, which takes three receives with data and one with
    // EOF. All four happen although decoding fails afterwards.
    CFakeBody platform(Pieces(body, 2048));
    HTTP_REQUEST request = RequestWithMoreBody();
    Protocol::CFormFields fields;
    // 5000 characters do not fit the decode buffer: the pieces before it stay.
    EXPECT_EQ(Protocol::ReadFormFields(&request, platform.Receiver(), fields), E_POINTER);
    EXPECT_EQ(fields, (Protocol::CFormFields{{u"a", u"1"}}));
    for (ULONG length : platform.Lengths()) EXPECT_EQ(length, 2048u);
    EXPECT_EQ(platform.Calls(), 4u);
}

// The name "user" has its value split across two memory chunks, "al" and "ice", so chunks must be
// joined in order before decoding. The chunks point into first and second, which have to stay
// alive and unchanged during the read.
TEST(FormReader, BodyDeliveredWithTheRequestIsRead) {
    std::string first = "user=al";
    std::string second = "ice&pass=x";
    HTTP_DATA_CHUNK chunks[3]{};
    chunks[0].DataChunkType = HttpDataChunkFromMemory;
    chunks[0].FromMemory.pBuffer = first.data();
    chunks[0].FromMemory.BufferLength = static_cast<ULONG>(first.size());
    chunks[1].DataChunkType = HttpDataChunkFromFileHandle;  // carries no body bytes: skipped
    chunks[2].DataChunkType = HttpDataChunkFromMemory;
    chunks[2].FromMemory.pBuffer = second.data();
    chunks[2].FromMemory.BufferLength = static_cast<ULONG>(second.size());
    HTTP_REQUEST request{};
    request.EntityChunkCount = 3;
    request.pEntityChunks = chunks;
    CFakeBody platform({});
    Protocol::CFormFields fields;
    EXPECT_EQ(Protocol::ReadFormFields(&request, platform.Receiver(), fields), S_OK);
    EXPECT_EQ(fields, (Protocol::CFormFields{{u"user", u"alice"}, {u"pass", u"x"}}));
    EXPECT_EQ(platform.Calls(), 0u);

    // A body partly delivered with the request continues in the queue.
    request.Flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    // Now only "user=al" comes with the request and the receiver supplies the rest. The map still
    // holds the earlier result, so "pass" changing from x to y also shows that it is filled anew.
    request.EntityChunkCount = 1;
    CFakeBody rest({{"ice&pass=y", ERROR_HANDLE_EOF}});
    EXPECT_EQ(Protocol::ReadFormFields(&request, rest.Receiver(), fields), S_OK);
    EXPECT_EQ(fields, (Protocol::CFormFields{{u"user", u"alice"}, {u"pass", u"y"}}));
}

TEST(FormReader, AFailedReceiveFailsWithAnEmptyMap) {
    for (ULONG error : {ERROR_CONNECTION_INVALID, ERROR_OPERATION_ABORTED}) {
        // "a=1" is complete before the error arrives, yet it must not be reported: a caller never
        // sees part of a body that could not be read to its end.
        CFakeBody platform({{"a=1&b=", NO_ERROR}, {"2", error}});
        HTTP_REQUEST request = RequestWithMoreBody();
        Protocol::CFormFields fields{{u"stale", u"entry"}};
        EXPECT_EQ(Protocol::ReadFormFields(&request, platform.Receiver(), fields), HRESULT_FROM_WIN32(error));
        EXPECT_TRUE(fields.empty());
    }
}

TEST(FormReader, DecodedLengthLimitIs2083Characters) {
    auto escaped = [](std::size_t characters) {
        std::string text;
        for (std::size_t i = 0; i < characters; ++i) text += "%41";
        return text;
    };
    // Values and names alike, escaped or not: what counts is the decoded length.
    for (bool asName : {false, true}) {
        for (bool useEscapes : {false, true}) {
            // Builds three fields with the long one in the middle, so a failure there separates
            // what was stored before it from what was never reached. With escapes, 2083 characters
            // take 6249 bytes, so a limit on raw bytes would give a different answer.
            auto make = [&](std::size_t n) {
                std::string text = useEscapes ? escaped(n) : std::string(n, 'A');
                return asName ? "first=1&" + text + "=v&last=2" : "first=1&k=" + text + "&last=2";
            };
            Protocol::CFormFields fields;
            EXPECT_EQ(Protocol::DecodeFormFields(make(2083), fields), S_OK);
            EXPECT_EQ(fields.size(), 3u);
            // The same map is reused. That "k" and "last" from the successful call are gone shows
            // that decoding starts from an empty map.
            EXPECT_EQ(Protocol::DecodeFormFields(make(2084), fields), E_POINTER);
            EXPECT_EQ(fields, (Protocol::CFormFields{{u"first", u"1"}})) << "the pieces before the failing one stay";
        }
    }
}

TEST(FormReader, TheLongestBodyTwoFieldsCanNeedIsReadAndOneMoreByteIsRefused) {
    std::string field;
    // Nine body bytes for one decoded character is the dearest case here: three UTF-8 bytes, each
    // escaped as three characters. Each field is thus 2083 * 9 = 18747 bytes, and with the 19
    // bytes of "username=" and "&password=" the body comes to 37513.
    for (int i = 0; i < 2083; ++i) field += "%E4%B8%80";  // U+4E00, one character
    const std::string longest = "username=" + field + "&password=" + field;
    // Ties the byte limit to the character limit; if either changes, or the field names do, this
    // sum has to be worked out again.
    ASSERT_EQ(longest.size(), Protocol::kMaxFormBodyBytes);

    CFakeBody whole(Pieces(longest, 2048));
    HTTP_REQUEST request = RequestWithMoreBody();
    Protocol::CFormFields fields;
    EXPECT_EQ(Protocol::ReadFormFields(&request, whole.Receiver(), fields), S_OK);
    EXPECT_EQ(fields.at(u"username"), std::u16string(2083, u'\u4E00'));
    EXPECT_EQ(fields.at(u"password"), std::u16string(2083, u'\u4E00'));

    // A trailing "&" adds no field, so the extra byte can fail only on size.
    CFakeBody longer(Pieces(longest + "&", 2048));
    fields = {{u"stale", u"entry"}};
    EXPECT_EQ(Protocol::ReadFormFields(&request, longer.Receiver(), fields), Protocol::E_FORM_BODY_TOO_LARGE);
    EXPECT_TRUE(fields.empty());
}

TEST(FormReader, AnEndlessBodyIsReadOnlyUpToTheLimit) {
    // One receive past the limit, then no more: the rest stays with the layer.
    std::vector<CReceiveStep> endless(Protocol::kMaxFormBodyBytes / 2048 + 50, {std::string(2048, 'A'), NO_ERROR});
    CFakeBody platform(endless);
    HTTP_REQUEST request = RequestWithMoreBody();
    Protocol::CFormFields fields;
    EXPECT_EQ(Protocol::ReadFormFields(&request, platform.Receiver(), fields), Protocol::E_FORM_BODY_TOO_LARGE);
    // With the limit at 37513, 18 receives bring 36864 bytes and the 19th brings 38912, the first
    // total above it. The script holds 68 steps, so stopping is the reader's own doing.
    EXPECT_EQ(platform.Calls(), Protocol::kMaxFormBodyBytes / 2048 + 1);

    // Bytes delivered with the request count as well.
    std::string delivered(Protocol::kMaxFormBodyBytes + 1, 'A');
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = delivered.data();
    chunk.FromMemory.BufferLength = static_cast<ULONG>(delivered.size());
    HTTP_REQUEST withBody{};
    withBody.EntityChunkCount = 1;
    withBody.pEntityChunks = &chunk;
    // An empty script makes any receive a test failure: the delivered chunk alone must be enough
    // to refuse the body.
    CFakeBody none({});
    EXPECT_EQ(Protocol::ReadFormFields(&withBody, none.Receiver(), fields), Protocol::E_FORM_BODY_TOO_LARGE);
}

TEST(FormReader, AContentLengthOverTheLimitIsRefusedBeforeAnyReceive) {
    struct Case {
        std::string contentLength;
        bool refused;
    };
    // The limit itself is accepted and one more is refused. The header is not held against the
    // real body: "0" and the full limit both go with a body of 3 bytes, which is still received.
    const Case cases[] = {
        {std::to_string(Protocol::kMaxFormBodyBytes + 1), true},
        {"314572800", true},
        {"99999999999999999999999999", true},  // past 64 bits: still too long, no overflow
        {std::to_string(Protocol::kMaxFormBodyBytes), false},
        {"0", false},
    };
    for (const Case& c : cases) {
        HTTP_REQUEST request = RequestWithMoreBody();
        // The request only points at the text, so the case table must outlive the call.
        request.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = c.contentLength.c_str();
        request.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
            static_cast<USHORT>(c.contentLength.size());
        CFakeBody platform({{"a=1", ERROR_HANDLE_EOF}});
        Protocol::CFormFields fields;
        const HRESULT result = Protocol::ReadFormFields(&request, platform.Receiver(), fields);
        EXPECT_EQ(result, c.refused ? Protocol::E_FORM_BODY_TOO_LARGE : S_OK) << c.contentLength;
        EXPECT_EQ(platform.Calls(), c.refused ? 0u : 1u) << c.contentLength;
    }
}
