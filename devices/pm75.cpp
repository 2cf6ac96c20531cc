/*
 * Proxy of the PM 75 controller. Each parameter member is built from its group and index, and byId
 * holds their addresses for lookup and for bulk reads. readStatus and readGps queue batches of
 * reads, each guarded by a busy flag that a final queued call clears while printing a timing line.
 * On construction and after a restart, the PC's clock is written to the device and read back.
 * statusToJson and gpsToJson turn the last received values into JSON members, with durations as
 * integer seconds and satellite records decoded from their raw bytes.
 */
#include "devices/pm75.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <rapidjson/document.h>

#include "devices/json_helpers.h"
#include "protocol/pm_exception.h"
#include "protocol/time.h"

namespace {

constexpr uint32_t id(uint8_t group, uint32_t index)
{
    return mvp::makeParameterId(group, index);
}

constexpr uint8_t POWER = 0x0A;
constexpr uint8_t VERSIONS = 0x0B;
constexpr uint8_t CHECKSUMS = 0x0C;
constexpr uint8_t ENABLES = 0x0D;
constexpr uint8_t TIME = 0x0E;
constexpr uint8_t VOLTAGES = 0x0F;
constexpr uint8_t GPS = 0x10;
constexpr uint8_t STATISTICS = 0x1E;
constexpr uint8_t SCREEN = 0x3D;
// The satellite records follow satelitesInView (GPS 0x0E): record N sits at GPS index 0x0F + N.
constexpr uint32_t SATINFO_FIRST_INDEX = 0x0F;

constexpr uint64_t MICROS_PER_SECOND = 1'000'000;
// 9999-12-31T23:59:59Z: the last second an ISO text with a four-digit year can show.
constexpr int64_t LAST_ISO_SECOND = 253402300799;

void addMember(rapidjson::Document& document, const std::string& name, rapidjson::Value value)
{
    auto& allocator = document.GetAllocator();
    // rapidjson's Value(const char*, allocator) copies the name into the document's allocator. The
    // caller's std::string may be a temporary that is gone before the document is written, so the
    // copy is needed.
    document.AddMember(rapidjson::Value(name.c_str(), allocator), value, allocator);
}

// Second counts are JSON integers.
template <typename Rep>
void addSeconds(rapidjson::Document& document, const mvp::Parameter<std::chrono::duration<Rep>>& parameter)
{
    // count() drops the unit, so a runtime of 90 s becomes the JSON integer 90.
    addMember(document, parameter.getName(), rapidjson::Value(parameter.value.count()));
}

// Writes "<text><whole seconds since start> s" on the console.
MvpRequest::Done timingLine(const char* text, bool& busy)
{
    // The start time is taken when the call is queued, ahead of the reads queued before it, so the
    // line covers the whole batch. The division truncates: 2.7 s prints as 2 s.
    const uint64_t start = nowMicros();
    return [text, &busy, start] {
        // busy refers to the Pm75 flag, so clearing it here lets readStatus or readGps queue a new
        // batch. The Pm75 must outlive the queued call.
        busy = false;
        std::cout << text << (nowMicros() - start) / MICROS_PER_SECOND << " s" << std::endl;
    };
}

}  // namespace

Pm75::SatelliteInfo Pm75::decodeSatellite(const SatelliteBytes& bytes)
{
    SatelliteInfo info;
    info.prn = bytes[0];
    info.elevation = bytes[1];
    // Azimuth is two bytes, high byte first: bytes 01 2C give 300.
    info.azimuth = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    info.snr = bytes[4];
    return info;
}

template <std::size_t... N>
std::array<mvp::Parameter<Pm75::SatelliteBytes>, Pm75::SATELLITE_COUNT> Pm75::makeSatInfo(std::index_sequence<N...>)
{
    // The pack expansion builds one parameter per N, named satInfo0, satInfo1 and so on. Each
    // one's receive callback decodes its bytes into satellites[N].
    return {{mvp::Parameter<SatelliteBytes>(
        id(GPS, SATINFO_FIRST_INDEX + N), "satInfo" + std::to_string(N),
        [this](SatelliteBytes& bytes) { satellites[N] = decodeSatellite(bytes); })...}};
}

