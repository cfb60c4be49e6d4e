// testTessaloom <URL1> [URL2]...: serves the demonstration pages on the given
// URL prefixes until a key is pressed (or SIGINT / SIGTERM arrives).
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/CSampleHTTPServer.h"
#include "app/CommandLine.h"
#include "app/ExitCode.h"
#include "app/StartFailure.h"
#include "auth/AuthSettings.h"
#include "pages/EchoSettings.h"
#include "platform/Console.h"
#include "platform/HttpApi.h"
#include "server/Trace.h"

using HTTPServer::Trace;

namespace {

constexpr std::chrono::seconds kStopTraceWait{5};

// Builds, starts and runs the server until a key press; returns the exit code.
DWORD Serve(const std::vector<std::u16string>& arguments) {
    std::vector<std::u16string> urls;
    for (const std::u16string& url : arguments) {
        Trace("Listening on URL: {}\n", HTTPServer::Wide(url));
        urls.push_back(url);
    }

    DWORD code = 0;
    auto server = std::make_unique<App::CSampleHTTPServer>(0, true, false, false);
    HRESULT result = server->Start(urls);
    if (FAILED(result)) {
        Trace("Failed to start web server, Error:{:08X}\n", static_cast<DWORD>(result));
        code = static_cast<DWORD>(result);
        if (std::string advice = App::StartFailureAdvice(urls, server->RefusedUrl(), result); !advice.empty()) {
            // After the code, also where both streams go to one terminal or file.
            HTTPServer::FlushTraces();
            std::fprintf(stderr, "testTessaloom: %s\n", advice.c_str());
        }
    } else {
        Trace("Press any key to shutdown!\n");
        while (!_kbhit()) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    // A console that has stopped reading must not hold the handlers that are
    // still tracing, and so the stop, for longer than this.
    HTTPServer::LimitTraceWaits(kStopTraceWait);
    server.reset();
    return code;
}

}  // namespace

int main(int argc, char** argv) try {
    std::vector<std::u16string> arguments = App::WideArguments(argc, argv);
    if (arguments.empty()) {
        Trace("Usage: testTessaloom <URL1> [URL2]...");
        return 0;
    }

    Pages::CEchoSettings echo;
    if (std::string problem = Pages::ReadEchoSettings(echo); !problem.empty()) {
        std::fprintf(stderr, "testTessaloom: %s\n", problem.c_str());
        return 1;
    }
    Auth::CAuthSettings auth;
    if (std::string problem = Auth::ReadAuthSettings(auth); !problem.empty()) {
        std::fprintf(stderr, "testTessaloom: %s\n", problem.c_str());
        return 1;
    }

    DWORD code = HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr);
    if (code != NO_ERROR) {
        Trace("Failed to initialize HTTP Server API, Error:{}\n", code);
    } else {
        code = Serve(arguments);
    }
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    return App::ExitStatusFromCode(code);
} catch (const std::exception& error) {
    // Out of memory and the like: leave through exit, which also gives the
    // terminal its mode back, rather than through terminate.
    std::fprintf(stderr, "testTessaloom: %s\n", error.what());
    return 1;
}
