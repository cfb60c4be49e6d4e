// What a connection still has to send when the socket would not take it at
// once: copies of memory pieces and duplicated descriptors of file ranges,
// so the application's buffers and handles are free when its call returns.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Platform::Http {

class COutput {
  public:
    struct CItem {
        std::string m_Bytes;  // memory: m_Bytes from m_Offset on
        std::size_t m_Offset = 0;
        int m_Fd = -1;  // file: m_FileLength bytes from m_FileOffset
        std::uint64_t m_FileOffset = 0;
        std::uint64_t m_FileLength = 0;
        bool IsFile() const { return m_Fd >= 0; }
        std::uint64_t Remaining() const { return IsFile() ? m_FileLength : m_Bytes.size() - m_Offset; }
    };

    COutput() = default;
    COutput(const COutput&) = delete;
    COutput& operator=(const COutput&) = delete;
    ~COutput() { Clear(); }

    bool Empty() const { return m_Items.empty(); }
    CItem& Front() { return m_Items.front(); }
    const std::list<CItem>& Items() const { return m_Items; }
    void PopFront();
    std::uint64_t Bytes() const { return m_Bytes; }
    void Consumed(std::uint64_t count) { m_Bytes -= count; }
    // The memory the copies hold until their items are popped: what a
    // client that does not read costs, file ranges aside.
    std::uint64_t Copied() const { return m_Copied; }

    // `frontBusy`: the front item is being written and must not change.
    void AppendBytes(const char* bytes, std::size_t length, bool frontBusy);
    // False when the descriptor cannot be duplicated.
    bool AppendFile(int fd, std::uint64_t offset, std::uint64_t length);
    // The duplicated descriptors all outputs hold: they share the process's
    // descriptors with the connections.
    static std::size_t FileCopies();
    void Clear();

  private:
    // A list allocates nothing while empty, as it is on every idle
    // connection (a deque holds a map and a block of items even then), and
    // keeps the front item in place while more is appended behind it.
    std::list<CItem> m_Items;
    std::uint64_t m_Bytes = 0;
    std::uint64_t m_Copied = 0;
};

}  // namespace Platform::Http
