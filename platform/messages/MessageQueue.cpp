// Per-thread message queues and message-only windows. One process-wide lock
// guards every queue, window and class: posting is rare next to request work,
// and one lock keeps "post to a thread that is ending" simple to get right.
#include "platform/Messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/SystemInfo.h"

namespace {

// State of one thread's queue. The registry, the owning thread and each of that thread's windows
// share it through shared_ptr. Its fields are read and written only under CRegistry::m_Lock.
struct CThreadQueue {
    std::condition_variable m_Posted;  // waited on with CRegistry::m_Lock
    std::deque<MSG> m_Messages;
    // Kept apart from m_Messages so that messages posted after the quit request are still
    // delivered first. A second PostQuitMessage before the quit is retrieved only replaces the
    // exit code.
    bool m_QuitRequested = false;
    int m_ExitCode = 0;
};

struct CWindowClass {
    ATOM m_Atom;
    WNDPROC m_Procedure;
};

// The procedure is copied from the class at creation, so dispatching needs no class lookup. The
// class name is kept so that UnregisterClassW can tell whether the class is still in use.
struct CWindow {
    WNDPROC m_Procedure;
    std::u16string m_ClassName;
    DWORD m_OwnerThread;
    std::shared_ptr<CThreadQueue> m_Queue;
};

struct CRegistry {
    std::mutex m_Lock;
    // Holds only threads that have already needed a queue. An id missing here makes
    // PostThreadMessageW fail.
    std::unordered_map<DWORD, std::shared_ptr<CThreadQueue>> m_Queues;
    std::map<std::u16string, CWindowClass> m_Classes;
    std::unordered_map<std::uintptr_t, CWindow> m_Windows;
    // Handles start at 0x10000 and grow by 4: 0x10000, 0x10004, 0x10008. A destroyed window's
    // number is not put back for reuse.
    std::uintptr_t m_NextWindow = 0x10000;
    ATOM m_NextAtom = 0xC000;
};

// Never destroyed: threads that end during process exit still unregister.
CRegistry& Registry() {
    static CRegistry* registry = new CRegistry;
    return *registry;
}

// Window handles are numbers, never addresses.
HWND const kThreadMessagesOnly =
    reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));  // NOLINT(performance-no-int-to-ptr)

// Ends the thread's queue and its windows when the thread ends, so that posts
// to it fail instead of piling up.
struct CThreadMessages {
    // Null until the thread first calls something that goes through OwnQueue_locked. The
    // destructor then has nothing to undo.
    std::shared_ptr<CThreadQueue> m_Queue;

    ~CThreadMessages() {
        if (!m_Queue) return;
        CRegistry& registry = Registry();
        std::lock_guard lock(registry.m_Lock);
        auto found = registry.m_Queues.find(GetCurrentThreadId());
        // Comparing the pointer as well as the id ensures that only this thread's own queue is
        // removed, whatever is registered under the number.
        if (found != registry.m_Queues.end() && found->second == m_Queue) registry.m_Queues.erase(found);
        // Windows hold a reference to the queue, so they must go too. Otherwise PostMessageW would
        // go on filling a queue that no thread reads.
        std::erase_if(registry.m_Windows, [&](const auto& entry) { return entry.second.m_Queue == m_Queue; });
    }
};

thread_local CThreadMessages t_Messages;

// Returns the calling thread's queue, creating and registering it on first use. The suffix _locked
// means that the caller already holds m_Lock. The thread-local pointer keeps the returned
// reference valid for as long as the thread runs, even while GetMessageW waits with the lock
// released.
CThreadQueue& OwnQueue_locked(CRegistry& registry) {
    if (!t_Messages.m_Queue) {
        t_Messages.m_Queue = std::make_shared<CThreadQueue>();
        registry.m_Queues[GetCurrentThreadId()] = t_Messages.m_Queue;
    }
    return *t_Messages.m_Queue;
}

// Milliseconds of a monotonic clock, cut to 32 bits. The value wraps to 0 after about 49.7 days,
// so compare two ticks by unsigned subtraction, not by order.
DWORD TickNow() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

