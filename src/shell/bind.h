#pragma once
// Turns a typed C++ function into a bound method: the page's JSON arguments are checked and converted
// strictly (a wrong count or type is an error the page sees), and the result is turned into JSON.
//
//   methods["Greet"] = shell::Bind([](const std::string& name) { return "hi " + name; });
//   methods["Load"]  = shell::Bind(&app, &App::Load);   // util::Result<T> results become errors
//
// Argument types: std::string, bool, any integer, double, util::Json, std::vector<std::string>.
// A JSON null gives the type's zero value, as the page's absent values should.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/options.h"
#include "util/error.h"
#include "util/json.h"

namespace shell {

// JSON text written elsewhere (ASCII-only, valid JSON), carried inside a result to the page as it stands
// instead of being parsed into a tree and written again: large lists are written straight from the
// database. It travels in util::Json as a tagged binary value, which ToPageJson writes in place.
util::Json PreSerializedJson(std::string json_text);
// The text of such a value; nullopt for any other value.
std::optional<std::string_view> PreSerializedText(const util::Json& v);

namespace bind_detail {

std::string JsonTypeName(const util::Json& v);
util::Error BadArgument(std::size_t index, const char* want, const util::Json& got);

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
    static util::Result<std::string> Read(const util::Json& v, std::size_t i) {
        if (v.is_null()) return std::string();
        if (!v.is_string()) return std::unexpected(BadArgument(i, "text", v));
        return v.get<std::string>();
    }
};

template <>
struct ArgReader<bool> {
    static util::Result<bool> Read(const util::Json& v, std::size_t i) {
        if (v.is_null()) return false;
        if (!v.is_boolean()) return std::unexpected(BadArgument(i, "boolean", v));
        return v.get<bool>();
    }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct ArgReader<T> {
    static util::Result<T> Read(const util::Json& v, std::size_t i) {
        if (v.is_null()) return T{};
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(BadArgument(i, "integer in range", v));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto n = v.get<std::int64_t>();
            if (!std::in_range<T>(n)) return std::unexpected(BadArgument(i, "integer in range", v));
            return static_cast<T>(n);
        }
        return std::unexpected(BadArgument(i, "integer", v));
    }
};

template <>
struct ArgReader<double> {
    static util::Result<double> Read(const util::Json& v, std::size_t i) {
        if (v.is_null()) return 0.0;
        if (!v.is_number()) return std::unexpected(BadArgument(i, "number", v));
        return v.get<double>();
    }
};

template <>
struct ArgReader<util::Json> {
    static util::Result<util::Json> Read(const util::Json& v, std::size_t) { return v; }
};

template <>
struct ArgReader<std::vector<std::string>> {
    static util::Result<std::vector<std::string>> Read(const util::Json& v, std::size_t i) {
        std::vector<std::string> out;
        if (v.is_null()) return out;
        if (!v.is_array()) return std::unexpected(BadArgument(i, "list of texts", v));
        for (const auto& e : v) {
            if (e.is_null()) {
                out.emplace_back();
            } else if (e.is_string()) {
                out.push_back(e.get<std::string>());
            } else {
                return std::unexpected(BadArgument(i, "list of texts", v));
            }
        }
        return out;
    }
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, util::Error>> : std::true_type {};

template <class R>
util::Result<util::Json> ToJsonResult(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (IsResult<D>::value) {
        if (!r) return std::unexpected(r.error());
        if constexpr (std::is_void_v<typename D::value_type>) {
            return util::Json(nullptr);
        } else {
            return util::Json(std::move(*r));
        }
    } else {
        return util::Json(std::forward<R>(r));
    }
}

util::Error WrongCount(std::size_t want, std::size_t got);

template <class R, class... Args>
BoundMethod Make(std::function<R(Args...)> fn) {
    return [fn = std::move(fn)](const util::Json& args) -> util::Result<util::Json> {
        constexpr std::size_t kCount = sizeof...(Args);
        std::size_t got = args.is_array() ? args.size() : 0;
        if (got != kCount) return std::unexpected(WrongCount(kCount, got));
        std::tuple<util::Result<std::decay_t<Args>>...> read;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((std::get<I>(read) = ArgReader<std::decay_t<Args>>::Read(args[I], I)), ...);
        }
        (std::index_sequence_for<Args...>{});
        util::Error first_error;
        bool ok = std::apply(
            [&](auto&... r) {
                bool all = true;
                ((all = all && (r ? true : (first_error = r.error(), false))), ...);
                return all;
            },
            read);
        if (!ok) return std::unexpected(first_error);
        return std::apply(
            [&](auto&... r) -> util::Result<util::Json> {
                if constexpr (std::is_void_v<R>) {
                    fn(std::move(*r)...);
                    return util::Json(nullptr);
                } else {
                    return ToJsonResult(fn(std::move(*r)...));
                }
            },
            read);
    };
}

}  // namespace bind_detail

// Reads one argument (index from 0) by the rules of bound methods, for a method whose argument takes
// more than one shape: it takes util::Json and reads it once it knows which shape it needs.
template <class T>
util::Result<T> ReadArgument(const util::Json& v, std::size_t index) {
    return bind_detail::ArgReader<T>::Read(v, index);
}

template <class F>
BoundMethod Bind(F fn) {
    return bind_detail::Make(std::function{std::move(fn)});
}

template <class C, class R, class... Args>
BoundMethod Bind(C* object, R (C::*method)(Args...)) {
    return bind_detail::Make(std::function<R(Args...)>(
        [object, method](Args... args) -> R { return (object->*method)(std::forward<Args>(args)...); }));
}

template <class C, class R, class... Args>
BoundMethod Bind(const C* object, R (C::*method)(Args...) const) {
    return bind_detail::Make(std::function<R(Args...)>(
        [object, method](Args... args) -> R { return (object->*method)(std::forward<Args>(args)...); }));
}

}  // namespace shell
