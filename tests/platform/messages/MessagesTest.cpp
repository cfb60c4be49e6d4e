/*
 * Checks thread message queues, window classes and message-only windows through the Win32 calls
 * that work on them. A thread's queue has to exist before anything can be posted to it, which is
 * why many bodies open with a peek whose result is ignored. Windows get RecordingProcedure through
 * CWindowClass; it notes each call in g_Calls under g_CallsLock, and the test reads the notes
 * afterwards. Where two threads take part, promises pass ids and windows across, latches hold a
 * thread in place, and a join comes before its results are read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "platform/SystemInfo.h"

namespace {

// Every test works on threads of its own, so no queue carries messages over
// from another test.
void RunOnFreshThread(const std::function<void()>& body) {
    // Joins before returning, so a body may capture the caller's locals by reference, and the
    // thread with its queue is gone afterwards. A failed ASSERT inside a body leaves that body
    // only.
    std::thread(body).join();
}

// Given to PeekMessageW as its window, -1 selects the messages that belong to no window.
HWND const kThreadMessagesOnly =
    reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));  // NOLINT(performance-no-int-to-ptr)

struct CCall {
    HWND m_Window;
    UINT m_Message;
    WPARAM m_WParam;
    LPARAM m_LParam;
    // The thread the procedure ran on, which must be the one that created the window.
    DWORD m_Thread;
};

// Guards g_Calls: the procedure writes on the window's thread while the list is cleared and read
// on the test's.
std::mutex g_CallsLock;
std::vector<CCall> g_Calls;

// Returns a value that can be traced back to its message: wParam 5 gives 500, so a test can see
// that DispatchMessageW hands the procedure's result on.
LRESULT RecordingProcedure(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(g_CallsLock);
    g_Calls.push_back(CCall{hWnd, message, wParam, lParam, GetCurrentThreadId()});
    return static_cast<LRESULT>(wParam) * 100;
}

class CWindowClass {
  public:
    // Keeps the pointer to the name, not a copy, so the string must outlive the object; the tests
    // pass literals. Calls noted by an earlier test are dropped here.
    explicit CWindowClass(const char16_t* name) : m_Name(name) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = RecordingProcedure;
        windowClass.lpszClassName = m_Name;
        m_Atom = RegisterClassW(&windowClass);
        std::lock_guard lock(g_CallsLock);
        g_Calls.clear();
    }
    // The result is ignored, as a test may already have unregistered the class itself.
    ~CWindowClass() { UnregisterClassW(m_Name, nullptr); }
    CWindowClass(const CWindowClass&) = delete;
    CWindowClass& operator=(const CWindowClass&) = delete;

    const char16_t* m_Name;
    ATOM m_Atom = 0;
};

// HWND_MESSAGE as the parent makes a message-only window. It belongs to the calling thread, so
// call this on the thread that is to receive its messages.
HWND CreateMessageWindow(const char16_t* className) {
    return CreateWindowExW(0, className, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(Messages, PostedMessagesComeOutInOrderAndPeekCanLeaveThem) {
    RunOnFreshThread([] {
        MSG message{};
        // Finds nothing, but creates the queue that the posts below need.
        EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
        const DWORD self = GetCurrentThreadId();
        ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 10, 20));
        ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 2, 11, 21));

        // Two looks without removal must show the same first message.
        for (int look = 0; look < 2; ++look) {
            ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
            EXPECT_EQ(message.message, WM_USER + 1);
        }
        ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.hwnd, nullptr);
        EXPECT_EQ(message.message, WM_USER + 1);
        EXPECT_EQ(message.wParam, 10u);
        EXPECT_EQ(message.lParam, 20);

        ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
        EXPECT_EQ(message.message, WM_USER + 2);
        EXPECT_EQ(message.wParam, 11u);
        EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    });
}

TEST(Messages, RangeFilterTakesTheFirstMatchAndLeavesTheRest) {
    RunOnFreshThread([] {
        MSG message{};
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        const DWORD self = GetCurrentThreadId();
        for (UINT offset : {1u, 5u, 2u}) ASSERT_TRUE(PostThreadMessageW(self, WM_USER + offset, offset, 0));

        // Posted as 1, 5, 2 and filtered to 2 through 9: 5 comes out before 2, because the order
        // of posting counts and not the number. Message 1 stays queued.
        std::vector<UINT> taken;
        while (PeekMessageW(&message, nullptr, WM_USER + 2, WM_USER + 9, PM_REMOVE)) taken.push_back(message.message);
        EXPECT_EQ(taken, (std::vector<UINT>{WM_USER + 5, WM_USER + 2}));
        ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, WM_USER + 1);
    });
}

TEST(Messages, QuitComesOnceAfterThePostedMessagesWhateverTheRange) {
    RunOnFreshThread([] {
        MSG message{};
        // Asked for before the message is posted, and yet reported after it: quitting waits until
        // the posted messages are gone.
        PostQuitMessage(7);
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));

        ASSERT_GT(GetMessageW(&message, nullptr, 0, 0), 0);
        EXPECT_EQ(message.message, WM_USER);
        // The range admits WM_USER alone, but WM_QUIT gets through it. Looking without removal
        // leaves the quit in place for GetMessageW, which takes it and returns 0.
        ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
        EXPECT_EQ(message.message, WM_QUIT);
        EXPECT_EQ(GetMessageW(&message, nullptr, WM_USER, WM_USER), 0);
        EXPECT_EQ(message.message, WM_QUIT);
        EXPECT_EQ(message.wParam, 7u);
        // Taken once, the quit doesn't come back.
        EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    });
}

TEST(Messages, PostedQuitMessageEndsGetMessage) {
    RunOnFreshThread([] {
        MSG message{};
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        // WM_QUIT posted like any other message also makes GetMessageW return 0, with its wParam
        // as the exit code.
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 3, 0));
        EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), 0);
        EXPECT_EQ(message.wParam, 3u);
    });
}

TEST(Messages, PostingNeedsTheThreadsQueueToExist) {
    // A thread that never touched its queue has none.
    std::promise<DWORD> idleId;
    // Keeps the thread alive while the post is tried, so the failure comes from the missing queue
    // and not from a thread that has ended.
    std::latch release(1);
    std::thread idle([&] {
        idleId.set_value(GetCurrentThreadId());
        release.wait();
    });
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(idleId.get_future().get(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    release.count_down();
    idle.join();

    // A thread's queue ends with it.
    DWORD endedId = 0;
    RunOnFreshThread([&] {
        MSG message{};
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        endedId = GetCurrentThreadId();
        // The same id works while the thread runs, so the failure after the join is due to its
        // end. The message left unread here goes with the queue.
        EXPECT_TRUE(PostThreadMessageW(endedId, WM_USER, 0, 0));
    });
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(endedId, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, GetMessageWaitsForAMessageFromAnotherThread) {
    std::promise<DWORD> readerId;
    MSG received{};
    // GetMessageW doesn't return -2, so a result that was never set can't pass for a real one.
    BOOL result = -2;
    std::thread reader([&] {
        MSG message{};
        // Must come before the id is handed over; otherwise the post could arrive before there is
        // a queue.
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        readerId.set_value(GetCurrentThreadId());
        result = GetMessageW(&received, nullptr, 0, 0);
    });
    EXPECT_TRUE(PostThreadMessageW(readerId.get_future().get(), WM_APP + 4, 44, 45));
    // Only after the join may this thread read result and received, which the reader writes
    // without a lock.
    reader.join();
    EXPECT_GT(result, 0);
    EXPECT_EQ(received.message, WM_APP + 4);
    EXPECT_EQ(received.wParam, 44u);
    EXPECT_EQ(received.lParam, 45);
}

TEST(Messages, WindowMessagesReachTheProcedureOnTheWindowsThread) {
    CWindowClass windowClass(u"MessagesTestDispatch");
    ASSERT_NE(windowClass.m_Atom, 0);

    std::promise<std::pair<HWND, DWORD>> created;
    std::vector<LRESULT> results;
    std::thread owner([&] {
        HWND window = CreateMessageWindow(windowClass.m_Name);
        created.set_value({window, GetCurrentThreadId()});
        MSG message{};
        // Compared with 0 and not just tested for truth, because the error result -1 would count
        // as true.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            EXPECT_FALSE(TranslateMessage(&message));
            results.push_back(DispatchMessageW(&message));
        }
        // The thread ends without DestroyWindow: its windows go with it.
    });
    auto [window, ownerId] = created.get_future().get();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(PostMessageW(window, WM_USER + 3, 5, 6));
    EXPECT_TRUE(PostThreadMessageW(ownerId, WM_USER + 4, 9, 0));  // a thread message: dispatched to nobody
    EXPECT_TRUE(PostThreadMessageW(ownerId, WM_QUIT, 0, 0));
    owner.join();

    // In the order posted: 5 * 100 from the window's procedure, then 0 for the thread message,
    // which has no procedure to run.
    EXPECT_EQ(results, (std::vector<LRESULT>{500, 0}));
    std::lock_guard lock(g_CallsLock);
    // Exactly one call: neither creating the window nor the end of its thread may show up in the
    // procedure.
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].m_Window, window);
    EXPECT_EQ(g_Calls[0].m_Message, WM_USER + 3);
    EXPECT_EQ(g_Calls[0].m_WParam, 5u);
    EXPECT_EQ(g_Calls[0].m_LParam, 6);
    EXPECT_EQ(g_Calls[0].m_Thread, ownerId);

    SetLastError(0);
    // The owner has ended, and its window with it, so the old handle is refused.
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Messages, WindowFiltersSeparateWindowAndThreadMessages) {
    CWindowClass windowClass(u"MessagesTestFilter");
    RunOnFreshThread([&] {
        HWND window = CreateMessageWindow(windowClass.m_Name);
        ASSERT_NE(window, nullptr);
        MSG message{};
        ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
        // With a null window the message goes to the calling thread's own queue.
        ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 2, 0, 0));  // a thread message to this thread

        // Takes the message posted second while the window's earlier one stays, which shows that
        // the filter chooses and not the order.
        ASSERT_TRUE(PeekMessageW(&message, kThreadMessagesOnly, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, WM_USER + 2);
        EXPECT_EQ(message.hwnd, nullptr);
        ASSERT_TRUE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.message, WM_USER + 1);
        EXPECT_EQ(message.hwnd, window);
        EXPECT_TRUE(DestroyWindow(window));
    });
}

TEST(Messages, WindowAndClassErrors) {
    CWindowClass windowClass(u"MessagesTestErrors");
    // A different procedure under the same name: the name alone makes it a duplicate.
    WNDCLASSW again{};
    again.lpfnWndProc = DefWindowProcW;
    again.lpszClassName = windowClass.m_Name;
    SetLastError(0);
    EXPECT_EQ(RegisterClassW(&again), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    SetLastError(0);
    EXPECT_EQ(CreateMessageWindow(u"MessagesTestNoSuchClass"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    std::promise<HWND> created;
    // Holds the window open while the other thread tries to destroy it and to unregister its
    // class.
    std::latch checked(1);
    std::thread owner([&] {
        HWND window = CreateMessageWindow(windowClass.m_Name);
        created.set_value(window);
        checked.wait();
        EXPECT_TRUE(DestroyWindow(window));
        MSG message{};
        SetLastError(0);
        EXPECT_FALSE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        // -1 marks an error, apart from 0 for quit and a positive value for a message.
        EXPECT_EQ(GetMessageW(&message, window, 0, 0), -1);
        message.hwnd = window;
        SetLastError(0);
        EXPECT_EQ(DispatchMessageW(&message), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    });
    HWND window = created.get_future().get();
    ASSERT_NE(window, nullptr);
    SetLastError(0);
    // A window can be destroyed only by the thread that created it.
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    // Refused while a window of the class exists; after the owner has destroyed it and been
    // joined, the same call succeeds.
    EXPECT_FALSE(UnregisterClassW(windowClass.m_Name, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    checked.count_down();
    owner.join();

    EXPECT_TRUE(UnregisterClassW(windowClass.m_Name, nullptr));
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassW(windowClass.m_Name, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

// The message is built by hand and never queued, so this needs no thread of its own.
TEST(Messages, ThreadMessagesAreDispatchedToNobody) {
    MSG message{nullptr, WM_USER, 1, 2, 0, POINT{0, 0}};
    EXPECT_EQ(DispatchMessageW(&message), 0);
    EXPECT_FALSE(TranslateMessage(&message));
}
