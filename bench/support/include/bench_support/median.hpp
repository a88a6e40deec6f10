#pragma once

// The middle of a benchmark's rounds: one disturbed round on a shared
// machine moves it less than it moves the mean.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench_support {

// The middle value of `values` (the mean of the two middle ones for an even
// count); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 != 0) {
        return *middle;
    }
    return (*middle + *std::max_element(values.begin(), middle)) / 2.0;
}

}  // namespace bench_support
