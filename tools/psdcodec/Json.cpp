/*
 * Writes JSON text, and parses it while recording where members and array items stand so that
 * messages can name a line and column. The parser pulls characters through an iterator that counts
 * them, and a callback on its events keeps a stack of the open objects and arrays: the count gives
 * an offset, the stack gives the path it is stored under. JsonDocument::Where turns such an offset
 * back into a position, so ParseJsonDocument has to fill the document first.
 */
#include "Json.h"

#include <iterator>
#include <vector>

namespace Tool {

namespace {

// Walks the text for the parser and counts what it has taken, so that each parser event knows where it is.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The count lives outside the iterator because the parser works on copies; each copy advances
    // the same counter.
    CountingIterator(const char* at, size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

  private:
    const char* at_;
    size_t* taken_;
};

// The path of the value being parsed: one frame per open object or array.
struct Frame {
    bool IsArray = false;
    size_t Items = 0; // arrays: items begun so far
    std::string Key;  // objects: the member being read
};

// Items counts from 1, so the current index is Items - 1, and an array with no item yet adds
// nothing. Frames with key "layers", 3 items and key "opacity" give "layers[2].opacity".
std::string PathOf(const std::vector<Frame>& frames) {
    std::string path;
    for (const Frame& f : frames) {
        if (f.IsArray && f.Items > 0)
            path += "[" + std::to_string(f.Items - 1) + "]";
        else if (f.IsArray)
            continue;
        else if (!f.Key.empty() || &f != &frames.front())
            path += (path.empty() ? "" : ".") + f.Key;
    }
    return path;
}

} // namespace

std::string JsonText(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string JsonDocument::Where(const std::string& path) const {
    const auto found = Offsets.find(path);
    if (found == Offsets.end())
        return path;
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < found->second && i < Text.size(); ++i)
        if (Text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(found->second - lineStart + 1) +
           ": " + path;
}

bool ParseJsonDocument(const std::string& text, JsonDocument* doc, std::string* error) {
    doc->Text = text;
    doc->Offsets.clear();
    size_t taken = 0;
    std::vector<Frame> frames;
    // Members are placed at their key, items where they begin (both as far as the parser has read).
    auto begin = [&]() {
        if (frames.empty())
            return;
        if (frames.back().IsArray) {
            ++frames.back().Items;
            doc->Offsets[PathOf(frames)] = taken - 1;
        }
    };
    const Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            begin();
            frames.push_back(Frame{event == Json::parse_event_t::array_start, 0, ""});
            break;
        case Json::parse_event_t::key:
            frames.back().Key = parsed.get<std::string>();
            // The closing quote was the last character taken, so stepping back over the key and
            // its two quotes reaches the opening one, for a key written without escapes: in
            // {"a":1} that is 4 - 1 - 2 = 1.
            doc->Offsets[PathOf(frames)] = taken - parsed.get<std::string>().size() - 2;
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            frames.pop_back();
            break;
        case Json::parse_event_t::value:
            begin();
            break;
        }
        return true;
    };
    try {
        doc->Root = Json::parse(CountingIterator(text.data(), &taken),
                                CountingIterator(text.data() + text.size(), &taken), track);
    } catch (const Json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 7: syntax error while ..."
        std::string message = e.what();
        const std::string at = "parse error at ";
        const size_t place = message.find(at);
        *error = place == std::string::npos ? message : message.substr(place + at.size());
        // No end events follow a failure, so the frames still describe where the parser stopped.
        const std::string inside = PathOf(frames);
        if (!inside.empty())
            *error += " (in " + inside + ")";
        return false;
    }
    return true;
}

} // namespace Tool
