/*
 * Implements the shared side of ParameterBase (splitting the id, the mismatch line, the text
 * around a value), the bool that travels as a 32-bit word, and the JSON members for a fixed set of
 * value types. A received frame goes through receive: the address check, then the length check,
 * then setRaw, and only then onChange, so a rejected frame changes nothing and calls no one. The
 * JSON overloads all go through one helper that names the member after the parameter.
 */
#include "protocol/parameter.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <rapidjson/document.h>

namespace mvp {

ParameterBase::ParameterBase(uint32_t id, std::string name) : id(id), name(std::move(name))
{
}

uint8_t ParameterBase::getGroup() const
{
    // The group is the top byte: id 0x05000010 gives group 5 and index 0x10.
    return static_cast<uint8_t>(id >> 24);
}

uint32_t ParameterBase::getIndex() const
{
    return id & 0xFFFFFFu;
}

uint32_t ParameterBase::getId() const
{
    return id;
}

std::string ParameterBase::getName() const
{
    return name;
}

bool ParameterBase::isAddressedBy(uint8_t group, uint32_t index) const
{
    return group == getGroup() && index == getIndex();
}

std::ostream& ParameterBase::beginLengthMismatchLine(uint8_t received) const
{
    return std::cout << "Length missmatch: (expected: " << static_cast<unsigned>(getSize())
                     << "/ received: " << static_cast<unsigned>(received) << ")";
}

void ParameterBase::requireSameId(const ParameterBase& other) const
{
    if (other.id != id) {
        // A string literal is thrown, not a std::exception, so callers must catch const char* to
        // see it.
        throw "Invalid assignement";
    }
}

void ParameterBase::writeTextHead(std::ostream& os) const
{
    os << "Parameter \"" << name << "\" (" << static_cast<unsigned>(getGroup()) << "," << getIndex()
       << ") {Data: ";
}

void ParameterBase::writeTextTail(std::ostream& os) const
{
    os << ", Length: " << static_cast<unsigned>(getSize()) << "}";
}

// --- ParameterBool32 ---------------------------------------------------------------------------------

ParameterBool32::ParameterBool32(uint32_t id, std::string name, Callback onChange)
    : ParameterBase(id, std::move(name)), onChange(std::move(onChange))
{
}

ParameterBool32& ParameterBool32::operator=(const ParameterBool32& other)
{
    requireSameId(other);
    value = other.value;
    return *this;
}

void ParameterBool32::receive(uint8_t group, uint32_t index, const uint8_t* data, uint8_t length)
{
    if (!isAddressedBy(group, index)) {
        throw "Invalid ParameterId";
    }
    if (length != getSize()) {
        // Nothing has been stored yet, so the line shows the value held before this frame.
        beginLengthMismatchLine(length) << (value ? "1" : "0") << '\n';
        throw "Length missmatch";
    }
    setRaw(data, length);
    if (onChange) {
        onChange(value);
    }
}

uint8_t ParameterBool32::getSize() const
{
    return 4;
}

void ParameterBool32::serialize(uint8_t* out) const
{
    storeLittleEndian<uint32_t>(value ? 1 : 0, out);
}

void ParameterBool32::setRaw(const uint8_t* data, uint8_t length)
{
    // Starting from the current wire form keeps the bytes a short frame does not cover: a true
    // value gives {1,0,0,0}, and one received byte 0 turns it into {0,0,0,0}, which is false.
    uint8_t bytes[4] = {};
    serialize(bytes);
    std::copy_n(data, std::min<std::size_t>(length, sizeof(bytes)), bytes);
    value = loadLittleEndian<uint32_t>(bytes) != 0;
}

// --- JSON members ------------------------------------------------------------------------------------

namespace {

void addMember(rapidjson::Document& document, const ParameterBase& parameter, rapidjson::Value value)
{
    // AddMember on anything but an object is undefined behaviour in RapidJSON's release builds.
    if (!document.IsObject()) {
        throw std::invalid_argument("addParameterMember: the document root is not an object");
    }
    auto& allocator = document.GetAllocator();
    // The key is copied into the document's allocator, because getName returns a temporary string
    // that is gone once this statement ends.
    rapidjson::Value key(parameter.getName().c_str(), allocator);
    document.AddMember(key, value, allocator);
}

}  // namespace

void addParameterMember(rapidjson::Document& document, const Parameter<uint8_t>& parameter)
{
    // The value is widened to unsigned so that it becomes a JSON number rather than a character.
    addMember(document, parameter, rapidjson::Value(static_cast<unsigned>(parameter.value)));
}

void addParameterMember(rapidjson::Document& document, const Parameter<uint16_t>& parameter)
{
    addMember(document, parameter, rapidjson::Value(static_cast<unsigned>(parameter.value)));
}

void addParameterMember(rapidjson::Document& document, const Parameter<uint32_t>& parameter)
{
    addMember(document, parameter, rapidjson::Value(static_cast<unsigned>(parameter.value)));
}

void addParameterMember(rapidjson::Document& document, const Parameter<float>& parameter)
{
    // Widened, not rounded to its short decimal: 0.1f becomes 0.10000000149011612. JSON has no NaN or
    // infinity, and a writer stops at one: such a value is null.
    if (!std::isfinite(parameter.value)) {
        addMember(document, parameter, rapidjson::Value(rapidjson::kNullType));
        return;
    }
    addMember(document, parameter, rapidjson::Value(static_cast<double>(parameter.value)));
}

void addParameterMember(rapidjson::Document& document, const Parameter<bool>& parameter)
{
    addMember(document, parameter, rapidjson::Value(parameter.value));
}

void addParameterMember(rapidjson::Document& document, const ParameterBool32& parameter)
{
    // The member is a JSON true or false, not the 32-bit word sent on the wire.
    addMember(document, parameter, rapidjson::Value(parameter.value));
}

}  // namespace mvp
