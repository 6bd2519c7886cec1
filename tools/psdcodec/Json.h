// JSON through nlohmann-json: the tool's --json output and layers.json, written with their keys in the
// order they are set, and read back with the place of every value for messages.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace Tool {

using Json = nlohmann::ordered_json;

// Text as the tool writes it: two-space indent and a final newline; invalid UTF-8 in strings becomes U+FFFD.
std::string JsonText(const Json& value);

// A parsed text, with the byte offset of every member and array item by its path ("layers[2].opacity").
struct JsonDocument {
    Json Root;
    std::string Text;
    std::unordered_map<std::string, size_t> Offsets;

    // "line L, column C: PATH" for a value of the text, or PATH alone when it is not in the text.
    std::string Where(const std::string& path) const;
};

// Parses text into doc; on failure error gives the line, the column and what is wrong there.
bool ParseJsonDocument(const std::string& text, JsonDocument* doc, std::string* error);

} // namespace Tool
