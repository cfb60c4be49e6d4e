/*
 * Extracts a file name from a request URL: PathAndQuery yields the text as a view into the
 * request's own buffer, and FileNameFromPath cuts it and copies out the name.
 */
#include "pages/FileName.h"

namespace Pages {

std::u16string_view PathAndQuery(const HTTP_COOKED_URL& url) {
    if (url.pAbsPath == nullptr) return {};
    // The lengths are in bytes, the view counts characters.
    std::size_t length = url.AbsPathLength / sizeof(WCHAR);
    if (length == 0) return std::u16string_view(url.pAbsPath);
    if (url.pQueryString == url.pAbsPath + length) length += url.QueryStringLength / sizeof(WCHAR);
    return std::u16string_view(url.pAbsPath, length);
}

bool IsPlainFileName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    // The explicit length 4 keeps the NUL in the set; without it the literal would end there.
    return name.find_first_of(std::u16string_view(u"/:\\\0", 4)) == std::u16string_view::npos;
}

EFileNameResult FileNameFromPath(std::u16string_view absPath, std::u16string& name) {
    // With the last "?" as the cut, "/dir/a?b?file" names "a?b". The name is assigned only when
    // the result is Named.
    std::u16string_view::size_type query = absPath.rfind(u'?');
    if (query == std::u16string_view::npos) return EFileNameResult::NoQuery;
    std::u16string_view path = absPath.substr(0, query);
    std::u16string_view::size_type slash = path.rfind(u'/');
    if (slash == std::u16string_view::npos) return EFileNameResult::NotPlain;
    std::u16string_view last = path.substr(slash + 1);
    if (!IsPlainFileName(last)) return EFileNameResult::NotPlain;
    name.assign(last);
    return EFileNameResult::Named;
}

}  // namespace Pages
