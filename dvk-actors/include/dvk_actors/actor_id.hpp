#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace dvk_actors {

// The name of one actor instance; copies share the immutable text.
class ActorId {
  public:
    explicit ActorId(std::string name)
        : name_(std::make_shared<const std::string>(std::move(name))) {}

    [[nodiscard]] const std::string& name() const noexcept { return *name_; }

    friend bool operator==(const ActorId& a, const ActorId& b) noexcept {
        return *a.name_ == *b.name_;
    }

  private:
    std::shared_ptr<const std::string> name_;
};

// Display text: the name.
inline std::string to_string(const ActorId& id) {
    return id.name();
}
// Debug text: ActorId("JobManager0").
std::string to_debug_string(const ActorId& id);
inline std::ostream& operator<<(std::ostream& out, const ActorId& id) {
    return out << id.name();
}

// Word-by-word snake case of a type name: OpcUaSink gives opc_ua_sink.
std::string snake_case(std::string_view type_name);

// The name of the next instance of actor type A: its type name followed by a
// counter of that type, starting at 0. The counters live for the whole
// program run, one per actor type, and a number is never given out twice.
template <class A>
std::string next_actor_name() {
    static std::atomic<std::uint64_t> counter{0};
    return std::string(A::actor_name) +
           std::to_string(counter.fetch_add(1, std::memory_order_seq_cst));
}

// The log target of the framework's own events for actor type A, such as
// vantic_core_job::job_manager::__generated_for_job_manager.
template <class A>
const std::string& generated_module() {
    static const std::string path =
        std::string(A::module_path) + "::__generated_for_" + snake_case(A::actor_name);
    return path;
}

}  // namespace dvk_actors
