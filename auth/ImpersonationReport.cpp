/*
 * Traces the thread's user name before and after it takes on the client's identity. One helper
 * asks for the name of whatever identity the thread has at that moment, so the same call yields
 * the server account first and the client second. A failed name query is traced and the sequence
 * goes on, while a failed impersonation returns early, with nothing to revert.
 */
#include "auth/ImpersonationReport.h"

#include <string>

#include "server/Trace.h"
#include "server/TraceText.h"

namespace Auth {

using HTTPServer::Trace;
using HTTPServer::Wide;

namespace {

// The thread's user name, or false with the last error set.
bool CurrentUserName(std::u16string& name) {
    DWORD size = 0;
    // Without a buffer this call only reports the needed length, terminating NUL included.
    GetUserNameW(nullptr, &size);
    name.assign(size, u'\0');
    if (!GetUserNameW(name.data(), &size)) return false;
    // Cuts the NUL off: "bob" arrives as four units and leaves as three.
    name.resize(name.find(u'\0') == std::u16string::npos ? name.size() : name.find(u'\0'));
    return true;
}

}  // namespace

void ReportImpersonation(CSecHandle& context) {
    std::u16string name;
    if (CurrentUserName(name)) {
        Trace("Account under which the HTTP server is running: {}\n", Wide(name));
    } else {
        Trace("Could not get the account under which the HTTP server is running, Error:{}\n", GetLastError());
    }
    SECURITY_STATUS status = ImpersonateSecurityContext(&context.m_Handle);
    if (status < 0) {
        Trace("Failed to impersonate client security context, Error:{}\n", status);
        return;
    }
    if (CurrentUserName(name)) {
        Trace("Impersonated client name is: {}\n", Wide(HTTPServer::PrintableText(name)));
    } else {
        Trace("Could not get the Impersonated client name, Error:{}\n", GetLastError());
    }
    // Reached even when the client's name could not be read, since the thread would otherwise keep
    // running as the client.
    status = RevertSecurityContext(&context.m_Handle);
    if (status < 0) Trace("Failed to revert client security context, Error:{}\n", status);
}

}  // namespace Auth
