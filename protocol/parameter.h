#pragma once
// The parameter model: every value an MVP device exposes is a numbered parameter object that knows its
// id, its name, its wire size, how to take its value from a frame, how to write it into one and whom to
// tell when a value arrives. Parameters are members of their owner (device proxy, radio block,
// emulation) and are handed out as ParameterBase pointers that live as long as the owner.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <ratio>
#include <string>
#include <type_traits>
#include <utility>

#include <rapidjson/fwd.h>

#include "protocol/mvp_frame.h"

namespace mvp {

// Group in bits 24-31, index in bits 0-23. The index is taken as given (not masked).
constexpr uint32_t makeParameterId(uint8_t group, uint32_t index)
{
    return (static_cast<uint32_t>(group) << 24) | index;
}

// Wire helpers: every multi-byte value travels least significant byte first.
template <std::integral U>
constexpr void storeLittleEndian(U value, uint8_t* out)
{
    auto bits = static_cast<std::make_unsigned_t<U>>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        out[i] = static_cast<uint8_t>(bits & 0xFFu);
        if constexpr (sizeof(U) > 1) {
            bits = static_cast<std::make_unsigned_t<U>>(bits >> 8);
        }
    }
}

template <std::integral U>
constexpr U loadLittleEndian(const uint8_t* in)
{
    using Bits = std::make_unsigned_t<U>;
    Bits bits = 0;
    for (std::size_t i = sizeof(U); i-- > 0;) {
        if constexpr (sizeof(U) > 1) {
            bits = static_cast<Bits>(bits << 8);
        }
        bits = static_cast<Bits>(bits | in[i]);
    }
    return static_cast<U>(bits);
}

// ---------------------------------------------------------------------------------------------------
// Value traits: how a value type travels and prints. Parameter<T> needs ParameterTraits<T> with
//   static constexpr uint8_t size;                              // bytes on the wire (at most 8)
//   static void encode(const T& value, uint8_t* out);           // writes exactly `size` bytes
//   static void decode(const uint8_t* in, T& value);            // reads exactly `size` bytes
//   static void writeText(std::ostream& os, const T& value);    // the value inside the console text
//
// A device model adds its own value type next to the type, after including this header, e.g.
//
//   enum class SendMode : int32_t { NONE = 0, UNICAST = 1 };
//   template <>
//   struct mvp::ParameterTraits<SendMode> {
//       static constexpr uint8_t size = 4;
//       static void encode(const SendMode& v, uint8_t* out) { storeLittleEndian(static_cast<int32_t>(v), out); }
//       static void decode(const uint8_t* in, SendMode& v) { v = static_cast<SendMode>(loadLittleEndian<int32_t>(in)); }
//       static void writeText(std::ostream& os, const SendMode& v) { os << (v == SendMode::NONE ? "NONE" : ...); }
//   };
//
// and then declares mvp::Parameter<SendMode> members as usual. A type without traits does not compile.
// ---------------------------------------------------------------------------------------------------
template <typename T>
struct ParameterTraits;

// Integers: two's-complement or unsigned binary of their width. A uint8_t prints as the character it
// holds (its JSON form is still the number).
template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct ParameterTraits<T> {
    static constexpr uint8_t size = sizeof(T);
    static void encode(const T& value, uint8_t* out) { storeLittleEndian(value, out); }
    static void decode(const uint8_t* in, T& value) { value = loadLittleEndian<T>(in); }
    static void writeText(std::ostream& os, const T& value)
    {
        if constexpr (std::same_as<T, uint8_t>) {
            os << static_cast<char>(value);
        } else {
            os << +value;
        }
    }
};

// IEEE 754 single precision; printed in the stream's default form.
template <>
struct ParameterTraits<float> {
    static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
    static constexpr uint8_t size = 4;
    static void encode(const float& value, uint8_t* out) { storeLittleEndian(std::bit_cast<uint32_t>(value), out); }
    static void decode(const uint8_t* in, float& value) { value = std::bit_cast<float>(loadLittleEndian<uint32_t>(in)); }
    static void writeText(std::ostream& os, const float& value) { os << value; }
};

// One byte, 1 or 0; any non-zero byte received is true.
template <>
struct ParameterTraits<bool> {
    static constexpr uint8_t size = 1;
    static void encode(const bool& value, uint8_t* out) { out[0] = value ? 1 : 0; }
    static void decode(const uint8_t* in, bool& value) { value = in[0] != 0; }
    static void writeText(std::ostream& os, const bool& value) { os << (value ? "1" : "0"); }
};

// Byte arrays travel in element order; zero bytes is a command without payload.
template <std::size_t N>
struct ParameterTraits<std::array<uint8_t, N>> {
    static constexpr uint8_t size = static_cast<uint8_t>(N);
    static void encode(const std::array<uint8_t, N>& value, uint8_t* out) { std::copy_n(value.begin(), N, out); }
    static void decode(const uint8_t* in, std::array<uint8_t, N>& value) { std::copy_n(in, N, value.begin()); }
    static void writeText(std::ostream& os, const std::array<uint8_t, N>& value)
    {
        os << "[ ";
        for (const uint8_t byte : value) {
            os << static_cast<unsigned>(byte) << ' ';
        }
        os << ']';
    }
};

// Durations in seconds travel as their count.
template <std::integral Rep>
struct ParameterTraits<std::chrono::duration<Rep, std::ratio<1>>> {
    using Duration = std::chrono::duration<Rep, std::ratio<1>>;
    static constexpr uint8_t size = sizeof(Rep);
    static void encode(const Duration& value, uint8_t* out) { storeLittleEndian(value.count(), out); }
    static void decode(const uint8_t* in, Duration& value) { value = Duration{loadLittleEndian<Rep>(in)}; }
    static void writeText(std::ostream& os, const Duration& value) { os << value.count() << " s"; }
};

