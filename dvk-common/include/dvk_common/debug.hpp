#pragma once

// Builders of debug texts in the usual shape: Name { a: 1, b: 2 }, Name(x),
// [a, b], {k: v}, None / Some(x), Ok(x) / Err(e).

#include <string>
#include <string_view>
#include <utility>

namespace dvk_common {

class DebugStruct {
  public:
    explicit DebugStruct(std::string_view name) : out_(name) {}

    DebugStruct& field(std::string_view name, std::string_view value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += value;
        return *this;
    }

    std::string finish() {
        if (!first_) {
            out_ += " }";
        }
        return std::move(out_);
    }

  private:
    std::string out_;
    bool first_ = true;
};

inline std::string debug_tuple(std::string_view name, std::string_view inner) {
    std::string out(name);
    out += '(';
    out += inner;
    out += ')';
    return out;
}

template <class Range, class Item>
std::string debug_list(const Range& range, Item item) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : range) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += item(element);
    }
    return out + "]";
}

template <class Map, class Key, class Value>
std::string debug_map(const Map& map, Key key, Value value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += key(k);
        out += ": ";
        out += value(v);
    }
    return out + "}";
}

template <class Optional, class Item>
std::string debug_optional(const Optional& optional, Item item) {
    return optional ? debug_tuple("Some", item(*optional)) : std::string("None");
}

template <class Result, class Value, class Error>
std::string debug_result(const Result& result, Value value, Error error) {
    return result ? debug_tuple("Ok", value(*result)) : debug_tuple("Err", error(result.error()));
}

inline std::string debug_bool(bool value) {
    return value ? "true" : "false";
}

// A floating-point number as the shortest text that reads back the same,
// always with a fraction or an exponent: 1.0, 0.25, 1e300, NaN, inf.
std::string debug_float(double value);

}  // namespace dvk_common