MSG MakeMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return MSG{hWnd, message, wParam, lParam, TickNow(), POINT{0, 0}};
}

std::uintptr_t WindowKey(HWND hWnd) {
    return reinterpret_cast<std::uintptr_t>(hWnd);
}

// The pointer refers into m_Windows and may dangle once the window is erased, so it must not be
// used after the lock is released.
CWindow* FindWindow_locked(CRegistry& registry, HWND hWnd) {
    auto found = registry.m_Windows.find(WindowKey(hWnd));
    return found == registry.m_Windows.end() ? nullptr : &found->second;
}

// Null means no window filter, and the -1 handle means thread messages only. Neither value is
// looked up in m_Windows.
bool IsSpecificWindow(HWND hWnd) {
    return hWnd != nullptr && hWnd != kThreadMessagesOnly;
}

// A window filter must name a window of the calling thread.
bool FilterIsValid_locked(CRegistry& registry, HWND hWnd) {
    if (!IsSpecificWindow(hWnd)) return true;
    CWindow* window = FindWindow_locked(registry, hWnd);
    return window != nullptr && window->m_OwnerThread == GetCurrentThreadId();
}

// Tests one queued message against both filters. The range includes both ends: 0x400 to 0x4FF
// accepts 0x4FF and rejects 0x500. A range of 0 to 0 means no range at all, and a minimum above
// the maximum matches nothing.
bool Matches(const MSG& message, HWND hWnd, UINT filterMin, UINT filterMax) {
    if (hWnd == kThreadMessagesOnly) {
        if (message.hwnd != nullptr) return false;
    } else if (hWnd != nullptr && message.hwnd != hWnd) {
        return false;
    }
    if (filterMin == 0 && filterMax == 0) return true;
    return message.message >= filterMin && message.message <= filterMax;
}

// Scans from the oldest message, so messages that pass the filter come out in posting order while
// the others keep their places. With remove false the message, or the quit request, stays for the
// next call. The caller holds m_Lock.
bool Retrieve_locked(CThreadQueue& queue, MSG& out, HWND hWnd, UINT filterMin, UINT filterMax, bool remove) {
    for (auto it = queue.m_Messages.begin(); it != queue.m_Messages.end(); ++it) {
        if (!Matches(*it, hWnd, filterMin, filterMax)) continue;
        out = *it;
        if (remove) queue.m_Messages.erase(it);
        return true;
    }
    // WM_QUIT is not a queued message but a request that shows once the
    // posted messages are gone, so that a loop handles everything before it.
    if (queue.m_QuitRequested && !IsSpecificWindow(hWnd)) {
        out = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue.m_ExitCode), 0);
        if (remove) queue.m_QuitRequested = false;
        return true;
    }
    return false;
}

void Post_locked(CThreadQueue& queue, const MSG& message) {
    queue.m_Messages.push_back(message);
    queue.m_Posted.notify_all();
}

}  // namespace

