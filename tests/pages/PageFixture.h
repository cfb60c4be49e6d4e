// What every page test needs: a request record to hand to a page, a scratch
// working directory with its own temporary directory, and a fresh fake.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FakeHttp.h"
#include "platform/HttpApi.h"

class CRequest {
  public:
    explicit CRequest(std::u16string absPath) : m_Path(std::move(absPath)) {}

    CRequest& IfModifiedSince(std::string value) {
        m_IfModifiedSince = std::move(value);
        return *this;
    }
    // Any other known request header (Range, If-Range, ...).
    CRequest& Header(HTTP_HEADER_ID id, std::string value) {
        m_Headers[id] = std::move(value);
        return *this;
    }
    CRequest& ContentLength(std::string value) {
        m_ContentLength = std::move(value);
        return *this;
    }
    CRequest& MoreBody() {
        m_Flags |= HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
        return *this;
    }
    CRequest& Chunk(std::string bytes) {
        m_ChunkBytes.push_back(std::move(bytes));
        return *this;
    }

    const HTTP_REQUEST* Get() {
        m_Request = HTTP_REQUEST{};
        m_Request.Flags = m_Flags;
        m_Request.RequestId = 42;
        m_Request.CookedUrl.pAbsPath = m_Path.c_str();
        std::size_t query = m_Path.find(u'?');
        m_Request.CookedUrl.AbsPathLength =
            static_cast<USHORT>(2 * (query == std::u16string::npos ? m_Path.size() : query));
        if (query != std::u16string::npos) {
            m_Request.CookedUrl.pQueryString = m_Path.c_str() + query;
            m_Request.CookedUrl.QueryStringLength = static_cast<USHORT>(2 * (m_Path.size() - query));
        }
        HTTP_KNOWN_HEADER& since = m_Request.Headers.KnownHeaders[HttpHeaderIfModifiedSince];
        since.pRawValue = m_IfModifiedSince.c_str();
        since.RawValueLength = static_cast<USHORT>(m_IfModifiedSince.size());
        HTTP_KNOWN_HEADER& length = m_Request.Headers.KnownHeaders[HttpHeaderContentLength];
        length.pRawValue = m_ContentLength.c_str();
        length.RawValueLength = static_cast<USHORT>(m_ContentLength.size());
        for (const auto& [id, value] : m_Headers) {
            HTTP_KNOWN_HEADER& header = m_Request.Headers.KnownHeaders[id];
            header.pRawValue = value.c_str();
            header.RawValueLength = static_cast<USHORT>(value.size());
        }
        m_Chunks.clear();
        for (std::string& bytes : m_ChunkBytes) {
            HTTP_DATA_CHUNK chunk{};
            chunk.DataChunkType = HttpDataChunkFromMemory;
            chunk.FromMemory.pBuffer = bytes.data();
            chunk.FromMemory.BufferLength = static_cast<ULONG>(bytes.size());
            m_Chunks.push_back(chunk);
        }
        m_Request.EntityChunkCount = static_cast<USHORT>(m_Chunks.size());
        m_Request.pEntityChunks = m_Chunks.empty() ? nullptr : m_Chunks.data();
        return &m_Request;
    }

  private:
    std::u16string m_Path;
    std::string m_IfModifiedSince;
    std::string m_ContentLength;
    std::map<int, std::string> m_Headers;
    ULONG m_Flags = 0;
    std::vector<std::string> m_ChunkBytes;
    std::vector<HTTP_DATA_CHUNK> m_Chunks;
    HTTP_REQUEST m_Request{};
};

// Changes the working directory and TMPDIR, which belong to the whole process, so two of these
// tests must not run at once in one process.
class CPageTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "pages-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string.
        m_Root = ::mkdtemp(pattern.data());
        m_Work = m_Root / "work";
        m_Temp = m_Root / "temp";
        std::filesystem::create_directories(m_Work);
        std::filesystem::create_directories(m_Temp);
        m_PreviousDirectory = std::filesystem::current_path();
        std::filesystem::current_path(m_Work);
        // Copied, because the setenv below may invalidate the pointer.
        if (const char* old = std::getenv("TMPDIR")) m_PreviousTmpDir = old;
        ::setenv("TMPDIR", m_Temp.c_str(), 1);
        ResetFake();
    }
    void TearDown() override {
        // Leaves the scratch directory before it is removed.
        std::filesystem::current_path(m_PreviousDirectory);
        if (m_PreviousTmpDir)
            ::setenv("TMPDIR", m_PreviousTmpDir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // With an error code, a failed removal does not throw.
        std::error_code ignored;
        std::filesystem::remove_all(m_Root, ignored);
    }

    void Write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the end of the statement, so the content is on file
        // before a page opens it.
        std::ofstream(m_Work / name, std::ios::binary) << content;
    }
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_Temp)) names.push_back(entry.path().filename());
        return names;
    }
    // Counts the descriptor used for the listing as well; it is in each count, so compare two
    // counts rather than rely on one.
    static int OpenDescriptors() {
        return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
    }

    std::filesystem::path m_Root, m_Work, m_Temp, m_PreviousDirectory;
    // Empty means TMPDIR was not set, which TearDown restores by unsetting it.
    std::optional<std::string> m_PreviousTmpDir;
};
