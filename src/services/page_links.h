#pragma once
// Which page links the browser collector can collect, and the platform a link belongs to.

#include <string>
#include <string_view>

namespace services {

// True when the link is one of the pages the collector knows how to collect.
bool CheckSearchUrl(std::string_view link);

// "taobao", "tmall", "jd" or "douyin" by the first platform domain found in the link, else "".
std::string GetPlatformByUrl(std::string_view link);

}  // namespace services