Pm75::Pm75(uint32_t mvuid, MorvikComCpp& engine)
    : MvpDevice(mvuid, engine),
      softwareReset(id(POWER, 0x00), "softwareReset"),
      turnOff(id(POWER, 0x01), "turnOff"),
      runtime(id(POWER, 0x02), "runtime"),
      batteryCharge(id(POWER, 0x03), "batteryCharge"),
      backlight(id(POWER, 0x04), "backlight"),
      shutDownTime(id(POWER, 0x05), "shutDownTime"),
      powerGood(id(POWER, 0x06), "powerGood"),
      chargeCurrent(id(POWER, 0x07), "chargeCurrent"),
      chargeState(id(POWER, 0x08), "chargeState"),
      enable12V(id(POWER, 0x09), "enable12V"),
      powerProtectionFault(id(POWER, 0x0A), "powerProtectionFault"),
      softwareVersionLegal(id(VERSIONS, 0x00), "softwareVersionLegal"),
      softwareVersion(id(VERSIONS, 0x01), "softwareVersion"),
      softwareVersionIoController(id(VERSIONS, 0x02), "softwareVersionIoController"),
      hardwareVersion(id(VERSIONS, 0x03), "hardwareVersion"),
      f7UniqueIdW0(id(VERSIONS, 0x04), "f7UniqueIdW0"),
      f7UniqueIdW1(id(VERSIONS, 0x05), "f7UniqueIdW1"),
      f7UniqueIdW2(id(VERSIONS, 0x06), "f7UniqueIdW2"),
      f7RevisionId(id(VERSIONS, 0x07), "f7RevisionId"),
      f7DeviceId(id(VERSIONS, 0x08), "f7DeviceId"),
      f7HalVersion(id(VERSIONS, 0x09), "f7HalVersion"),
      f4UniqueIdW0(id(VERSIONS, 0x0A), "f4UniqueIdW0"),
      f4UniqueIdW1(id(VERSIONS, 0x0B), "f4UniqueIdW1"),
      f4UniqueIdW2(id(VERSIONS, 0x0C), "f4UniqueIdW2"),
      adjustmentCounter(id(CHECKSUMS, 0x00), "adjustmentCounter"),
      firmwareChecksum(id(CHECKSUMS, 0x01), "firmwareChecksum"),
      firmwareChecksumIoController(id(CHECKSUMS, 0x02), "firmwareChecksumIoController"),
      optionsChecksum(id(CHECKSUMS, 0x03), "optionsChecksum"),
      enableXbee(id(ENABLES, 0x00), "enableXbee"),
      enableGps(id(ENABLES, 0x01), "enableGps"),
      enableKd25(id(ENABLES, 0x02), "enableKd25"),
      utcTime(id(TIME, 0x00), "utcTime"),
      timeOffset(id(TIME, 0x01), "timeOffset"),
      twelveHoursMode(id(TIME, 0x02), "twelveHoursMode"),
      syncTimeWithGps(id(TIME, 0x03), "syncTimeWithGps"),
      enablesMinutesCorrection(id(TIME, 0x04), "enablesMinutesCorrection"),
      temperature(id(VOLTAGES, 0x00), "temperature"),
      batteryVoltage(id(VOLTAGES, 0x01), "batteryVoltage"),
      powerVoltage(id(VOLTAGES, 0x02), "powerVoltage"),
      outputVoltage(id(VOLTAGES, 0x03), "outputVoltage"),
      gpsUtcTime(id(GPS, 0x00), "gpsUtcTime"),
      numberOfSatelites(id(GPS, 0x02), "numberOfSatelites"),
      gpsQualy(id(GPS, 0x03), "gpsQualy"),
      latitude(id(GPS, 0x04), "latitude"),
      latitudeDegree(id(GPS, 0x05), "latitudeDegree"),
      latitudeMinutes(id(GPS, 0x06), "latitudeMinutes"),
      latitudeDecimalMinutes(id(GPS, 0x07), "latitudeDecimalMinutes"),
      latitudeDirection(id(GPS, 0x08), "latitudeDirection"),
      longitude(id(GPS, 0x09), "longitude"),
      longitudeDegree(id(GPS, 0x0A), "longitudeDegree"),
      longitudeMinutes(id(GPS, 0x0B), "longitudeMinutes"),
      longitudeDecimalMinutes(id(GPS, 0x0C), "longitudeDecimalMinutes"),
      longitudeDirection(id(GPS, 0x0D), "longitudeDirection"),
      satelitesInView(id(GPS, 0x0E), "satelitesInView"),
      satInfo(makeSatInfo(std::make_index_sequence<SATELLITE_COUNT>{})),
      statisticCounter(id(STATISTICS, 0x00), "statisticCounter"),
      eraseCounter(id(STATISTICS, 0x01), "eraseCounter"),
      operatingTime(id(STATISTICS, 0x02), "operatingTime"),
      backlightRuntime(id(STATISTICS, 0x03), "backlightRuntime"),
      minTemperature(id(STATISTICS, 0x04), "minTemperature"),
      maxTemperature(id(STATISTICS, 0x05), "maxTemperature"),
      accumulatedCharge(id(STATISTICS, 0x06), "accumulatedCharge"),
      accumulatedDischarge(id(STATISTICS, 0x07), "accumulatedDischarge"),
      makeScreenshot(id(SCREEN, 0x00), "makeScreenshot"),
      byId(ownParameters())
{
    // The type byte is checked only after the base and every parameter member are built. A
    // mismatch throws and unwinds them.
    if (mvuid >> 24 != DEVICE_TYPE) {
        throw PmException("This MVUID is not a PM 75 ");
    }
    // Both batches start idle, so the first call to readStatus or readGps queues its reads.
    statusBusy = false;
    gpsBusy = false;
    setClockToPc();
}

