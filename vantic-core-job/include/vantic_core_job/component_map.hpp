#pragma once

// The entries of a data point by component, in the order they were stored. A
// data point nearly always holds one component's measurement and is made
// anew at every acquisition: one small array costs one allocation where a
// hash map costs a bucket array and a node besides, and finding an entry
// among one or two compares ids instead of hashing them.

#include <algorithm>
#include <utility>

#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/pair_vector.hpp"

namespace vantic_core_job {

template <class Value>
class ComponentMap : public PairVector<FqComponentId, Value> {
    using Base = PairVector<FqComponentId, Value>;
    using Base::checked;
    using Base::items_;

  public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::value_type;

    [[nodiscard]] iterator find(const FqComponentId& id) noexcept {
        return std::find_if(items_.begin(), items_.end(),
                            [&id](const value_type& item) { return item.first == id; });
    }
    [[nodiscard]] const_iterator find(const FqComponentId& id) const noexcept {
        return std::find_if(items_.begin(), items_.end(),
                            [&id](const value_type& item) { return item.first == id; });
    }

    [[nodiscard]] Value& at(const FqComponentId& id) { return checked(find(id), missing)->second; }
    [[nodiscard]] const Value& at(const FqComponentId& id) const {
        return checked(find(id), missing)->second;
    }

    // Stores the value, replacing the component's earlier one in its place.
    template <class V>
    std::pair<iterator, bool> insert_or_assign(FqComponentId id, V&& value) {
        const auto at = find(id);
        if (at != items_.end()) {
            at->second = std::forward<V>(value);
            return {at, false};
        }
        items_.emplace_back(std::move(id), std::forward<V>(value));
        return {std::prev(items_.end()), true};
    }

    // Equal when both hold the same components with equal values, in any
    // order, as for a map.
    friend bool operator==(const ComponentMap& a, const ComponentMap& b) {
        return a.size() == b.size() &&
               std::all_of(a.begin(), a.end(), [&b](const value_type& item) {
                   const auto other = b.find(item.first);
                   return other != b.end() && other->second == item.second;
               });
    }

  private:
    static constexpr const char* missing = "ComponentMap::at: no such component";
};

}  // namespace vantic_core_job
