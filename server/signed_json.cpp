#include "server/signed_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

namespace {

std::string compactText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

std::string prettyText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);  // 4 blanks per level
    value.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

// Offset of the first '[' or '{' that opens a level beyond kMaxJsonDepth, if any. Brackets inside
// strings do not count; anything else that is wrong with the text is left to the parser.
std::optional<size_t> tooDeepAt(std::string_view text) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

uint32_t checksumOf(const std::string& text) {
    return crc32cSeeded(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

uint32_t crc32cSeeded(const char* bytes, uint32_t length, uint32_t key) {
    uint32_t crc = key;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
    }
    return ~crc;
}

rapidjson::ParseResult parseJson(rapidjson::Document& document, std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark) {
        text.remove_prefix(byteOrderMark.size());
    }
    if (const std::optional<size_t> offset = tooDeepAt(text)) {
        document.SetNull();
        return rapidjson::ParseResult(rapidjson::kParseErrorTermination, *offset);
    }
    document.Parse(text.data(), text.size());
    return rapidjson::ParseResult(document.GetParseError(), document.GetErrorOffset());
}

const char* parseErrorMessage(const rapidjson::ParseResult& result) {
    // The document's own handler never stops a parse, so a termination is always the depth limit.
    if (result.Code() == rapidjson::kParseErrorTermination) {
        return "Nested too deeply.";
    }
    return rapidjson::GetParseError_En(result.Code());
}

std::string signJson(const std::string& text) {
    rapidjson::Document data;
    if (parseJson(data, text).IsError()) {
        return "{}";
    }
    // The checksum is taken over the compact text after an indented round trip, exactly what a
    // verifier sees when it re-reads the document we hand out.
    rapidjson::Document reread;
    if (parseJson(reread, prettyText(data)).IsError()) {
        return "{}";
    }
    const uint32_t signature = checksumOf(compactText(reread));

    rapidjson::Document signedDocument(rapidjson::kObjectType);
    auto& allocator = signedDocument.GetAllocator();
    signedDocument.AddMember("data", rapidjson::Value(data, allocator), allocator);
    signedDocument.AddMember("signature", rapidjson::Value(signature), allocator);
    std::string signedText = prettyText(signedDocument);
    // The wrapper adds a level: data at the very limit would give a document that never verifies.
    return tooDeepAt(signedText) ? "{}" : signedText;
}

namespace {

// Parses the text; true for an object with "data" and a matching "signature".
bool parseVerified(rapidjson::Document& document, const std::string& text) {
    return !parseJson(document, text).IsError() && isSignedDocument(document);
}

}  // namespace

bool isSignedDocument(const rapidjson::Value& value) {
    if (!value.IsObject() || !value.HasMember("data") || !value.HasMember("signature")) {
        return false;
    }
    const rapidjson::Value& signature = value["signature"];
    uint32_t claimed = 0;
    if (signature.IsUint64()) {
        claimed = static_cast<uint32_t>(signature.GetUint64());
    } else if (signature.IsInt64()) {
        claimed = static_cast<uint32_t>(signature.GetInt64());
    } else {
        return false;  // a string, a fraction or anything else never verifies
    }
    return claimed == checksumOf(compactText(value["data"]));
}

bool verifySignedJson(const std::string& text) {
    rapidjson::Document document;
    return parseVerified(document, text);
}

std::string extractSignedData(const std::string& text) {
    rapidjson::Document document;
    return parseVerified(document, text) ? compactText(document["data"]) : "{}";
}

std::string readFile(const std::string& path) {
    // Only regular files: the size of a folder or device is meaningless and would size the buffer.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return {};
    }
    const auto size = std::filesystem::file_size(path, error);
    std::ifstream file(path, std::ios::binary);
    if (error || !file) {
        return {};
    }
    if (size > kMaxReadFileBytes) {
        std::cout << "error: " << path << " is larger than " << kMaxReadFileBytes << " bytes and was skipped\n";
        return {};
    }
    std::string text(static_cast<size_t>(size), '\0');
    file.read(text.data(), static_cast<std::streamsize>(size));
    const auto got = static_cast<size_t>(file.gcount());
    if (got < text.size()) {
        std::cout << "error: only " << got << " could be read\n";
        text.resize(got);
    }
    if (const auto zero = text.find('\0'); zero != std::string::npos) {
        text.resize(zero);
    }
    return text;
}
