#pragma once
// Proxy of the PM 75 controller (MVUID type 80): a battery-powered unit with a GPS receiver, a clock and
// switchable functions. It mirrors the controller's power, version, checksum, enable, time, voltage,
// GPS and statistic parameters, reads them in two batches (status and GPS), each timed on the console,
// and turns them into the JSON members of the controller's two resources.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/fwd.h>

#include "devices/mvp_device.h"
#include "protocol/parameter.h"

class Pm75 : public MvpDevice {
public:
    static constexpr uint8_t DEVICE_TYPE = 80;
    static constexpr std::size_t SATELLITE_COUNT = 12;

    using Seconds32 = std::chrono::duration<int32_t>;
    using Seconds64 = std::chrono::duration<int64_t>;
    using Command = std::array<uint8_t, 0>;  // a parameter without value, written as a command
    using SatelliteBytes = std::array<uint8_t, 5>;

    struct SatelliteInfo {
        uint32_t prn = 0;
        uint8_t elevation = 0;
        uint16_t azimuth = 0;
        uint8_t snr = 0;
    };
    // PRN, elevation, azimuth (big-endian) and SNR from the five bytes of a "satInfo" value.
    static SatelliteInfo decodeSatellite(const SatelliteBytes& bytes);

    // Throws PmException "This MVUID is not a PM 75 " for another type byte. Sets the controller's
    // clock to the PC's ("MvCLock: <seconds>" on the console), then reads it back ("Time on PM 75: ").
    Pm75(uint32_t mvuid, MorvikComCpp& engine);

    mvp::ParameterBase& getParameter(uint32_t id) override;
    // The common reads again, then the controller's clock is set to the PC's again.
    void setUpAgain() override;
    // "?STANDARD?" for variant 1, else "unknown model".
    std::string getModelName() const override;
    std::string getClassName() const override;
    uint16_t getSerialNumber() const override;

    // Batch reads; statusBusy / gpsBusy stay set until the batch's last request has completed. A batch
    // asked for while its flag is set is not queued again.
    void readStatus();
    void readGps();
    bool isStatusBusy() const { return statusBusy; }
    bool isGpsBusy() const { return gpsBusy; }

    // The members of the status and the GPS document, added to the document's root object.
    void statusToJson(rapidjson::Document& document) const;
    void gpsToJson(rapidjson::Document& document) const;

    const std::array<SatelliteInfo, SATELLITE_COUNT>& getSatellites() const { return satellites; }

private:
    template <std::size_t... N>
    std::array<mvp::Parameter<SatelliteBytes>, SATELLITE_COUNT> makeSatInfo(std::index_sequence<N...>);
    // Every parameter of the controller, ascending by id, for the look-up.
    std::vector<mvp::ParameterBase*> ownParameters();
    void addSatInfo(rapidjson::Document& document) const;
    // Writes the PC's clock to the controller ("MvCLock: <seconds>") and reads it back.
    void setClockToPc();

    std::array<SatelliteInfo, SATELLITE_COUNT> satellites{};
    bool statusBusy = false;
    bool gpsBusy = false;

public:
    // Power (group 0x0A)
    mvp::Parameter<Command> softwareReset;
    mvp::Parameter<Command> turnOff;
    mvp::Parameter<Seconds32> runtime;
    mvp::Parameter<uint8_t> batteryCharge;
    mvp::Parameter<bool> backlight;
    mvp::Parameter<Seconds32> shutDownTime;
    mvp::Parameter<bool> powerGood;
    mvp::Parameter<uint16_t> chargeCurrent;
    mvp::Parameter<bool> chargeState;
    mvp::Parameter<bool> enable12V;
    mvp::Parameter<bool> powerProtectionFault;
    // Versions and chip ids (0x0B)
    mvp::Parameter<uint32_t> softwareVersionLegal;
    mvp::Parameter<uint32_t> softwareVersion;
    mvp::Parameter<uint32_t> softwareVersionIoController;
    mvp::Parameter<uint32_t> hardwareVersion;
    mvp::Parameter<uint32_t> f7UniqueIdW0;
    mvp::Parameter<uint32_t> f7UniqueIdW1;
    mvp::Parameter<uint32_t> f7UniqueIdW2;
    mvp::Parameter<uint32_t> f7RevisionId;
    mvp::Parameter<uint32_t> f7DeviceId;
    mvp::Parameter<uint32_t> f7HalVersion;
    mvp::Parameter<uint32_t> f4UniqueIdW0;
    mvp::Parameter<uint32_t> f4UniqueIdW1;
    mvp::Parameter<uint32_t> f4UniqueIdW2;
    // Adjustment counter and checksums (0x0C)
    mvp::Parameter<uint32_t> adjustmentCounter;
    mvp::Parameter<uint16_t> firmwareChecksum;
    mvp::Parameter<uint16_t> firmwareChecksumIoController;
    mvp::Parameter<uint16_t> optionsChecksum;
    // Enables (0x0D)
    mvp::Parameter<bool> enableXbee;
    mvp::Parameter<bool> enableGps;
    mvp::Parameter<bool> enableKd25;
    // Time (0x0E)
    mvp::Parameter<Seconds64> utcTime;  // since 1970
    mvp::Parameter<Seconds32> timeOffset;
    mvp::Parameter<bool> twelveHoursMode;
    mvp::Parameter<bool> syncTimeWithGps;
    mvp::Parameter<bool> enablesMinutesCorrection;
    // Temperature and voltages (0x0F)
    mvp::Parameter<float> temperature;
    mvp::Parameter<float> batteryVoltage;
    mvp::Parameter<float> powerVoltage;
    mvp::Parameter<float> outputVoltage;
    // GPS (0x10; there is no index 1)
    mvp::Parameter<Seconds64> gpsUtcTime;  // since 1970
    mvp::Parameter<uint8_t> numberOfSatelites;
    mvp::Parameter<uint8_t> gpsQualy;
    mvp::Parameter<float> latitude;
    mvp::Parameter<uint8_t> latitudeDegree;
    mvp::Parameter<uint8_t> latitudeMinutes;
    mvp::Parameter<float> latitudeDecimalMinutes;
    mvp::Parameter<uint8_t> latitudeDirection;
    mvp::Parameter<float> longitude;
    mvp::Parameter<uint8_t> longitudeDegree;
    mvp::Parameter<uint8_t> longitudeMinutes;
    mvp::Parameter<float> longitudeDecimalMinutes;
    mvp::Parameter<uint8_t> longitudeDirection;
    mvp::Parameter<uint8_t> satelitesInView;
    // "satInfo0".."satInfo11": each received value is decoded into its satellite record.
    std::array<mvp::Parameter<SatelliteBytes>, SATELLITE_COUNT> satInfo;
    // Statistics (0x1E)
    mvp::Parameter<uint32_t> statisticCounter;
    mvp::Parameter<uint32_t> eraseCounter;
    mvp::Parameter<Seconds32> operatingTime;
    mvp::Parameter<Seconds32> backlightRuntime;
    mvp::Parameter<float> minTemperature;
    mvp::Parameter<float> maxTemperature;
    mvp::Parameter<uint32_t> accumulatedCharge;
    mvp::Parameter<uint32_t> accumulatedDischarge;
    mvp::Parameter<Command> makeScreenshot;

private:
    const std::vector<mvp::ParameterBase*> byId;  // after every parameter: it points at them
};
