#pragma once

// Ownership of libyaml's objects: each parser, emitter and event belongs to
// one of these and is deleted exactly once.

#include <yaml.h>

#include <string>
#include <string_view>

namespace dvk_yaml::detail {

// libyaml takes and gives texts as unsigned bytes.
inline const yaml_char_t* bytes(std::string_view text) {
    return reinterpret_cast<const yaml_char_t*>(text.data());
}
inline std::string text_of(const yaml_char_t* bytes, std::size_t length) {
    return {reinterpret_cast<const char*>(bytes), length};
}
// A text that libyaml may leave out (null: none).
inline std::string optional_text(const yaml_char_t* bytes) {
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes));
}

class Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Event(Event&&) = delete;
    Event& operator=(Event&&) = delete;
    ~Event() {
        if (owned_) {
            yaml_event_delete(&event_);
        }
    }

    // For the functions that fill the event; pass their result (1: filled).
    yaml_event_t* fill() noexcept { return &event_; }
    bool filled(int result) noexcept {
        owned_ = result != 0;
        return owned_;
    }
    [[nodiscard]] const yaml_event_t& get() const noexcept { return event_; }
    // Hands the event to the emitter, which deletes it even when it fails.
    yaml_event_t* release() noexcept {
        owned_ = false;
        return &event_;
    }

  private:
    yaml_event_t event_{};
    bool owned_ = false;
};

// A parser or emitter, initialised on construction and deleted with its owner.
template <class T, int (*Initialize)(T*), void (*Delete)(T*)>
class Object {
  public:
    Object() : ready_(Initialize(&object_) != 0) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    Object(Object&&) = delete;
    Object& operator=(Object&&) = delete;
    ~Object() {
        if (ready_) {
            Delete(&object_);
        }
    }

    // False when libyaml could not allocate it.
    [[nodiscard]] bool ready() const noexcept { return ready_; }
    T* get() noexcept { return &object_; }
    [[nodiscard]] const T& state() const noexcept { return object_; }

  private:
    T object_{};
    bool ready_;
};

using Parser = Object<yaml_parser_t, yaml_parser_initialize, yaml_parser_delete>;
using Emitter = Object<yaml_emitter_t, yaml_emitter_initialize, yaml_emitter_delete>;

}  // namespace dvk_yaml::detail
