#include "json_writer.h"

#include <cmath>
#include <cstdio>

void JsonWriter::Separator() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!first && depth > 0)
        out += ',';
    first = false;
}

void JsonWriter::BeginObject() {
    Separator();
    out += '{';
    ++depth;
    first = true;
}

void JsonWriter::EndObject() {
    out += '}';
    --depth;
    first = false;
}

void JsonWriter::BeginArray() {
    Separator();
    out += '[';
    ++depth;
    first = true;
}

void JsonWriter::EndArray() {
    out += ']';
    --depth;
    first = false;
}

void JsonWriter::Key(std::string_view text) {
    Separator();
    WriteString(text.data(), text.size());
    out += ':';
    afterKey = true;
}

void JsonWriter::StringValue(std::string_view text) {
    Separator();
    WriteString(text.data(), text.size());
}

void JsonWriter::WriteInt(int64_t value) {
    Separator();
    // The magnitude as unsigned, so the most negative value is written in full.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char buffer[21];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = '-';
    out.append(p, static_cast<size_t>(end - p));
}

void JsonWriter::WriteUint(uint64_t value) {
    Separator();
    char buffer[20];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    out.append(p, static_cast<size_t>(end - p));
}

void JsonWriter::WriteBool(bool value) {
    Separator();
    out += value ? "true" : "false";
}

void JsonWriter::WriteString(const char* text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    // Bytes that need no escape are appended a run at a time.
    size_t run = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text + run, i - run);
        run = i + 1;
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text + run, length - run);
    out += '"';
}

void WriteJsonNumber(JsonWriter& writer, double x) {
    if (std::isnan(x) || std::isinf(x)) {
        writer.Separator();
        writer.out += "null";
        return;
    }
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, std::fabs(x) < 1e15 ? "%.3f" : "%.6g", x);
    writer.Separator();
    if (n > 0)
        writer.out.append(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}
