// Which file a download request names.
#pragma once

#include <string>
#include <string_view>

#include "platform/HttpApi.h"

namespace Pages {

// The cooked absolute path running on into the query, by the lengths the
// platform gives (so a decoded NUL cannot hide the rest), or up to the first
// NUL when the query does not follow the path directly.
std::u16string_view PathAndQuery(const HTTP_COOKED_URL& url);

enum class EFileNameResult { Named, NoQuery, NotPlain };

// The file a download path names: the cooked absolute path (running on into
// its query) cut at its last "?", then the text after its last "/". Only a
// plain name of the working directory is taken: not empty, not "." or "..",
// and without "/", ":", a backslash or a NUL (which would end the name early
// on its way to the file system).
EFileNameResult FileNameFromPath(std::u16string_view absPath, std::u16string& name);

bool IsPlainFileName(std::u16string_view name);

}  // namespace Pages
