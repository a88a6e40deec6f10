/*
 * Turns a document tree into YAML text by walking it depth-first and sending libyaml one event per
 * step. emit sets up the emitter and its output string, then Writer opens the stream and one
 * document, writes the root node recursively and closes both. Each event passes through
 * Writer::send, so a failure there becomes an Error that stops the walk and reaches the caller in
 * place of the text.
 */
#include "dvk_yaml/emit.hpp"

#include <climits>
#include <string>
#include <string_view>

#include "libyaml.hpp"
#include "scalar.hpp"

namespace dvk_yaml {
namespace {

using detail::bytes;
using detail::Emitter;
using detail::Event;

// Called by libyaml: no exception may unwind through its C frames, so a
// failure to grow the text is reported as a failed write, which the emitter
// turns into its own error.
int append_output(void* data, unsigned char* buffer, std::size_t size) noexcept {
    try {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Chooses how a text is written so that it reads back as the same text.
yaml_scalar_style_t text_style(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) {
        return YAML_LITERAL_SCALAR_STYLE;
    }
    // Plain text such as true would read back as a boolean, so a string that resolves to another
    // type is quoted.
    if (detail::resolve_plain(text) != ScalarType::String || detail::digits_but_not_number(text)) {
        return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    }
    return YAML_ANY_SCALAR_STYLE;  // the emitter quotes what plain would not carry
}

class Writer {
  public:
    explicit Writer(yaml_emitter_t* emitter) : emitter_(emitter) {}

    // The steps run in the order libyaml demands: stream start, document start, content, document
    // end, stream end. and_then skips the remaining steps after the first failure.
    Result<void> document(const Node& root) {
        return send([](yaml_event_t* event) {
                   return yaml_stream_start_event_initialize(event, YAML_UTF8_ENCODING);
               })
            .and_then([&] {
                return send([](yaml_event_t* event) {
                    return yaml_document_start_event_initialize(event, nullptr, nullptr, nullptr,
                                                                1);
                });
            })
            .and_then([&] { return node(root); })
            .and_then([&] {
                return send([](yaml_event_t* event) {
                    return yaml_document_end_event_initialize(event, 1);
                });
            })
            .and_then([&] { return send(yaml_stream_end_event_initialize); });
    }

  private:
    Result<void> node(const Node& node) {
        const yaml_char_t* tag = node.tag().empty() ? nullptr : bytes(node.tag());
        // Without a tag the event must be marked implicit, as libyaml needs one or the other; with
        // a tag the flag is 0 so that the tag is written out.
        const int implicit = tag == nullptr ? 1 : 0;
        if (node.is_scalar()) {
            return scalar(node, tag);
        }
        auto started = send([&](yaml_event_t* event) {
            return node.is_sequence()
                       ? yaml_sequence_start_event_initialize(event, nullptr, tag, implicit,
                                                              YAML_BLOCK_SEQUENCE_STYLE)
                       : yaml_mapping_start_event_initialize(event, nullptr, tag, implicit,
                                                             YAML_BLOCK_MAPPING_STYLE);
        });
        if (!started) {
            return started;
        }
        for (const Node& item : node.items()) {
            if (auto written = this->node(item); !written) {
                return written;
            }
        }
        // Key and value go out as two consecutive nodes, since libyaml pairs them by position
        // alone.
        for (const Entry& entry : node.entries()) {
            if (auto written =
                    this->node(entry.key).and_then([&] { return this->node(entry.value); });
                !written) {
                return written;
            }
        }
        return send(node.is_sequence() ? yaml_sequence_end_event_initialize
                                       : yaml_mapping_end_event_initialize);
    }

    Result<void> scalar(const Node& node, const yaml_char_t* tag) {
        std::string_view text = node.text();
        yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
        if (node.type() == ScalarType::String) {
            style = text_style(text);
        } else if (text.empty()) {
            // A null may have empty text, as in a key with nothing after it; it is written out as
            // a word.
            text = "null";
        }
        // The event initializer takes the length as an int, so the size is checked before the cast
        // below.
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            return refused();
        }
        const int implicit = tag == nullptr ? 1 : 0;
        return send([&](yaml_event_t* event) {
            return yaml_scalar_event_initialize(event, nullptr, tag, bytes(text),
                                                static_cast<int>(text.size()), implicit, implicit,
                                                style);
        });
    }

    // Makes an event with `fill` and hands it to the emitter.
    template <class Fill>
    Result<void> send(Fill fill) {
        Event event;
        if (!event.filled(fill(event.fill()))) {
            return refused();
        }
        // Ownership is given up before the call, not after it, because deleting the event here as
        // well would free it twice, even when emitting fails.
        if (yaml_emitter_emit(emitter_, event.release()) == 0) {
            return dvk_common::unexpected(Error::custom(
                emitter_->problem != nullptr ? emitter_->problem : "the YAML emitter failed"));
        }
        return {};
    }

    // libyaml refuses to make an event only for texts that are not UTF-8
    // (or too long for it).
    static Result<void> refused() {
        return dvk_common::unexpected(Error::custom("cannot write a text that is not valid UTF-8"));
    }

    yaml_emitter_t* emitter_;
};

}  // namespace

Result<std::string> emit(const Node& node) {
    Emitter emitter;
    if (!emitter.ready()) {
        return dvk_common::unexpected(Error::custom("out of memory"));
    }
    std::string output;
    yaml_emitter_set_output(emitter.get(), append_output, &output);
    yaml_emitter_set_unicode(emitter.get(), 1);
    // A negative width lifts the line limit, so long texts are not folded.
    yaml_emitter_set_width(emitter.get(), -1);
    if (auto written = Writer(emitter.get()).document(node); !written) {
        return dvk_common::unexpected(std::move(written).error());
    }
    // libyaml buffers events and text, so output is complete only once the stream end has been
    // sent; after a failure the partial text is dropped.
    return output;
}

}  // namespace dvk_yaml
