#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Tool {

namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | (cp >> 6)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xE0 | (cp >> 12)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (cp >> 18)));
        out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at s[*i]; returns false (and advances by one byte) when invalid.
bool NextUtf8(const std::string& s, size_t* i, uint32_t* cp) {
    unsigned char c = static_cast<unsigned char>(s[*i]);
    if (c < 0x80) {
        *cp = c;
        ++*i;
        return true;
    }
    size_t extra = 0;
    uint32_t v = 0;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        v = c & 0x07;
    } else {
        ++*i;
        return false;
    }
    if (*i + extra >= s.size()) {
        ++*i;
        return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[*i + k]);
        if ((d & 0xC0) != 0x80) {
            ++*i;
            return false;
        }
        v = (v << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        ++*i;
        return false;
    }
    *i += extra + 1;
    *cp = v;
    return true;
}

} // namespace

std::string JsonQuote(const std::string& utf8) {
    std::string out = "\"";
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp = 0;
        if (!NextUtf8(utf8, &i, &cp))
            cp = 0xFFFD;
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (cp < 0x20 || cp == 0x7F) {
                char buffer[16];
                std::snprintf(buffer, sizeof(buffer), "\\u%04x", unsigned(cp));
                out += buffer;
            } else {
                AppendUtf8(&out, cp);
            }
        }
    }
    out += "\"";
    return out;
}

void JsonWriter::Prefix(const char* key) {
    if (!hasItems_.empty()) {
        if (hasItems_.back())
            text_ += ",";
        hasItems_.back() = true;
        text_ += "\n";
        text_.append(hasItems_.size() * 2, ' ');
    }
    if (key) {
        text_ += JsonQuote(key);
        text_ += ": ";
    }
}

JsonWriter& JsonWriter::Open(const char* key, const char* bracket) {
    Prefix(key);
    text_ += bracket;
    hasItems_.push_back(false);
    return *this;
}

// A container with items closes on a line of its own, indented as the line that opened it.
JsonWriter& JsonWriter::Close(const char* bracket) {
    bool items = hasItems_.back();
    hasItems_.pop_back();
    if (items) {
        text_ += "\n";
        text_.append(hasItems_.size() * 2, ' ');
    }
    text_ += bracket;
    return *this;
}

JsonWriter& JsonWriter::BeginObject(const char* key) {
    return Open(key, "{");
}

JsonWriter& JsonWriter::EndObject() {
    return Close("}");
}

JsonWriter& JsonWriter::BeginArray(const char* key) {
    return Open(key, "[");
}

JsonWriter& JsonWriter::EndArray() {
    return Close("]");
}

JsonWriter& JsonWriter::String(const char* key, const std::string& utf8) {
    Prefix(key);
    text_ += JsonQuote(utf8);
    return *this;
}

JsonWriter& JsonWriter::Number(const char* key, int64_t value) {
    Prefix(key);
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Number(const char* key, double value) {
    Prefix(key);
    if (!std::isfinite(value)) {
        text_ += "null";
    } else {
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "%.6g", value);
        text_ += buffer;
    }
    return *this;
}

JsonWriter& JsonWriter::Bool(const char* key, bool value) {
    Prefix(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null(const char* key) {
    Prefix(key);
    text_ += "null";
    return *this;
}

const JsonValue* JsonValue::Find(const std::string& key) const {
    if (Kind != Type::Object)
        return nullptr;
    for (const auto& member : Members)
        if (member.first == key)
            return &member.second;
    return nullptr;
}

namespace {

class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    bool ParseDocument(JsonValue* value, std::string* error) {
        bool ok = ParseValue(value, 0);
        if (ok) {
            SkipSpace();
            if (pos_ != s_.size())
                ok = Fail("end of text");
        }
        if (!ok)
            *error = error_;
        return ok;
    }

  private:
    bool Fail(const char* expected) {
        if (error_.empty()) {
            size_t line = 1;
            for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
                line += s_[i] == '\n';
            error_ = "line " + std::to_string(line) + ": expected " + expected;
        }
        return false;
    }

    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool Literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0)
            return false;
        pos_ += n;
        return true;
    }

    bool ParseHex4(uint32_t* v) {
        if (pos_ + 4 > s_.size())
            return false;
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_++];
            *v <<= 4;
            if (c >= '0' && c <= '9')
                *v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                *v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                *v |= uint32_t(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool ParseString(std::string* out) {
        if (pos_ >= s_.size() || s_[pos_] != '"')
            return Fail("a string");
        ++pos_;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return Fail("no control characters in strings");
            if (c != '\\') {
                out->push_back(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= s_.size())
                break;
            char e = s_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out->push_back(e);
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!ParseHex4(&cp))
                    return Fail("four hex digits after \\u");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!(Literal("\\u") && ParseHex4(&low) && low >= 0xDC00 && low <= 0xDFFF))
                        return Fail("a low surrogate after a high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return Fail("no lone low surrogate");
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                return Fail("a valid escape");
            }
        }
        return Fail("a closing quote");
    }

    bool ParseNumber(double* out) {
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        size_t digits = pos_;
        while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' ||
                                    s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
            ++pos_;
        if (pos_ == digits)
            return Fail("a value");
        std::string number = s_.substr(start, pos_ - start);
        char* end = nullptr;
        *out = std::strtod(number.c_str(), &end);
        if (!end || *end != '\0')
            return Fail("a number");
        return true;
    }

    bool ParseValue(JsonValue* v, int depth) {
        if (depth > 64)
            return Fail("less nesting");
        SkipSpace();
        if (pos_ >= s_.size())
            return Fail("a value");
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v->Kind = JsonValue::Type::Object;
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            for (;;) {
                SkipSpace();
                std::pair<std::string, JsonValue> member;
                if (!ParseString(&member.first))
                    return false;
                SkipSpace();
                if (pos_ >= s_.size() || s_[pos_] != ':')
                    return Fail("':'");
                ++pos_;
                if (!ParseValue(&member.second, depth + 1))
                    return false;
                v->Members.push_back(std::move(member));
                SkipSpace();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == '}') {
                    ++pos_;
                    return true;
                }
                return Fail("',' or '}'");
            }
        }
        if (c == '[') {
            ++pos_;
            v->Kind = JsonValue::Type::Array;
            SkipSpace();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            for (;;) {
                JsonValue item;
                if (!ParseValue(&item, depth + 1))
                    return false;
                v->Items.push_back(std::move(item));
                SkipSpace();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == ']') {
                    ++pos_;
                    return true;
                }
                return Fail("',' or ']'");
            }
        }
        if (c == '"') {
            v->Kind = JsonValue::Type::String;
            return ParseString(&v->StringValue);
        }
        if (Literal("true")) {
            v->Kind = JsonValue::Type::Bool;
            v->BoolValue = true;
            return true;
        }
        if (Literal("false")) {
            v->Kind = JsonValue::Type::Bool;
            return true;
        }
        if (Literal("null")) {
            v->Kind = JsonValue::Type::Null;
            return true;
        }
        v->Kind = JsonValue::Type::Number;
        return ParseNumber(&v->NumberValue);
    }

    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

} // namespace

bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
    *value = JsonValue();
    Parser parser(text);
    return parser.ParseDocument(value, error);
}

} // namespace Tool