// Whenever a controller appears, and again when it restarts, its clock is set to the PC's.
void Pm75::setClockToPc()
{
    // The PC's time as the write goes out, not when it was queued: a queue that waits would set the
    // clock that much behind.
    queueRequest(MvpRequest::makeWriteAtSend(utcTime, [] {
        // This runs when the write is sent and takes the whole seconds of nowMicros, truncated.
        const auto seconds = static_cast<int64_t>(nowMicros() / MICROS_PER_SECOND);
        std::cout << "MvCLock: " << seconds << std::endl;
        return static_cast<uint64_t>(seconds);
    }));
    // Because it is queued after the write, this read brings back the device's clock and prints it
    // when the answer arrives.
    queueRead(
        utcTime, [this] { std::cout << "Time on PM 75: " << utcTime << std::endl; }, {});
}

void Pm75::setUpAgain()
{
    MvpDevice::setUpAgain();
    // The base set-up runs first. Then the clock write and its read-back are queued again, as on
    // construction.
    setClockToPc();
}

std::vector<mvp::ParameterBase*> Pm75::ownParameters()
{
    // The list runs group by group and index by index. getParameter's binary search over byId
    // depends on this order matching ascending ids.
    std::vector<mvp::ParameterBase*> all = {
        &softwareReset, &turnOff, &runtime, &batteryCharge, &backlight, &shutDownTime, &powerGood, &chargeCurrent,
        &chargeState, &enable12V, &powerProtectionFault, &softwareVersionLegal, &softwareVersion,
        &softwareVersionIoController, &hardwareVersion, &f7UniqueIdW0, &f7UniqueIdW1, &f7UniqueIdW2, &f7RevisionId,
        &f7DeviceId, &f7HalVersion, &f4UniqueIdW0, &f4UniqueIdW1, &f4UniqueIdW2, &adjustmentCounter,
        &firmwareChecksum, &firmwareChecksumIoController, &optionsChecksum, &enableXbee, &enableGps, &enableKd25,
        &utcTime, &timeOffset, &twelveHoursMode, &syncTimeWithGps, &enablesMinutesCorrection, &temperature,
        &batteryVoltage, &powerVoltage, &outputVoltage, &gpsUtcTime, &numberOfSatelites, &gpsQualy, &latitude,
        &latitudeDegree, &latitudeMinutes, &latitudeDecimalMinutes, &latitudeDirection, &longitude,
        &longitudeDegree, &longitudeMinutes, &longitudeDecimalMinutes, &longitudeDirection, &satelitesInView};
    // The satellite records go between satelitesInView and the statistics group, which keeps the
    // index order of the GPS group.
    for (auto& satellite : satInfo) {
        all.push_back(&satellite);
    }
    all.insert(all.end(), {&statisticCounter, &eraseCounter, &operatingTime, &backlightRuntime, &minTemperature,
                           &maxTemperature, &accumulatedCharge, &accumulatedDischarge, &makeScreenshot});
    return all;
}

