/*
 * Turns names into OPC UA node identifiers and display texts by cutting them into words,
 * capitalising each word and joining the words with a separator. split_words finds the word ends
 * from character classes alone; one joiner feeds it a class per byte for ASCII text, the other a
 * class per grapheme cluster worked out with ICU. Identifiers are first reduced to ASCII letters,
 * digits and blanks, so they take the ASCII joiner directly, while Pascal and title case choose a
 * joiner by their text. Trimming stands apart and returns a view into its argument. Nothing here
 * keeps state between calls.
 */
#include "vantic_sink_opcua/node_identifier.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace vantic_sink_opcua {
namespace {

// Classes are all that split_words knows of a cluster. Other never opens or closes a word by
// itself: "ab.Cd" stays one word, because neither the step into the dot nor the step out of it is
// a border.
enum class Class : std::uint8_t { Separator, Upper, Lower, Digit, Other };

// The word splitting over `count` clusters whose classes `class_at` gives:
// calls `word(begin, end)` for every word in order, empty ones included.
template <class ClassAt, class Word>
void split_words(std::size_t count, ClassAt class_at, Word word) {
    // An empty text gives no call at all, not one empty word.
    if (count == 0) {
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Class c = class_at(i);
        // A separator belongs to no word. One at the start, at the end or next to another yields
        // an empty word: "a__b" gives the ranges (0,1), (2,2) and (3,4).
        if (c == Class::Separator) {
            word(start, i);
            start = i + 1;
            continue;
        }
        // The last cluster has no right neighbour to compare with, and the call after the loop
        // closes its word.
        if (i + 1 >= count) {
            break;
        }
        const Class n = class_at(i + 1);
        // The last case looks two clusters ahead so that a run of capitals gives its last letter
        // to the word that follows. "HTTPServer2Go" splits into HTTP, Server, 2 and Go: at the
        // final P the next cluster is S and the one after it a lower-case e.
        const bool ends = (c == Class::Lower && (n == Class::Upper || n == Class::Digit)) ||
                          (c == Class::Upper && n == Class::Digit) ||
                          (c == Class::Digit && (n == Class::Lower || n == Class::Upper)) ||
                          (c == Class::Upper && n == Class::Upper && i + 2 < count &&
                           class_at(i + 2) == Class::Lower);
        if (ends) {
            word(start, i + 1);
            start = i + 1;
        }
    }
    word(start, count);
}

// ---- ASCII texts: every character is one cluster --------------------------------

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80U) {
            return false;
        }
    }
    return true;
}

// The separators must stay the same as in unicode_class, or a name would split differently once it
// holds a single non-ASCII character.
Class ascii_class(char c) {
    if (c == '_' || c == '-' || c == ' ') {
        return Class::Separator;
    }
    if (c >= 'A' && c <= 'Z') {
        return Class::Upper;
    }
    if (c >= 'a' && c <= 'z') {
        return Class::Lower;
    }
    if (c >= '0' && c <= '9') {
        return Class::Digit;
    }
    return Class::Other;
}

// Works on the ASCII ranges alone, so the C locale has no influence on identifiers.
char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string join_ascii(std::string_view text, std::string_view separator) {
    // Pascal words are never longer than their text; a title adds at most
    // one separator per cluster.
    std::string out(text.size() * (1 + separator.size()), '\0');
    // The buffer already has its largest possible length, so the writes below need no growth; size
    // counts what is really used and cuts the rest off at the end.
    std::size_t size = 0;
    bool first = true;
    split_words(
        text.size(), [&](std::size_t i) { return ascii_class(text[i]); },
        [&](std::size_t begin, std::size_t end) {
            // The separator also goes before an empty word, so outer and doubled separators of the
            // text survive: "_a" joined with a blank becomes " A". Callers that don't want this
            // have to trim.
            if (!first) {
                size += separator.copy(out.data() + size, separator.size());
            }
            first = false;
            for (std::size_t i = begin; i < end; ++i) {
                out[size++] = i == begin ? ascii_upper(text[i]) : ascii_lower(text[i]);
            }
        });
    out.resize(size);
    return out;
}

// ---- Any text: extended grapheme clusters and full case mappings ---------------

Class unicode_class(const icu::UnicodeString& cluster) {
    if (cluster == u"_" || cluster == u"-" || cluster == u" ") {
        return Class::Separator;
    }
    // Only ASCII digits count. A digit that carries a combining mark fails the test on the mark
    // and is no Digit.
    bool digits = true;
    for (int32_t i = 0; i < cluster.length(); ++i) {
        if (cluster[i] < u'0' || cluster[i] > u'9') {
            digits = false;
            break;
        }
    }
    if (digits) {
        return Class::Digit;
    }
    icu::UnicodeString upper = cluster;
    upper.toUpper(icu::Locale::getRoot());
    icu::UnicodeString lower = cluster;
    lower.toLower(icu::Locale::getRoot());
    // Equal mappings mean a cluster without case. A title-case letter such as U+01C5 differs from
    // both of its mappings, so it also ends as Other.
    if (upper != lower) {
        if (upper == cluster) {
            return Class::Upper;
        }
        if (lower == cluster) {
            return Class::Lower;
        }
    }
    return Class::Other;
}