// Never waits: FALSE means either that nothing matched or that an argument was refused, and only
// the second sets the last error. Calling it also creates the thread's queue, even when the window
// filter is then rejected, so other threads can post to this one from then on.
extern "C" BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    CThreadQueue& queue = OwnQueue_locked(registry);
    if (!FilterIsValid_locked(registry, hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Retrieve_locked(queue, *lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE
                                                                                                             : FALSE;
}

// Has three results: TRUE for a message, 0 for WM_QUIT and -1 for a bad argument. A loop that
// tests only for nonzero would therefore treat -1 as a message.
extern "C" BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    CRegistry& registry = Registry();
    std::unique_lock lock(registry.m_Lock);
    CThreadQueue& queue = OwnQueue_locked(registry);
    if (!FilterIsValid_locked(registry, hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // Only this thread destroys its windows, so the filter stays valid while it waits.
    while (!Retrieve_locked(queue, *lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) queue.m_Posted.wait(lock);
    return lpMsg->message == WM_QUIT ? 0 : TRUE;
}

extern "C" BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

// Runs the window's procedure on the calling thread, which must own the window. Thread messages
// have no window and yield 0, as does a window destroyed after the message was posted.
extern "C" LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
    WNDPROC procedure = nullptr;
    {
        CRegistry& registry = Registry();
        std::lock_guard lock(registry.m_Lock);
        CWindow* window = FindWindow_locked(registry, lpMsg->hwnd);
        if (window == nullptr || window->m_OwnerThread != GetCurrentThreadId()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Copied out so that the call happens after the lock is released. The procedure may itself
        // post messages or destroy its window, and m_Lock is not recursive, so calling it under
        // the lock would deadlock.
        procedure = window->m_Procedure;
    }
    return procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

extern "C" BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    // The target must already have a queue. A new thread can make itself reachable by calling
    // PeekMessageW before it tells others its id.
    auto found = registry.m_Queues.find(idThread);
    if (found == registry.m_Queues.end()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    Post_locked(*found->second, MakeMessage(nullptr, Msg, wParam, lParam));
    return TRUE;
}

extern "C" BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    // Without a window the message goes to the caller's own queue as a thread message, as if
    // posted with the caller's own id, except that the queue is created when missing.
    if (hWnd == nullptr) {
        Post_locked(OwnQueue_locked(registry), MakeMessage(nullptr, Msg, wParam, lParam));
        return TRUE;
    }
    CWindow* window = FindWindow_locked(registry, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Post_locked(*window->m_Queue, MakeMessage(hWnd, Msg, wParam, lParam));
    return TRUE;
}

extern "C" void PostQuitMessage(int nExitCode) {
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    CThreadQueue& queue = OwnQueue_locked(registry);
    queue.m_QuitRequested = true;
    queue.m_ExitCode = nExitCode;
    // Queue owners wait in GetMessageW on their own thread, but the notification keeps the rule
    // that each change to a queue signals m_Posted.
    queue.m_Posted.notify_all();
}

extern "C" ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    std::u16string name(lpWndClass->lpszClassName);
    if (registry.m_Classes.contains(name)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ATOM atom = registry.m_NextAtom++;
    // The counter runs from 0xC000 to 0xFFFF and then wraps to 0. Restarting it keeps 0, the
    // failure result, from being handed out as an atom.
    if (registry.m_NextAtom == 0) registry.m_NextAtom = 0xC000;
    registry.m_Classes.emplace(std::move(name), CWindowClass{atom, lpWndClass->lpfnWndProc});
    return atom;
}

extern "C" BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    // Class atoms in place of names (values below 0x10000) are not supported.
    if (reinterpret_cast<std::uintptr_t>(lpClassName) < 0x10000) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    auto found = registry.m_Classes.find(std::u16string(lpClassName));
    if (found == registry.m_Classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class stays registered while a window of any thread was created from it. The search visits
    // every window, since windows are not indexed by class.
    for (const auto& [key, window] : registry.m_Windows) {
        if (window.m_ClassName == found->first) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    registry.m_Classes.erase(found);
    return TRUE;
}

extern "C" HWND CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                LPVOID) {
    // Refuses null and atoms alike before the value is read as a string pointer.
    if (reinterpret_cast<std::uintptr_t>(lpClassName) < 0x10000) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    auto found = registry.m_Classes.find(std::u16string(lpClassName));
    if (found == registry.m_Classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // Must come before the window is stored: it makes t_Messages.m_Queue non-null, and
    // PostMessageW dereferences the window's copy without a check.
    OwnQueue_locked(registry);
    std::uintptr_t key = registry.m_NextWindow;
    registry.m_NextWindow += 4;
    registry.m_Windows.emplace(
        key, CWindow{found->second.m_Procedure, found->first, GetCurrentThreadId(), t_Messages.m_Queue});
    return reinterpret_cast<HWND>(key);  // NOLINT(performance-no-int-to-ptr)
}

extern "C" BOOL DestroyWindow(HWND hWnd) {
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.m_Lock);
    auto found = registry.m_Windows.find(WindowKey(hWnd));
    if (found == registry.m_Windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the creating thread may destroy a window. GetMessageW relies on this, because it checks
    // its window filter once and then waits.
    if (found->second.m_OwnerThread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    registry.m_Windows.erase(found);
    return TRUE;
}

extern "C" LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}
