#include "dvk/rt/race.hpp"

namespace dvk::rt {

Coin::Coin() : engine_(std::random_device{}()) {}

bool Coin::flip() {
    return std::bernoulli_distribution(0.5)(engine_);
}

}  // namespace dvk::rt
