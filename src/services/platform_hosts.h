#pragma once
// The platforms' public hosts and domains, named by their role. Page-link acceptance, the platform of a
// link and the shop-link resolver all read them from here.

#include <string_view>

namespace services {

// Main domains.
inline constexpr std::string_view kTaobaoMainDomain = "taobao.com";
inline constexpr std::string_view kTmallMainDomain = "tmall.com";
inline constexpr std::string_view kJdMainDomain = "jd.com";
inline constexpr std::string_view kDouyinShopDomain = "jinritemai.com";

// Page hosts under those domains.
inline constexpr std::string_view kTaobaoSearchHost = "s.taobao.com";
inline constexpr std::string_view kTaobaoItemHost = "item.taobao.com";
inline constexpr std::string_view kTmallItemHost = "detail.tmall.com";
inline constexpr std::string_view kTmallSupermarketItemHost = "chaoshi.detail.tmall.com";
inline constexpr std::string_view kJdSearchHost = "search.jd.com";
inline constexpr std::string_view kJdItemHost = "item.jd.com";
inline constexpr std::string_view kDouyinShopGoodsHost = "haohuo.jinritemai.com";

// Redirect hosts whose links on Taobao result pages stand in for a shop's own address.
inline constexpr std::string_view kTaobaoClickRedirectHost = "click.simba.taobao.com";
inline constexpr std::string_view kTaobaoStoreRedirectHost = "store.taobao.com";

}  // namespace services
