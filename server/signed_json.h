#pragma once
// Signed JSON documents {"data": ..., "signature": crc} and the whole-file reader shared by the
// configuration and the access files.

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The server's signing key: the start value of the keyed checksum.
inline constexpr uint32_t signingKey = 0x3B9D61F4;

// Keyed CRC-32C (reflected polynomial 0x82F63B78, final inversion) with the register started at `key`.
// Every byte is sign-extended to 32 bits before it enters the register, so bytes 0x80..0xFF also flip
// the upper 24 bits; signers outside this program do the same, so the rule must stay.
uint32_t crc32cSeeded(const char* bytes, uint32_t length, uint32_t key = signingKey);

// Deepest nesting of arrays and objects that parseJson takes. Parsing, copying and writing a document
// recurse once per level, so a deeper text (a request body, a file) could exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;

// Every JSON text of the server is parsed here: default flags, a leading UTF-8 byte-order mark
// skipped. A text nested deeper than kMaxJsonDepth is not parsed at all: the result is
// kParseErrorTermination at the offset of the bracket that goes too deep, and the document stays null.
// Offsets count from behind the byte-order mark.
[[nodiscard]] rapidjson::ParseResult parseJson(rapidjson::Document& document, std::string_view text);

// The English message of a parse error; for text nested too deeply it says so.
const char* parseErrorMessage(const rapidjson::ParseResult& result);

// Signs any JSON text: {"data": <text>, "signature": n} written with 4-space indentation; "{}" when the
// text is not JSON.
std::string signJson(const std::string& text);

// True only for an object with "data" and an integral "signature" whose low 32 bits match the
// checksum of the compact text of "data".
bool verifySignedJson(const std::string& text);

// The same for a value already parsed, such as one member of a larger body: only the member's own
// "data" and "signature" count.
bool isSignedDocument(const rapidjson::Value& value);

// Compact text of "data" of a verified document, "{}" otherwise.
std::string extractSignedData(const std::string& text);

// Largest file readFile takes: a configuration or access file is a few kilobytes, and a huge one would
// fail the allocation on every restart.
inline constexpr uintmax_t kMaxReadFileBytes = 16 * 1024 * 1024;

// The whole file read in binary mode, cut at the first zero byte; empty when it cannot be read. A file
// larger than kMaxReadFileBytes is skipped with a line on standard output and reads as empty.
std::string readFile(const std::string& path);
