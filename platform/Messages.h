// Window messages: every thread has its own message queue, which it alone
// reads. Other threads post to it by thread id or through a window the thread
// created. Only posting is supported (no sent messages, no input, no timers,
// no painting); the thread pool's message-pump mode and code it runs use it.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;

struct HWND_Object;  // never defined: a window handle is only ever compared
using HWND = HWND_Object*;
using HINSTANCE = HANDLE;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using HMENU = HANDLE;

// The parent that makes a window message-only (never shown). Every window of
// this platform is message-only, whatever parent is given.
inline HWND const HWND_MESSAGE =
    reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));  // NOLINT(performance-no-int-to-ptr)

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

// One retrieved message. hwnd is null for thread messages (PostThreadMessageW)
// and for WM_QUIT. time: milliseconds of a steady clock when it was posted;
// pt is always (0, 0).
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

// Only lpfnWndProc and lpszClassName are used; the other members are ignored.
struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// PeekMessageW removal flags. PM_NOYIELD is accepted and has no effect.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

extern "C" {

// Message retrieval. A thread's queue comes into being with its first call to
// PeekMessageW, GetMessageW, PostQuitMessage or CreateWindowExW (calling
// PeekMessageW once is the usual way to make it) and ends with the thread.
//
// Filters: hWnd null takes thread messages and messages of any window of the
// calling thread; (HWND)-1 only thread messages; a window only that window's
// messages. wMsgFilterMin = wMsgFilterMax = 0 takes every message, otherwise
// only messages in [wMsgFilterMin, wMsgFilterMax]. Matching posted messages
// come out in the order they were posted. After PostQuitMessage, WM_QUIT
// comes out once no matching posted message is left, whatever the range
// filter (but not with a window filter); removing it clears the request.

// Looks at the queue without waiting. Returns nonzero and fills *lpMsg when a
// matching message exists, FALSE otherwise. PM_REMOVE takes the message out,
// PM_NOREMOVE leaves it where it is. FALSE with ERROR_INVALID_PARAMETER for a
// null lpMsg, with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);

// Takes the next matching message out of the queue, waiting for one as long as
// it takes. Returns 0 for WM_QUIT, -1 for an error (as PeekMessageW), and a
// nonzero value for any other message.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);

// Turns key messages into character messages. There is no keyboard input
// here, so it never posts anything and returns FALSE.
BOOL TranslateMessage(const MSG* lpMsg);

// Calls the window procedure of lpMsg->hwnd with the message and returns what
// it returns. Thread messages (hwnd null) and WM_QUIT go to no procedure (0).
// A window that does not exist or belongs to another thread gives 0 with
// ERROR_INVALID_WINDOW_HANDLE. The procedure runs with no platform lock
// held, so it may post messages and create or destroy windows.
LRESULT DispatchMessageW(const MSG* lpMsg);

// Posts a thread message (hwnd null) to the queue of thread idThread. FALSE
// with ERROR_INVALID_THREAD_ID when that thread has no queue (not made yet, or
// the thread has ended). Posting WM_QUIT this way posts an ordinary message
// that GetMessageW still reports by returning 0.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);

// Posts a message for hWnd to the queue of the thread that created it; any
// thread may post. hWnd null posts a thread message to the calling thread.
// FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Asks the calling thread's message loop to end: WM_QUIT with wParam
// nExitCode comes out of its queue after the messages already posted.
void PostQuitMessage(int nExitCode);

// Window classes are process-wide and known by name (hInstance is ignored).
// RegisterClassW returns a nonzero atom, or 0 with ERROR_CLASS_ALREADY_EXISTS
// (or ERROR_INVALID_PARAMETER for a missing name or procedure).
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a
// window of the class exists.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);

// Creates a message-only window of the named class, owned by the calling
// thread: messages posted to it go to that thread's queue. Only lpClassName
// is used. Sends no messages of its own (no WM_CREATE). Null with
// ERROR_CANNOT_FIND_WND_CLASS for an unknown class. Window handles are never
// reused within a process.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);

// Destroys a window; only the thread that created it may (FALSE with
// ERROR_ACCESS_DENIED otherwise, ERROR_INVALID_WINDOW_HANDLE for no such
// window). Sends no messages of its own. Messages still queued for it stay
// queued and dispatch to nothing. A thread's windows are destroyed when it ends.
BOOL DestroyWindow(HWND hWnd);

// The default handling of a message: nothing, and 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

}  // extern "C"