mvp::ParameterBase& Pm75::getParameter(uint32_t parameterId)
{
    // This is a binary search by id. An id that no member holds falls back to
    // MvpDevice::getParameter.
    const auto found = std::lower_bound(byId.begin(), byId.end(), parameterId,
                                        [](const mvp::ParameterBase* p, uint32_t wanted) { return p->getId() < wanted; });
    if (found != byId.end() && (*found)->getId() == parameterId) {
        return **found;
    }
    return MvpDevice::getParameter(parameterId);
}

std::string Pm75::getModelName() const
{
    // Only this one type-variant pair has its own name here; any other falls back to the base
    // name.
    return getMvuid() >> 16 == 0x5001 ? "?STANDARD?" : MvpDevice::getModelName();
}

std::string Pm75::getClassName() const
{
    return "PM 75";
}

uint16_t Pm75::getSerialNumber() const
{
    return static_cast<uint16_t>(getMvuid() & 0xFFFFu);
}

void Pm75::readStatus()
{
    // A batch that is still queued is not queued twice. The flag is cleared only by the timing
    // call at the batch's end.
    if (statusBusy) {
        return;
    }
    statusBusy = true;
    // Everything but the commands and the I/O controller's chip id, in id order.
    for (mvp::ParameterBase* parameter : byId) {
        // Size 0 marks parameters with no readable value, here the commands. The three f4 words
        // are left out as well.
        if (parameter->getSize() == 0 || parameter == &f4UniqueIdW0 || parameter == &f4UniqueIdW1 ||
            parameter == &f4UniqueIdW2) {
            continue;
        }
        queueRead(*parameter);
    }
    queueCall(timingLine("PM 75 Read took:", statusBusy));
}

void Pm75::readGps()
{
    if (gpsBusy) {
        return;
    }
    gpsBusy = true;
    // Only the summary values are read. The degree, minute and direction parts stay as they were
    // last read.
    for (mvp::ParameterBase* parameter : std::initializer_list<mvp::ParameterBase*>{
             &gpsUtcTime, &numberOfSatelites, &gpsQualy, &latitude, &longitude, &satelitesInView}) {
        queueRead(*parameter);
    }
    // Each record's answer is decoded into satellites by its own callback, so gpsToJson sees the
    // new values once the batch has run.
    for (auto& satellite : satInfo) {
        queueRead(satellite);
    }
    queueCall(timingLine("PM 75 GPS Read took:", gpsBusy));
    // This line is printed after queuing, so it marks when the batch was queued, not when the
    // first read was sent.
    std::cout << "PM 75 GPS Read start." << std::endl;
}

void Pm75::addSatInfo(rapidjson::Document& document) const
{
    auto& allocator = document.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    // Every entry is listed, whether or not satelitesInView reports that many. Entries not yet
    // received keep whatever they held.
    for (const SatelliteInfo& satellite : satellites) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("PRN", satellite.prn, allocator);
        entry.AddMember("azimuth", satellite.azimuth, allocator);
        entry.AddMember("elevation", satellite.elevation, allocator);
        entry.AddMember("SNR", satellite.snr, allocator);
        list.PushBack(entry, allocator);
    }
    // The key is a string literal, which rapidjson stores by reference without copying.
    document.AddMember("satInfo", list, allocator);
}

