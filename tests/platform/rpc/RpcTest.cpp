/*
 * Pins down the UUID calls of platform/Rpc.h: status values, random version 4 creation, the text
 * form, and what happens when creation is made to fail. Text() turns a UUID into a std::string for
 * the other tests.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/Rpc.h"
#include "platform/rpc/RpcTestSeam.h"

namespace {

// Copies the characters before freeing them, because RpcStringFreeA releases the buffer and sets
// the pointer to null.
std::string Text(const UUID& uuid) {
    RPC_CSTR text = nullptr;
    EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
    std::string result(reinterpret_cast<const char*>(text));
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
    return result;
}

}  // namespace

TEST(Rpc, StatusValuesAreThePlatformOnes) {
    EXPECT_EQ(RPC_S_OK, 0);
    EXPECT_EQ(RPC_S_UUID_LOCAL_ONLY, 1824);
}

TEST(Rpc, NewUuidsAreRandomVersionFourInCanonicalLowerCaseText) {
    // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits are 10.
    const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        UUID uuid{};
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        std::string text = Text(uuid);
        EXPECT_TRUE(std::regex_match(text, canonical)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Rpc, TextWritesFieldsHighDigitFirstAndDataFourByteByByte) {
    const UUID uuid{0x0123abcd, 0x0e0f, 0xa0b1, {0x00, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x0a}};
    EXPECT_EQ(Text(uuid), "0123abcd-0e0f-a0b1-00ff-10203040500a");
}

TEST(Rpc, FreeingANullStringIsAccepted) {
    RPC_CSTR text = nullptr;
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
}

TEST(Rpc, AForcedFailureLeavesTheUuidUntouched) {
    UUID uuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    Platform::SetUuidCreateResultForTesting(RPC_S_UUID_NO_ADDRESS);
    EXPECT_EQ(UuidCreate(&uuid), RPC_S_UUID_NO_ADDRESS);
    // Clears the forced result, so that the UuidCreate below and those of later tests succeed.
    Platform::SetUuidCreateResultForTesting(RPC_S_OK);
    EXPECT_EQ(Text(uuid), "00000001-0002-0003-0405-060708090a0b");
    EXPECT_EQ(UuidCreate(&uuid), RPC_S_OK);
}