// The full upper-case mapping of the first character, the full lower-case
// mapping of the rest.
icu::UnicodeString capitalised(const icu::UnicodeString& word) {
    // split_words hands over empty words too, and for them char32At(0) would return U+FFFF, which
    // would then land in the output.
    if (word.isEmpty()) {
        return word;
    }
    // Taken as a code point and not as a code unit, so a surrogate pair stays whole; U16_LENGTH is
    // 1 or 2 accordingly. The full mapping can lengthen the word: "ßa" becomes "SSa".
    const UChar32 first = word.char32At(0);
    icu::UnicodeString head(first);
    head.toUpper(icu::Locale::getRoot());
    icu::UnicodeString rest(word, U16_LENGTH(first));
    rest.toLower(icu::Locale::getRoot());
    return head + rest;
}

std::string join_unicode(std::string_view text, std::string_view separator) {
    // Ill-formed bytes become U+FFFD here. From this point on offsets are UTF-16 positions in
    // source, not byte positions in text.
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Cluster boundaries as UTF-16 offsets; without a break iterator (no
    // memory, missing data) every code unit counts as one cluster.
    std::vector<int32_t> bounds;
    if (U_SUCCESS(status) && breaks) {
        breaks->setText(source);
        for (int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) {
            bounds.push_back(at);
        }
    } else {
        for (int32_t at = 0; at <= source.length(); ++at) {
            bounds.push_back(at);
        }
    }
    // The bounds include both the start and the end of the text, so there is one cluster fewer
    // than bounds. The check for empty keeps the unsigned subtraction from wrapping.
    const std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
    // Computed up front because split_words may ask for the same cluster's class up to three
    // times, and each answer costs two case mappings.
    std::vector<Class> classes;
    classes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        classes.push_back(
            unicode_class(icu::UnicodeString(source, bounds[i], bounds[i + 1] - bounds[i])));
    }
    icu::UnicodeString out;
    const icu::UnicodeString glue = icu::UnicodeString::fromUTF8(
        icu::StringPiece(separator.data(), static_cast<int32_t>(separator.size())));
    bool first = true;
    split_words(
        count, [&](std::size_t i) { return classes[i]; },
        [&](std::size_t begin, std::size_t end) {
            if (!first) {
                out += glue;
            }
            first = false;
            // Translates cluster numbers into UTF-16 offsets; end may equal count, which is still
            // a valid index into bounds.
            out +=
                capitalised(icu::UnicodeString(source, bounds[begin], bounds[end] - bounds[begin]));
        });
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string join_words(std::string_view text, std::string_view separator) {
    return is_ascii(text) ? join_ascii(text, separator) : join_unicode(text, separator);
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Every character that is neither an ASCII letter or digit nor a percent sign becomes a word
// border: "oil temp_1 (°C)" gives "OilTemp1C". Different names can therefore share an identifier,
// as "a-b" and "a b" both give "AB", and a name without usable characters gives an empty one.
std::string to_node_identifier(std::string_view name) {
    constexpr std::string_view percent = "Percent";
    // The words text is built on the stack for names of usual length, so
    // that the identifier is the only allocation.
    std::array<char, 256> stack{};
    std::string heap;
    std::size_t size = 0;
    char* words = stack.data();
    // Sized for the worst case, a name of percent signs only, so the loop writes without bounds
    // checks. Names of up to 36 bytes need at most 252 characters and stay on the stack; 37 bytes
    // could need 259.
    if (name.size() * percent.size() > stack.size()) {
        heap.resize(name.size() * percent.size());
        words = heap.data();
    }
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The capital P is what separates the word from its neighbour: "CPU%" is spelled
        // "CPUPercent" and ends as "CpuPercent".
        if (c == '%') {
            percent.copy(words + size, percent.size());
            size += percent.size();
        } else if (is_ascii_alphanumeric(c)) {
            words[size++] = c;
        } else if ((byte & 0xC0U) != 0x80U) {
            // One blank per character: continuation bytes of UTF-8 add none.
            words[size++] = ' ';
        }
    }
    return join_ascii(std::string_view(words, size), "");
}

std::string to_pascal_case(std::string_view text) {
    return join_words(text, "");
}

std::string to_title_case(std::string_view text) {
    return join_words(text, " ");
}

// The result points into the argument's memory, so that text has to outlive it.
std::string_view trim_white_space(std::string_view text) noexcept {
    const char* bytes = text.data();
    const auto length = static_cast<int32_t>(text.size());
    // A byte that is no UTF-8 reads as a negative code point: no white space.
    int32_t begin = 0;
    // begin moves only after a whole character has proved to be white space, so it always rests on
    // a character's start.
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = next;
    }
    int32_t end = length;
    // The backward walk stops at begin, so a text of white space alone gives an empty view and the
    // two ends never cross.
    while (end > begin) {
        int32_t start = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, start, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = start;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace vantic_sink_opcua
