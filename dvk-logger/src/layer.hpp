#pragma once

// One output behind the global filter. The subscriber hands a layer only what
// the global filter and the layer's own level let through.

#include "dvk_logger/filter.hpp"
#include "dvk_tracing/subscriber.hpp"

namespace dvk_logger::detail {

class Layer {
  public:
    Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    Layer(Layer&&) = delete;
    Layer& operator=(Layer&&) = delete;
    virtual ~Layer() = default;

    [[nodiscard]] virtual dvk_tracing::LevelFilter level() const noexcept = 0;
    virtual void on_event(const dvk_tracing::Event& event, const Filter& filter) = 0;
    // `stack` ends with the span itself.
    virtual void on_enter(const dvk_tracing::SpanData& /*span*/, SpanScope /*stack*/,
                          const Filter& /*filter*/) {}
    virtual void on_exit(const dvk_tracing::SpanData& /*span*/, SpanScope /*stack*/,
                         const Filter& /*filter*/) {}
    virtual void on_close(const dvk_tracing::SpanData& /*span*/) {}
};

}  // namespace dvk_logger::detail
