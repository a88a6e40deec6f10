/*
 * Makes fair random choices, each coin with its own seeded engine.
 */
#include "dvk_runtime/race.hpp"

namespace dvk_runtime {

Coin::Coin() : engine_(std::random_device{}()) {}

bool Coin::flip() {
    return std::bernoulli_distribution(0.5)(engine_);
}

}  // namespace dvk_runtime
