// Contract of the BCrypt stand-in: what HashToHex and RandomHex rely on, and
// the refusals the header promises.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"

namespace {

// The BCrypt calls take their input through a non-const PUCHAR, so the const is cast away here.
// Callers pass string literals and c_str() buffers, which must not be modified, so use this only
// for input the call reads. The length is not carried along and has to be passed beside it.
PUCHAR Bytes(const char* text) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(text));
}

// Two lower-case digits per byte, high nibble first, so 0xd4 becomes "d4". The expected digests in
// the tests must therefore be written in lower case.
std::string Hex(const std::vector<UCHAR>& bytes) {
    std::string text;
    for (UCHAR b : bytes) {
        constexpr char kDigits[] = "0123456789abcdef";
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Opens, hashes the pieces, finishes, and closes; the digest as hex.
std::string Digest(const char16_t* algorithm, const std::vector<std::string>& pieces) {
    // EXPECT is used throughout because the ASSERT macros return without a value and cannot stand
    // in a function that returns a string. After a failed step the helper carries on and the test
    // is marked as failed.
    BCRYPT_ALG_HANDLE provider = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0), STATUS_SUCCESS);
    BCRYPT_HASH_HANDLE hash = nullptr;
    EXPECT_EQ(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    for (const std::string& piece : pieces) {
        // The length comes from the string and not from a terminator, so an empty piece becomes a
        // call with length 0 and a zero byte inside a piece would be hashed like any other.
        EXPECT_EQ(BCryptHashData(hash, Bytes(piece.c_str()), static_cast<ULONG>(piece.size()), 0), STATUS_SUCCESS);
    }
    // The hash object itself is asked for its digest size, which makes the buffer fit both
    // algorithms: 16 bytes for MD5, 32 for SHA-256. BCryptFinishHash accepts no other length.
    ULONG length = 0;
    ULONG written = 0;
    EXPECT_EQ(
        BCryptGetProperty(hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof(length), &written, 0),
        STATUS_SUCCESS);
    std::vector<UCHAR> digest(length);
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), length, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
    return Hex(digest);
}

// Keeps a provider open for one scope. Copying is deleted because each copy would close the same
// handle again in its destructor. A refused close also fails the test, so a test must not close
// m_Handle itself.
class CProvider {
  public:
    explicit CProvider(const char16_t* algorithm) {
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&m_Handle, algorithm, nullptr, 0), STATUS_SUCCESS);
    }
    ~CProvider() { EXPECT_EQ(BCryptCloseAlgorithmProvider(m_Handle, 0), STATUS_SUCCESS); }
    CProvider(const CProvider&) = delete;
    CProvider& operator=(const CProvider&) = delete;
    BCRYPT_ALG_HANDLE m_Handle = nullptr;
};

}  // namespace

