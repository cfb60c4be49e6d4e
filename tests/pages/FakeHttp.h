// A stand-in for the HTTP layer's send and body-receive calls, linked into the
// page tests in place of the real one: it records what a page sends and plays
// back a scripted request body.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/HttpApi.h"

struct CFakeHead {
    ULONG flags = 0;
    USHORT status = 0;
    std::string reason;
    std::map<int, std::string> headers;                 // known headers by HTTP_HEADER_ID
    std::map<std::string, std::string> unknownHeaders;  // by name
    std::string body;                                   // memory chunks sent with the head
};

struct CFakeBodySend {
    ULONG flags = 0;
    std::string bytes;  // every chunk, file chunks read from their range
    int fileChunks = 0;
    std::string filePath;  // where the last file chunk's descriptor pointed
    bool rangeIsWholeFile = false;
    ULONGLONG rangeOffset = 0;  // the last file chunk's range as given
    ULONGLONG rangeLength = 0;
};

struct CFakeReceive {
    ULONG result;
    std::string bytes;
};

struct CFakeHttp {
    std::vector<CFakeHead> heads;
    std::vector<CFakeBodySend> bodies;
    std::deque<CFakeReceive> receives;  // played back in order; then ERROR_CONNECTION_INVALID
    std::vector<ULONG> receiveSizes;    // the buffer size of each receive call
    ULONG headResult = NO_ERROR;
    ULONG bodyResult = NO_ERROR;

    std::vector<std::string> order;  // every send in order: "head 200", "body"
};

// The one fake; each test starts it afresh.
CFakeHttp& Fake();
void ResetFake();
