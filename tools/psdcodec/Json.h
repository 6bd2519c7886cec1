// Small JSON writer (for --json and layers.json) and reader (for save --from-layers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tool {

// Builds indented JSON text. Keys keep the order in which they are written.
class JsonWriter {
  public:
    JsonWriter& BeginObject(const char* key = nullptr);
    JsonWriter& EndObject();
    JsonWriter& BeginArray(const char* key = nullptr);
    JsonWriter& EndArray();
    JsonWriter& String(const char* key, const std::string& utf8);
    JsonWriter& Number(const char* key, int64_t value);
    JsonWriter& Number(const char* key, double value);
    JsonWriter& Bool(const char* key, bool value);
    JsonWriter& Null(const char* key);
    std::string Text() const { return text_ + "\n"; }

  private:
    void Prefix(const char* key);
    JsonWriter& Open(const char* key, const char* bracket);
    JsonWriter& Close(const char* bracket);
    std::string text_;
    std::vector<bool> hasItems_; // one per open container
};

// Escapes text as a JSON string literal (with quotes). Invalid UTF-8 bytes become U+FFFD.
std::string JsonQuote(const std::string& utf8);

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type Kind = Type::Null;
    bool BoolValue = false;
    double NumberValue = 0;
    std::string StringValue; // UTF-8
    std::vector<JsonValue> Items;
    std::vector<std::pair<std::string, JsonValue>> Members;

    const JsonValue* Find(const std::string& key) const; // object member or null
    bool IsNull() const { return Kind == Type::Null; }
};

// Parses a complete JSON text; on failure error names the line and what was expected.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);

} // namespace Tool
