#pragma once

// The values of a measurement by field, in field order. A measurement has a
// handful of fields and is made anew at every acquisition: one sorted array
// costs one allocation where a hash map costs one per field and a bucket
// array besides.

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vantic_core_job/ids.hpp"

namespace vantic_core_job {

template <class Value>
class FieldMap {
  public:
    using value_type = std::pair<FieldId, Value>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    FieldMap() = default;
    // A field given twice keeps its first value, as a map built from a list does.
    FieldMap(std::initializer_list<value_type> items) {
        items_.reserve(items.size());
        for (const value_type& item : items) {
            emplace(item.first, item.second);
        }
    }

    [[nodiscard]] iterator begin() noexcept { return items_.begin(); }
    [[nodiscard]] iterator end() noexcept { return items_.end(); }
    [[nodiscard]] const_iterator begin() const noexcept { return items_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return items_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
    void reserve(std::size_t count) { items_.reserve(count); }

    [[nodiscard]] iterator find(FieldId field) noexcept {
        const auto at = lower_bound(field);
        return at != items_.end() && at->first == field ? at : items_.end();
    }
    [[nodiscard]] const_iterator find(FieldId field) const noexcept {
        const auto at = lower_bound(field);
        return at != items_.end() && at->first == field ? at : items_.end();
    }
    [[nodiscard]] bool contains(FieldId field) const noexcept { return find(field) != end(); }

    [[nodiscard]] Value& at(FieldId field) { return checked(find(field))->second; }
    [[nodiscard]] const Value& at(FieldId field) const { return checked(find(field))->second; }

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

    friend bool operator==(const FieldMap&, const FieldMap&) = default;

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
    template <class It>
    It checked(It found) const {
        if (found == items_.end()) {
            throw std::out_of_range("FieldMap::at: no such field");
        }
        return found;
    }

    std::vector<value_type> items_;
};

}  // namespace vantic_core_job