template <typename T>
concept ParameterValue = requires(const T& constValue, T& value, std::ostream& os, uint8_t* out, const uint8_t* in) {
    { ParameterTraits<T>::size } -> std::convertible_to<uint8_t>;
    ParameterTraits<T>::encode(constValue, out);
    ParameterTraits<T>::decode(in, value);
    ParameterTraits<T>::writeText(os, constValue);
};

// ---------------------------------------------------------------------------------------------------

class ParameterBase {
public:
    // Takes a value from a frame: throws "Invalid ParameterId" for another id, prints the mismatch line
    // and throws "Length missmatch" for another length; calls onChange on every accepted frame.
    virtual void receive(uint8_t group, uint32_t index, const uint8_t* data, uint8_t length) = 0;
    virtual uint8_t getGroup() const;
    virtual uint32_t getIndex() const;
    virtual uint32_t getId() const;
    virtual std::string getName() const;
    virtual uint8_t getSize() const = 0;
    // Writes exactly getSize() bytes; out must have room for them.
    virtual void serialize(uint8_t* out) const = 0;
    // Stores raw wire bytes without check or callback. At most getSize() bytes are taken; with fewer,
    // the remaining bytes of the value's wire form stay as they were.
    virtual void setRaw(const uint8_t* data, uint8_t length) = 0;

protected:
    ParameterBase(uint32_t id, std::string name);
    ParameterBase(const ParameterBase&) = default;
    ParameterBase& operator=(const ParameterBase&) = delete;
    // Owners hold parameters as members and never delete them through this interface.
    ~ParameterBase() = default;

    // Own frame address: the group and the index must both match (a wide index cannot alias an id).
    bool isAddressedBy(uint8_t group, uint32_t index) const;
    // Writes "Length missmatch: (expected: E/ received: R)" to standard output and returns the stream
    // for the rest of the line.
    std::ostream& beginLengthMismatchLine(uint8_t received) const;
    void requireSameId(const ParameterBase& other) const;

    void writeTextHead(std::ostream& os) const;
    void writeTextTail(std::ostream& os) const;

private:
    const uint32_t id;
    const std::string name;
};

template <ParameterValue T>
class Parameter final : public ParameterBase {
    using Traits = ParameterTraits<T>;
    static_assert(Traits::size <= MVP_MAX_DATA, "a parameter value must fit into one MVP frame");

public:
    using ValueType = T;
    using Callback = std::function<void(T&)>;

    Parameter(uint32_t id, std::string name, Callback onChange = {})
        : ParameterBase(id, std::move(name)), onChange(std::move(onChange))
    {
    }
    Parameter(const Parameter&) = default;

    // Copies the value only, and only between the same id; otherwise throws "Invalid assignement".
    Parameter& operator=(const Parameter& other)
    {
        requireSameId(other);
        value = other.value;
        return *this;
    }

    void setValue(const T& newValue) { value = newValue; }

    void receive(uint8_t group, uint32_t index, const uint8_t* data, uint8_t length) override
    {
        if (!isAddressedBy(group, index)) {
            throw "Invalid ParameterId";
        }
        if (length != getSize()) {
            beginLengthMismatchLine(length) << *this << '\n';
            throw "Length missmatch";
        }
        setRaw(data, length);
        if (onChange) {
            onChange(value);
        }
    }

    uint8_t getSize() const override { return Traits::size; }

    void serialize(uint8_t* out) const override { Traits::encode(value, out); }

    void setRaw(const uint8_t* data, uint8_t length) override
    {
        if constexpr (Traits::size > 0) {  // a command without payload has nothing to store
            std::array<uint8_t, Traits::size> bytes{};
            Traits::encode(value, bytes.data());
            std::copy_n(data, std::min<std::size_t>(length, bytes.size()), bytes.begin());
            Traits::decode(bytes.data(), value);
        }
    }

    friend std::ostream& operator<<(std::ostream& os, const Parameter& parameter)
    {
        parameter.writeTextHead(os);
        Traits::writeText(os, parameter.value);
        parameter.writeTextTail(os);
        return os;
    }

    Callback onChange;
    T value{};
};

// A bool that travels as a 32-bit word: 1 or 0 out, any non-zero word in is true. It has no console
// text: its mismatch line shows the value as "1" or "0".
class ParameterBool32 final : public ParameterBase {
public:
    using ValueType = bool;
    using Callback = std::function<void(bool&)>;

    ParameterBool32(uint32_t id, std::string name, Callback onChange = {});
    ParameterBool32(const ParameterBool32&) = default;
    ParameterBool32& operator=(const ParameterBool32& other);

    void setValue(bool newValue) { value = newValue; }

    void receive(uint8_t group, uint32_t index, const uint8_t* data, uint8_t length) override;
    uint8_t getSize() const override;
    void serialize(uint8_t* out) const override;
    void setRaw(const uint8_t* data, uint8_t length) override;

    Callback onChange;
    bool value = false;
};

// JSON member named after the parameter, added (never replaced) to the document's root object.
// Throws std::invalid_argument when the root is not an object.
void addParameterMember(rapidjson::Document& document, const Parameter<uint8_t>& parameter);
void addParameterMember(rapidjson::Document& document, const Parameter<uint16_t>& parameter);
void addParameterMember(rapidjson::Document& document, const Parameter<uint32_t>& parameter);
void addParameterMember(rapidjson::Document& document, const Parameter<float>& parameter);
void addParameterMember(rapidjson::Document& document, const Parameter<bool>& parameter);
void addParameterMember(rapidjson::Document& document, const ParameterBool32& parameter);

}  // namespace mvp
