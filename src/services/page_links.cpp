/*
 * Decides whether a page link is one the collector accepts, and which platform a link belongs to.
 * A list of forms, built once, is tried in order by CheckSearchUrl, and the first form that fits
 * wins. A form is either a literal prefix compared byte for byte from the start of the link, or an
 * unanchored RE2 expression matched anywhere in it. GetPlatformByUrl does not use the forms: it
 * searches the link for each main domain with a leading dot, in table order.
 */
#include "services/page_links.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "services/platform_hosts.h"

namespace services {

namespace {

// Only dots get a backslash, so that each dot in the domain matches a literal dot in the
// expression; every other character passes through as it is.
std::string EscapeDots(std::string_view domain) {
    std::string out;
    for (char c : domain) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

std::string Concat(std::string_view a, std::string_view b, std::string_view c) {
    std::string out(a);
    out += b;
    out += c;
    return out;
}

// One accepted form: a literal prefix compared byte for byte, or an unanchored expression.
struct Form {
    std::string prefix;
    std::unique_ptr<RE2> pattern;
};

std::unique_ptr<RE2> Compile(const std::string& expr) {
    // Latin-1 so that "." matches any byte but a line break, also in links that are not valid UTF-8.
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return std::make_unique<RE2>(expr, opts);
}

Form Prefix(std::string_view host, std::string_view path) {
    return Form{Concat("https://", host, path), nullptr};
}

Form Match(std::string_view domain, std::string_view tail) {
    return Form{{}, Compile(Concat("https://.*\\.", EscapeDots(domain), tail))};
}

// In the order they are tried.
const std::vector<Form>& Forms() {
    // Built on the first call only; initialising a function-local static is thread-safe in C++, so
    // concurrent first callers share one list.
    static const std::vector<Form> forms = [] {
        std::vector<Form> f;
        f.push_back(Prefix(kTaobaoSearchHost, "/search?"));
        f.push_back(Prefix(kTaobaoItemHost, "/item.htm"));
        f.push_back(Prefix(kTmallItemHost, "/item.htm"));
        f.push_back(Prefix(kTmallSupermarketItemHost, "/item.htm"));
        f.push_back(Match(kTaobaoMainDomain, "/search\\.htm.*"));
        f.push_back(Match(kTaobaoMainDomain, "/category.*\\.htm.*"));
        f.push_back(Match(kTmallMainDomain, "/search\\.htm.*"));
        f.push_back(Prefix(kJdSearchHost, "/Search?"));
        // Any path on this host is accepted, since the prefix ends at the first "/".
        f.push_back(Prefix(kJdItemHost, "/"));
        f.push_back(Match(kJdMainDomain, "/view_search-.*"));
        f.push_back(Prefix(kDouyinShopGoodsHost, "/ecommerce/trade/detail/index.html?"));
        return f;
    }();
    return forms;
}

}  // namespace

bool CheckSearchUrl(std::string_view link) {
    for (const Form& form : Forms()) {
        // Pattern forms use PartialMatch, so the expression may match anywhere in the link; prefix
        // forms must match at its start.
        if (form.pattern ? RE2::PartialMatch(link, *form.pattern) : link.starts_with(form.prefix)) return true;
    }
    return false;
}

std::string GetPlatformByUrl(std::string_view link) {
    struct Domain {
        std::string_view domain;
        const char* platform;
    };
    static constexpr Domain kDomains[] = {
        {kTaobaoMainDomain, "taobao"},
        {kTmallMainDomain, "tmall"},
        {kJdMainDomain, "jd"},
        {kDouyinShopDomain, "douyin"},
    };
    for (const Domain& d : kDomains) {
        std::string dotted = Concat(".", d.domain, "");
        if (link.find(dotted) != std::string_view::npos) return d.platform;
    }
    return "";
}

}  // namespace services
