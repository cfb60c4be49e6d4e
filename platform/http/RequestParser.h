// Boost.Beast's HTTP/1.1 parser with callbacks that record a request head as
// offsets (no copy) and check what Beast leaves to its user: the limits, the
// transfer codings, obs-fold, Host, and the method and target lengths.
// Chunked request bodies are de-chunked by the same parser into a sink.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/ErrorPages.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/RequestHead.h"

namespace Platform::Http {

// The record's HTTP_HEADER_ID for a request header name (any case), or -1.
int KnownRequestHeaderId(std::string_view name);

class CRequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    CRequestParser(CRequestHead& head, const CHttpSettings& settings);

    // Feeds bytes [data, data + size); `base` is where the head starts (every
    // offset is relative to it). Returns the bytes consumed.
    std::size_t Put(const char* base, const char* data, std::size_t size, boost::system::error_code& ec);

    // Which page answers the error Put reported.
    EErrorPage FailurePage(const boost::system::error_code& ec, std::string_view head) const;

    // Where de-chunked body bytes go: `target` (up to `capacity`), or nowhere
    // when target is null (draining).
    void SetSink(char* target, std::size_t capacity) {
        m_Sink = target;
        m_SinkCapacity = capacity;
        m_SinkUsed = 0;
    }
    std::size_t SinkUsed() const { return m_SinkUsed; }

    // What is wrong with the framing bytes [data, data + size) that a chunked
    // body left unconsumed while it waits for more: a bare LF (lines end in
    // CRLF here as in the head), a chunk line longer than kMaxChunkLine, or
    // trailers longer than the head limit. None while inside chunk data.
    EErrorPage PendingFramingProblem(const char* data, std::size_t size) const;
    static constexpr std::size_t kMaxChunkLine = 4096;

  private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) override {
        m_ChunkLeft = size;
    }
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    void Fail(EErrorPage page, boost::beast::error_code& ec);
    std::size_t TakeBody(boost::beast::string_view body);

    CRequestHead& m_Head;
    const CHttpSettings& m_Settings;
    const char* m_Base = nullptr;
    const char* m_End = nullptr;
    EErrorPage m_Failure = EErrorPage::None;
    bool m_InTrailers = false;
    std::size_t m_FieldLines = 0;
    char* m_Sink = nullptr;
    std::size_t m_SinkCapacity = 0;
    std::size_t m_SinkUsed = 0;
    std::uint64_t m_ChunkLeft = 0;  // data of the current chunk still to come
};

}  // namespace Platform::Http