void Pm75::statusToJson(rapidjson::Document& document) const
{
    using mvp::addParameterMember;
    // The commands softwareReset, turnOff and makeScreenshot and the f4 chip words are not
    // written. Durations go through addSeconds and the rest through addParameterMember.
    addSeconds(document, runtime);
    addParameterMember(document, batteryCharge);
    addParameterMember(document, backlight);
    addSeconds(document, shutDownTime);
    addParameterMember(document, powerGood);
    addParameterMember(document, chargeCurrent);
    addParameterMember(document, chargeState);
    addParameterMember(document, enable12V);
    addParameterMember(document, powerProtectionFault);
    // adjustmentCounter is listed with the versions, so it follows them in the output, ahead of
    // the checksums.
    for (const auto* version : {&softwareVersionLegal, &softwareVersion, &softwareVersionIoController,
                                &hardwareVersion, &f7UniqueIdW0, &f7UniqueIdW1, &f7UniqueIdW2, &f7RevisionId,
                                &f7DeviceId, &f7HalVersion, &adjustmentCounter}) {
        addParameterMember(document, *version);
    }
    addParameterMember(document, firmwareChecksum);
    addParameterMember(document, firmwareChecksumIoController);
    addParameterMember(document, optionsChecksum);
    addParameterMember(document, enableXbee);
    addParameterMember(document, enableGps);
    addParameterMember(document, enableKd25);
    addSeconds(document, utcTime);
    addSeconds(document, timeOffset);
    addParameterMember(document, twelveHoursMode);
    addParameterMember(document, syncTimeWithGps);
    addParameterMember(document, enablesMinutesCorrection);
    addParameterMember(document, temperature);
    addParameterMember(document, batteryVoltage);
    addParameterMember(document, powerVoltage);
    addParameterMember(document, outputVoltage);
    addSeconds(document, gpsUtcTime);
    addParameterMember(document, numberOfSatelites);
    addParameterMember(document, gpsQualy);
    addParameterMember(document, latitude);
    addParameterMember(document, latitudeDegree);
    addParameterMember(document, latitudeMinutes);
    addParameterMember(document, latitudeDecimalMinutes);
    addParameterMember(document, latitudeDirection);
    addParameterMember(document, longitude);
    addParameterMember(document, longitudeDegree);
    addParameterMember(document, longitudeMinutes);
    addParameterMember(document, longitudeDecimalMinutes);
    addParameterMember(document, longitudeDirection);
    addParameterMember(document, satelitesInView);
    addParameterMember(document, statisticCounter);
    addParameterMember(document, eraseCounter);
    addSeconds(document, operatingTime);
    addSeconds(document, backlightRuntime);
    addParameterMember(document, minTemperature);
    addParameterMember(document, maxTemperature);
    addParameterMember(document, accumulatedCharge);
    addParameterMember(document, accumulatedDischarge);
    // The raw satInfo parameters are not written. Their decoded form comes as a single satInfo
    // array.
    addSatInfo(document);
}

void Pm75::gpsToJson(rapidjson::Document& document) const
{
    using mvp::addParameterMember;
    // A receiver without a fix may report anything: the text stays a valid ISO time either way.
    const int64_t seconds = std::clamp<int64_t>(gpsUtcTime.value.count(), 0, LAST_ISO_SECOND);
    std::ostringstream text;
    writeIsoTime(text, static_cast<uint64_t>(seconds) * MICROS_PER_SECOND);
    // Here gpsUtcTime is written as ISO text, while statusToJson writes the same parameter as a
    // count of seconds.
    addMember(document, "gpsUtcTime", rapidjson::Value(text.str().c_str(), document.GetAllocator()));
    addParameterMember(document, numberOfSatelites);
    addParameterMember(document, gpsQualy);
    addParameterMember(document, latitude);
    addParameterMember(document, longitude);
    addParameterMember(document, satelitesInView);
    addSatInfo(document);
}
