/*
 * Queues unsent output as memory copies and file ranges, with two separate byte counts. Both
 * appends raise m_Bytes and Consumed lowers it; m_Copied counts memory only and falls when
 * PopFront drops an item. PopFront leaves m_Bytes alone, so progress has to be reported through
 * Consumed.
 */
#include "platform/http/Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace Platform::Http {

namespace {

std::atomic<std::size_t> g_FileCopies{0};

}  // namespace

std::size_t COutput::FileCopies() {
    return g_FileCopies.load(std::memory_order_relaxed);
}

void COutput::PopFront() {
    CItem& item = m_Items.front();
    if (item.m_Fd >= 0) {
        ::close(item.m_Fd);
        g_FileCopies.fetch_sub(1, std::memory_order_relaxed);
    }
    // The whole string is subtracted, sent part included, because its memory is held until this
    // pop.
    m_Copied -= item.m_Bytes.size();
    m_Items.pop_front();
}

void COutput::AppendBytes(const char* bytes, std::size_t length, bool frontBusy) {
    if (length == 0) return;
    m_Bytes += length;
    m_Copied += length;
    // Appending may move the string's bytes, so a sole item being written is left alone and a new
    // one started.
    if (!m_Items.empty() && !m_Items.back().IsFile() && !(frontBusy && m_Items.size() == 1)) {
        m_Items.back().m_Bytes.append(bytes, length);
        return;
    }
    CItem& item = m_Items.emplace_back();
    item.m_Bytes.assign(bytes, length);
}

bool COutput::AppendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    // Our own reference: the caller may close its handle when the call returns.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    g_FileCopies.fetch_add(1, std::memory_order_relaxed);
    CItem& item = m_Items.emplace_back();
    item.m_Fd = copy;
    item.m_FileOffset = offset;
    item.m_FileLength = length;
    m_Bytes += length;
    return true;
}

void COutput::Clear() {
    while (!m_Items.empty()) PopFront();
    m_Bytes = 0;
}

}  // namespace Platform::Http
