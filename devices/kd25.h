#pragma once
// A KD 25 static scale on the serial link: not an MVP node, identified by its scale number, and known
// only through the last record it sent. The link creates it when a number is first heard and feeds it
// every record; the registry drops it once no record has come for 3 s.

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "devices/pm_scale.h"

// Microseconds of a steady clock: the KD 25 scale and its link measure their periods on it, so that a
// wall clock set back or forward neither silences the link nor keeps a silent scale alive.
using Kd25Clock = std::function<uint64_t()>;

// One decoded data block of a telegram.
struct Kd25Reading {
    uint8_t mode = 0;               // 0-15: division and unit
    uint8_t number = 0;             // scale number
    uint8_t overload = 0;           // 0 or 1
    uint8_t underload = 0;          // 0 or 1
    uint8_t transmissionError = 0;  // error bits of the line, multiples of 4
    uint8_t error = 0;              // the scale's own error code, 0 = none
    int16_t weight = 0;             // in the scale's unit
};

// The console line of a reading (the unit is always written as kg).
std::ostream& operator<<(std::ostream& os, const Kd25Reading& reading);

// The text of a transmission-error code ("none", "parity", ...); an unknown code writes nothing.
std::ostream& printTransmissionError(std::ostream& os, uint8_t transmissionError);

class Kd25 final : public PmStaticScale {
public:
    static constexpr uint8_t DEVICE_TYPE = 203;
    // Type 203, variant 1; the serial number is the scale number.
    static constexpr uint32_t MVUID_BASE = 0xCB010000;
    static constexpr uint64_t READING_LIFETIME_US = 3'000'000;
    static constexpr size_t WINDOW_SIZE = 8;

    // Without a clock the steady clock of the process is used.
    explicit Kd25(uint32_t number, Kd25Clock clock = {});

    // Takes a record of this scale; throws "KD 25 Number missmatch" for another scale's record.
    void update(const Kd25Reading& reading);

    uint32_t getError() const override { return error; }
    uint32_t getMvuid() const override { return MVUID_BASE + number; }
    std::string getMvuidText() const override;
    std::string getClassName() const override { return "KD 25"; }
    std::string getModelName() const override;
    bool hasAdjustmentCounter() const override { return false; }
    uint32_t getAdjustmentCounter() const override { return 0; }
    bool hasChecksum() const override { return false; }
    uint32_t getChecksum() const override { return 0; }
    // By mode code; 0 for the codes that name none (6, 7, 10, 11).
    uint32_t getDivision() const override;
    // Pounds for even mode codes, kilograms for odd ones.
    uint32_t getUnit() const override;
    bool isInitialized() const override { return true; }
    bool isReady() const override { return true; }
    void reset() override { zeroRequested = true; }
    bool reservedFlag() const override { return false; }
    uint16_t getSerialNumber() const override { return number; }
    uint32_t getModelNumber() const override { return 25; }
    std::unique_ptr<UserSpecificData> createUsd(uint32_t callerValue) override;

    // A record within the last 3 s of the scale's clock.
    bool isLoadValid() const override;
    bool isZero() const override { return weight == 0; }
    // At least 7 of the last 8 weights, spread no wider than one division.
    bool isSteady() const override;
    bool isOverload() const override { return overload != 0; }
    bool isUnderload() const override { return underload != 0; }
    // Below ten divisions; a negative weight never counts as below the minimum load.
    bool isBelowMinLoad() const override;
    int32_t getLoad() const override { return weight; }
    uint32_t getCapacity() const override;
    // The serial link sends the zero request and clears the flag.
    void setZero() override { zeroRequested = true; }
    bool isZeroSetDone() const override { return true; }
    std::string getMvpVersionText() const override { return "undefined"; }
    std::string getLegallyRelevantFirmwareVersionText() const override { return "undefined"; }
    std::string getLegallyNotRelevantFirmwareVersionText() const override { return "undefined"; }
    std::string getHardwareVersionText() const override { return "undefined"; }

    uint8_t getMode() const { return mode; }
    uint8_t getTransmissionError() const { return transmissionError; }
    uint32_t getCapacityCode() const { return capacityCode; }

    // A zero request waits for the serial link.
    bool zeroRequested = false;

private:
    uint8_t mode = 0;
    uint8_t number;
    uint8_t overload = 0;
    uint8_t underload = 0;
    uint8_t transmissionError = 0;
    uint8_t error = 0;
    int16_t weight = 0;
    uint64_t lastReadingUs = 0;  // on `clock`
    // Row of the model table: starts as the "10/15 t" guess (3) and can only turn into "2/3 t" (2).
    uint32_t capacityCode = 3;
    std::deque<int16_t> window;  // oldest first
    Kd25Clock clock;
};
