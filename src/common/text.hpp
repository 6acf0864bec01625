// Message templates with "{}" slots, filled in order. Only the plain slot is
// understood; "{{" and "}}" stand for literal braces. And the trimming of
// ASCII white space that the system's text files need.
#pragma once

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/addr.hpp"

namespace qm {

namespace detail {

template <class T>
void put(std::string& out, const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        out += v;
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (requires { to_text(v); }) {
        out += to_text(v);
    } else {
        std::ostringstream s;
        s << v;
        out += s.str();
    }
}

inline void fill(std::string& out, std::string_view& tpl) {
    // No arguments left: copy the rest, unescaping braces.
    for (size_t i = 0; i < tpl.size(); ++i) {
        if ((tpl[i] == '{' || tpl[i] == '}') && i + 1 < tpl.size() && tpl[i + 1] == tpl[i]) ++i;
        out += tpl[i];
    }
    tpl = {};
}

template <class A, class... Rest>
void fill(std::string& out, std::string_view& tpl, const A& a, const Rest&... rest) {
    size_t i = 0;
    while (i < tpl.size()) {
        char c = tpl[i];
        if ((c == '{' || c == '}') && i + 1 < tpl.size() && tpl[i + 1] == c) {
            out += c;
            i += 2;
            continue;
        }
        if (c == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}') {
            put(out, a);
            tpl.remove_prefix(i + 2);
            fill(out, tpl, rest...);
            return;
        }
        out += c;
        ++i;
    }
    tpl = {};
}

}  // namespace detail

// The text without ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) at either end.
inline std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

template <class... Args>
std::string format(std::string_view tpl, const Args&... args) {
    std::string out;
    out.reserve(tpl.size() + 16 * sizeof...(Args));
    detail::fill(out, tpl, args...);
    return out;
}

}  // namespace qm
