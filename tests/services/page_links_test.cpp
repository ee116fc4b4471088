/*
 * Checks, through one table, which links CheckSearchUrl accepts and which platform name
 * GetPlatformByUrl gives each of them, including links that are refused but still name a platform.
 */
#include "services/page_links.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One expectation: accepted is what CheckSearchUrl must return for link, and platform is what
// GetPlatformByUrl must return, with an empty string meaning no platform.
struct LinkCase {
    std::string link;
    bool accepted;
    std::string platform;
};

// Acceptance and platform are judged apart: an http link or a path outside the accepted forms is
// refused yet keeps its platform, while an upper-case host or an unlisted site gets neither; a
// link holding a second address in its query is judged by the one the expressions find.
const LinkCase kCases[] = {
    // Taobao
    {"https://s.taobao.com/search?q=phone&page=2", true, "taobao"},
    {"https://item.taobao.com/item.htm?id=123", true, "taobao"},
    {"https://ITEM.TAOBAO.COM/item.htm?id=123", false, ""},
    {"http://item.taobao.com/item.htm?id=123", false, "taobao"},
    {"https://s.taobao.com/list?q=phone", false, "taobao"},
    {"https://shop123.taobao.com/search.htm?pageNo=2", true, "taobao"},
    {"https://shop123.taobao.com/category-99.htm", true, "taobao"},
    {"https://shop123.taobao.com/category.htm?x=1", true, "taobao"},
    {"https://shop123.taobao.com/index.htm", false, "taobao"},
    {"http://shop123.taobao.com/search.htm", false, "taobao"},
    // An unanchored form also matches an address inside the query of another link.
    {"http://example.org/?u=https://shop1.taobao.com/search.htm", true, "taobao"},
    // Tmall
    {"https://detail.tmall.com/item.htm?id=5", true, "tmall"},
    {"https://chaoshi.detail.tmall.com/item.htm?id=5", true, "tmall"},
    {"https://brand.tmall.com/search.htm?q=x", true, "tmall"},
    {"http://detail.tmall.com/item.htm?id=5", false, "tmall"},
    {"https://detail.tmall.com/item.htm?from=https://s.taobao.com/search?q=x", true, "taobao"},
    // JD
    {"https://search.jd.com/Search?keyword=x", true, "jd"},
    {"https://search.jd.com/search?keyword=x", false, "jd"},
    {"https://item.jd.com/100012.html", true, "jd"},
    {"https://item.jd.com/", true, "jd"},
    {"https://item.jd.com", false, "jd"},
    {"https://mall.jd.com/view_search-123-0-0.html", true, "jd"},
    {"http://item.jd.com/1.html", false, "jd"},
    // Douyin
    {"https://haohuo.jinritemai.com/ecommerce/trade/detail/index.html?id=9", true, "douyin"},
    {"https://haohuo.jinritemai.com/ecommerce/trade/detail/index.html", false, "douyin"},
    // Others
    {"https://mobile.yangkeduo.com/goods.html?goods_id=1", false, ""},
    {"https://www.xiaohongshu.com/explore/abc", false, ""},
    {"", false, ""},
    // A line break stops "." in the expressions.
    {"https://shop1\n.taobao.com/search.htm", false, "taobao"},
    // Bytes that are no UTF-8 still count as characters.
    {"https://shop\xff.taobao.com/search.htm", true, "taobao"},
};

// Both functions are checked per row with the link streamed into the message, and EXPECT does not
// stop the loop, so every failing row is reported.
TEST(PageLinks, AcceptanceAndPlatformByTable) {
    for (const LinkCase& c : kCases) {
        EXPECT_EQ(services::CheckSearchUrl(c.link), c.accepted) << c.link;
        EXPECT_EQ(services::GetPlatformByUrl(c.link), c.platform) << c.link;
    }
}

}  // namespace
