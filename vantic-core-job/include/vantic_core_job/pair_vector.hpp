#pragma once

// The storage of the small maps of a measurement and a data point: their
// entries in one array, so a map of a few entries costs one allocation and a
// lookup among them compares keys instead of hashing them. How the entries
// are ordered and found is the map's own.

#include <stdexcept>
#include <utility>
#include <vector>

namespace vantic_core_job {

template <class Key, class Value>
class PairVector {
  public:
    using value_type = std::pair<Key, Value>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    [[nodiscard]] iterator begin() noexcept { return items_.begin(); }
    [[nodiscard]] iterator end() noexcept { return items_.end(); }
    [[nodiscard]] const_iterator begin() const noexcept { return items_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return items_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
    void reserve(std::size_t count) { items_.reserve(count); }

  protected:
    // `found` as `at` returns it: an entry, or out_of_range with `missing`.
    template <class It>
    It checked(It found, const char* missing) const {
        if (found == items_.end()) {
            throw std::out_of_range(missing);
        }
        return found;
    }

    std::vector<value_type> items_;
};

}  // namespace vantic_core_job
