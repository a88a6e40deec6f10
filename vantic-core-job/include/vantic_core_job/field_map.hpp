#pragma once

// The values of a measurement by field, in field order. A measurement has a
// handful of fields and is made anew at every acquisition: one sorted array
// costs one allocation where a hash map costs one per field and a bucket
// array besides.

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/pair_vector.hpp"

namespace vantic_core_job {

template <class Value>
class FieldMap : public PairVector<FieldId, Value> {
    using Base = PairVector<FieldId, Value>;
    using Base::checked;
    using Base::items_;

  public:
    using Base::end;
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::value_type;

    FieldMap() = default;
    // A field given twice keeps its first value, as a map built from a list does.
    FieldMap(std::initializer_list<value_type> items) {
        items_.reserve(items.size());
        for (const value_type& item : items) {
            emplace(item.first, item.second);
        }
    }

    [[nodiscard]] iterator find(FieldId field) noexcept {
        const auto at = lower_bound(field);
        return at != items_.end() && at->first == field ? at : items_.end();
    }
    [[nodiscard]] const_iterator find(FieldId field) const noexcept {
        const auto at = lower_bound(field);
        return at != items_.end() && at->first == field ? at : items_.end();
    }
    [[nodiscard]] bool contains(FieldId field) const noexcept { return find(field) != end(); }

    [[nodiscard]] Value& at(FieldId field) { return checked(find(field), missing)->second; }
    [[nodiscard]] const Value& at(FieldId field) const {
        return checked(find(field), missing)->second;
    }

    // Stores the value, replacing the field's earlier one.
    template <class V>
    std::pair<iterator, bool> insert_or_assign(FieldId field, V&& value) {
        const auto at = lower_bound(field);
        if (at != items_.end() && at->first == field) {
            at->second = std::forward<V>(value);
            return {at, false};
        }
        return {items_.emplace(at, field, std::forward<V>(value)), true};
    }

    // Stores the value unless the field has one already.
    template <class... Args>
    std::pair<iterator, bool> emplace(FieldId field, Args&&... args) {
        const auto at = lower_bound(field);
        if (at != items_.end() && at->first == field) {
            return {at, false};
        }
        return {items_.emplace(at, std::piecewise_construct, std::forward_as_tuple(field),
                               std::forward_as_tuple(std::forward<Args>(args)...)),
                true};
    }

    friend bool operator==(const FieldMap& a, const FieldMap& b) { return a.items_ == b.items_; }

  private:
    [[nodiscard]] iterator lower_bound(FieldId field) noexcept {
        return std::lower_bound(items_.begin(), items_.end(), field, before);
    }
    [[nodiscard]] const_iterator lower_bound(FieldId field) const noexcept {
        return std::lower_bound(items_.begin(), items_.end(), field, before);
    }
    static bool before(const value_type& item, FieldId field) noexcept {
        return item.first < field;
    }
    static constexpr const char* missing = "FieldMap::at: no such field";
};

}  // namespace vantic_core_job