TEST(BCryptHash, StandardDigestsWhetherFedAtOnceOrInPieces) {
    // With no pieces BCryptHashData is never called, so this is the digest of the empty message.
    EXPECT_EQ(Digest(BCRYPT_MD5_ALGORITHM, {}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Digest(BCRYPT_MD5_ALGORITHM, {"abc"}), "900150983cd24fb0d6963f7d28e17f72");
    // The empty piece in the middle must leave the running state alone: "a", "" and "bc" give the
    // digest of "abc".
    EXPECT_EQ(Digest(BCRYPT_MD5_ALGORITHM, {"a", "", "bc"}), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Digest(BCRYPT_SHA256_ALGORITHM, {"abc"}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest(BCRYPT_SHA256_ALGORITHM, {"ab", "c"}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BCryptHash, OnlyTheThreeIdentifiersOpen) {
    // Identifiers are compared exactly: another case, a trailing space or an empty string is
    // refused just like an unknown algorithm.
    for (const char16_t* id : {u"MD4", u"SHA1", u"SHA512", u"md5", u"Sha256", u"rng", u"", u"MD5 "}) {
        // Starts from a non-null value so that the check below proves a failed open sets the
        // handle to null, and does not merely leave it untouched.
        BCRYPT_ALG_HANDLE provider = reinterpret_cast<BCRYPT_ALG_HANDLE>(1);
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, id, nullptr, 0), STATUS_NOT_FOUND);
        EXPECT_EQ(provider, nullptr);
    }
    BCRYPT_ALG_HANDLE provider = nullptr;
    // Naming an implementation is refused even though the algorithm is known, and with the same
    // status as an unknown algorithm.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, u"MD5", u"Microsoft Primitive Provider", 0), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, u"SHA256", nullptr, 0x8 /* HMAC */), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, u"MD5", nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST(BCryptHash, DigestLengthOnProviderAndObject) {
    for (auto [id, expected] : {std::pair{BCRYPT_MD5_ALGORITHM, 16u}, std::pair{BCRYPT_SHA256_ALGORITHM, 32u}}) {
        CProvider provider(id);
        BCRYPT_HASH_HANDLE hash = nullptr;
        ASSERT_EQ(BCryptCreateHash(provider.m_Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
        // The provider and a hash made from it must give the same answers, so a caller may size
        // its buffer before or after creating the hash.
        for (BCRYPT_HANDLE object : {provider.m_Handle, hash}) {
            ULONG length = 0;
            ULONG written = 0;
            // A null buffer of length 0 only asks for the size: the call succeeds and reports the
            // 4 bytes of a ULONG.
            EXPECT_EQ(BCryptGetProperty(object, BCRYPT_HASH_LENGTH, nullptr, 0, &written, 0), STATUS_SUCCESS);
            EXPECT_EQ(written, 4u);
            // One byte short of a ULONG, the smallest shortfall that has to be refused.
            EXPECT_EQ(BCryptGetProperty(object, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), 3, &written, 0),
                      STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(BCryptGetProperty(object, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), 4, &written, 0),
                      STATUS_SUCCESS);
            EXPECT_EQ(length, expected);
            // The buffer has the right size here, so the refusal can only come from the property
            // name.
            EXPECT_EQ(BCryptGetProperty(object, u"BlockLength", reinterpret_cast<PUCHAR>(&length), 4, &written, 0),
                      STATUS_NOT_SUPPORTED);
        }
        EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    }
    // The random provider opens like the others but has no digest, so asking for its length is
    // refused and not answered with 0.
    CProvider random(BCRYPT_RNG_ALGORITHM);
    ULONG length = 0;
    ULONG written = 0;
    EXPECT_EQ(BCryptGetProperty(random.m_Handle, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), 4, &written, 0),
              STATUS_NOT_SUPPORTED);
}

TEST(BCryptHash, FinishTakesExactlyTheDigestLengthOnce) {
    CProvider provider(BCRYPT_MD5_ALGORITHM);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(provider.m_Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    std::array<UCHAR, 32> digest{};
    // One byte short and then far too long. Neither refusal uses up the hash, since the call with
    // exactly 16 bytes still succeeds.
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 15, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 32, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 16, 0), STATUS_SUCCESS);
    // After a successful finish the object takes neither a second finish nor more data, yet it
    // still has to be destroyed.
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 16, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(hash, Bytes("x"), 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(BCryptHash, ObjectOutlivesItsProvider) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_MD5_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    // The provider is closed before any data is fed, so the hash must own or share whatever it
    // needs to finish.
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptHashData(hash, Bytes("abc"), 3, 0), STATUS_SUCCESS);
    std::vector<UCHAR> digest(16);
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 16, 0), STATUS_SUCCESS);
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(BCryptHash, RefusesWrongHandlesKeysAndFlags) {
    CProvider md5(BCRYPT_MD5_ALGORITHM);
    CProvider random(BCRYPT_RNG_ALGORITHM);
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR secret[4] = {1, 2, 3, 4};
    EXPECT_EQ(BCryptCreateHash(random.m_Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCreateHash(nullptr, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCreateHash(md5.m_Handle, &hash, nullptr, 0, secret, sizeof(secret), 0), STATUS_NOT_SUPPORTED);
    // The refused calls above stored nothing: the handle is still null.
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(BCryptCreateHash(md5.m_Handle, nullptr, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(BCryptCreateHash(md5.m_Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    // A null pointer is valid input only together with length 0; with length 1 it is refused.
    EXPECT_EQ(BCryptHashData(hash, nullptr, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptHashData(hash, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
    // A handle works only with calls of its own kind. The refused calls must also leave their
    // objects open, because the hash is destroyed successfully below and the provider when md5
    // leaves scope.
    EXPECT_EQ(BCryptHashData(md5.m_Handle, Bytes("x"), 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(hash, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(md5.m_Handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(BCryptRandom, FillsTheBufferWithFreshBytes) {
    CProvider random(BCRYPT_RNG_ALGORITHM);
    std::vector<UCHAR> first(64, 0);
    std::vector<UCHAR> second(64, 0);
    EXPECT_EQ(BCryptGenRandom(random.m_Handle, first.data(), 64, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(random.m_Handle, second.data(), 64, 0), STATUS_SUCCESS);
    // Two equal draws of 64 random bytes have a chance of 1 in 2^512, so this comparison does not
    // fail by accident.
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<UCHAR>(64, 0));
    EXPECT_EQ(BCryptGenRandom(random.m_Handle, nullptr, 0, 0), STATUS_SUCCESS);
}

TEST(BCryptRandom, OnlyTheRandomProviderGenerates) {
    CProvider md5(BCRYPT_MD5_ALGORITHM);
    CProvider random(BCRYPT_RNG_ALGORITHM);
    std::array<UCHAR, 8> bytes{};
    EXPECT_EQ(BCryptGenRandom(md5.m_Handle, bytes.data(), 8, 0), STATUS_INVALID_HANDLE);
    // The flag does not make up for a missing provider: a null handle is refused with it as well.
    EXPECT_EQ(BCryptGenRandom(nullptr, bytes.data(), 8, 0x2 /* system-preferred */), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(random.m_Handle, bytes.data(), 8, 0x1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(random.m_Handle, nullptr, 8, 0), STATUS_INVALID_PARAMETER);
}

TEST(BCryptHash, ConcurrentCallsEachUseTheirOwnHandles) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element. The elements of std::array<bool> are separate
    // objects, whereas std::vector<bool> may pack them into shared words and make these writes a
    // data race.
    std::array<bool, 4> correct{};
    for (std::size_t t = 0; t < correct.size(); ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&correct, t] {
            bool ok = true;
            for (int i = 0; i < 50; ++i) {
                // Once ok is false the && skips further digests, so one wrong result stays
                // recorded for the whole thread.
                ok = ok && Digest(BCRYPT_SHA256_ALGORITHM, {"a", "bc"}) ==
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
                CProvider random(BCRYPT_RNG_ALGORITHM);
                std::array<UCHAR, 16> bytes{};
                ok = ok && BCryptGenRandom(random.m_Handle, bytes.data(), 16, 0) == STATUS_SUCCESS;
            }
            correct[t] = ok;
        });
    }
    // Joining first makes the results visible to this thread and keeps the array alive while the
    // workers use it.
    for (std::thread& thread : threads) thread.join();
    for (bool ok : correct) EXPECT_TRUE(ok);
}
