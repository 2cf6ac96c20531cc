// The passage flow of the KD 60 proxy: detections, tube shares, speeds, signed loads, the
// measurement list and the clock stamps through which sensor times become host times.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>

#include "devices/crc16.h"
#include "devices/device_registry.h"
#include "devices/kd60.h"
#include "protocol/morvik_com.h"

namespace {

constexpr uint64_t kPassageTimeoutUs = uint64_t{Kd60::PASSAGE_TIMEOUT_MS} * 1000;
constexpr uint64_t kPreviousMeasurementAgeUs = 20'000'000;
// A detection arrives just after it was made: one whose time, through the clock stamps, lies more than
// a passage time-out before or after its arrival is of a clock that is not the one known (a sensor that
// restarted counts from 0 again, so its times fall behind). The window is that wide so that a link slow
// for a moment (a busy radio channel, a loaded PC) is not taken for a restart.
constexpr uint64_t kLatestArrivalUs = kPassageTimeoutUs;
constexpr uint64_t kClockSlackUs = kPassageTimeoutUs;
// A link may hold all of a sensor's frames back for seconds (a stalled link), in their order.
constexpr uint64_t kLatestHeldBackUs = 2 * kPassageTimeoutUs;

// The time a detection was made, when it fits its arrival (held back on its way no longer than a link
// holds a frame); else its arrival stands for it.
uint64_t heldBackFor(uint64_t made, uint64_t arrival)
{
    return made <= arrival + kClockSlackUs && made + kLatestHeldBackUs >= arrival ? made : arrival;
}

}  // namespace

uint8_t Kd60Flags::toByte() const
{
    return static_cast<uint8_t>((error ? 1u : 0u) | (overload ? 2u : 0u) | (overflow ? 4u : 0u));
}

Kd60Flags Kd60Flags::fromByte(uint8_t byte)
{
    return Kd60Flags{(byte & 1u) != 0, (byte & 2u) != 0, (byte & 4u) != 0};
}

std::array<uint8_t, Kd60SignatureBlock::SIZE> Kd60SignatureBlock::pack() const
{
    std::array<uint8_t, SIZE> block{};
    mvp::storeLittleEndian(mvuid, &block[0]);
    mvp::storeLittleEndian(adjustmentCounter, &block[4]);
    mvp::storeLittleEndian(division, &block[8]);
    mvp::storeLittleEndian(firmwareChecksum, &block[12]);
    mvp::storeLittleEndian(seconds, &block[14]);
    mvp::storeLittleEndian(value, &block[18]);
    mvp::storeLittleEndian(std::bit_cast<uint32_t>(speed), &block[22]);
    mvp::storeLittleEndian(timeStamp, &block[26]);
    block[30] = flags.error ? 1 : 0;
    block[31] = flags.overflow ? 1 : 0;
    block[32] = flags.overload ? 1 : 0;
    return block;
}

uint16_t Kd60SignatureBlock::sign() const
{
    const auto block = pack();
    return recordSignature(Crc16(block.data(), SIZE));
}

// --- signatures and time conversion ------------------------------------------------------------------

Kd60SignatureBlock Kd60::signatureBlock(int32_t value, float speedValue, uint32_t timeStamp, Kd60Flags flags) const
{
    Kd60SignatureBlock block;
    block.mvuid = getMvuid();
    block.adjustmentCounter = adjustmentCounter.value;
    block.division = division.value;
    block.firmwareChecksum = firmwareChecksum.value;
    block.value = value;
    block.speed = speedValue;
    block.timeStamp = timeStamp;
    block.flags = flags;
    return block;
}

bool Kd60::checkSignature(uint16_t signature, int32_t value, float speedValue, uint32_t timeStamp,
                          Kd60Flags flags) const
{
    Kd60SignatureBlock block = signatureBlock(value, speedValue, timeStamp, flags);
    const auto signsWith = [&block, signature](const SigningValues& values) {
        block.adjustmentCounter = values.adjustmentCounter;
        block.division = values.division;
        return block.sign() == signature;
    };
    // The proxy holds a new adjustment counter from the moment its write goes out; the sensor signs with
    // it only from the moment it takes it. What it signed just before may still be on its way: the values
    // before the change pass too, for a signature made no later than one second (the skew taken below)
    // after the second of the change, and only within the window after it. The window runs on the
    // steady clock: the wall clock's seconds come back to those of the change when it is set back, and
    // when its 32-bit millisecond count wraps. A change not yet looked at was made in this very turn.
    const SigningValues current = signingValues();
    const uint32_t seconds = nowSeconds();
    std::optional<SigningValues> before = signingBefore;
    uint32_t changedSecond = signingChangedSecond;
    uint64_t changedAtMs = signingChangedAtMs;
    if (current != signingSeen && getState() == READY) {
        before = signingSeen;
        changedSecond = seconds;
        changedAtMs = steadyNow() / 1000;
    }
    if (steadyNow() / 1000 - changedAtMs > SIGNING_BEFORE_WINDOW_MS) {
        before.reset();
    }
    for (int k = -1; k <= 1; ++k) {
        block.seconds = seconds + static_cast<uint32_t>(k);
        if (signsWith(current) || (before && block.seconds <= changedSecond + 1 && signsWith(*before))) {
            return true;
        }
    }
    return false;
}

void Kd60::noteSigningValues()
{
    if (signingBefore && steadyNow() / 1000 - signingChangedAtMs > SIGNING_BEFORE_WINDOW_MS) {
        signingBefore.reset();
    }
    const SigningValues current = signingValues();
    if (current == signingSeen) {
        return;
    }
    // Values read in the set-up were never signed with as they stood before (0 at first).
    if (getState() == READY) {
        signingBefore = signingSeen;
        signingChangedSecond = nowSeconds();
        signingChangedAtMs = steadyNow() / 1000;
    } else {
        signingBefore.reset();
    }
    signingSeen = current;
}

int64_t Kd60::sinceSyncStamp(uint64_t sensorTime) const
{
    // The rate applies to the time since the previous stamp, not to the sensor's whole count: scaled
    // whole, a sensor 50 ppm off would be 180 ms off near the end of its hour. A time far below the
    // previous stamp is one from after the wrap; one just below it is a detection shortly before it.
    auto elapsed = static_cast<int64_t>(sensorTime) - static_cast<int64_t>(previousSyncStamp);
    if (elapsed < -static_cast<int64_t>(KD60_CLOCK_WRAP_US / 2)) {
        elapsed += static_cast<int64_t>(KD60_CLOCK_WRAP_US);
    }
    return static_cast<int64_t>(std::llround(static_cast<double>(elapsed) * rateRatio));
}

uint64_t Kd60::toHostTime(uint64_t sensorTime) const
{
    return syncReference + static_cast<uint64_t>(sinceSyncStamp(sensorTime));
}

uint64_t Kd60::toSteadyTime(uint64_t sensorTime) const
{
    return syncSteadyReference + static_cast<uint64_t>(sinceSyncStamp(sensorTime));
}

int64_t Kd60::timeSincePrevious(uint64_t sensorTime) const
{
    if (measurements.empty()) {
        return 0;
    }
    const Kd60Measurement& newest = measurements.front();
    // One taken before the clock started anew counts on another clock: the time between is not known.
    if (newestMeasurementDetectedAt < heardSince) {
        return 0;
    }
    // A detection that lies a little ahead of the host clock (clock stamps are not exact) is recent.
    const uint64_t current = steadyNow();
    const uint64_t age = current > newestMeasurementDetectedAt ? current - newestMeasurementDetectedAt : 0;
    if (age >= kPreviousMeasurementAgeUs) {
        return 0;
    }
    if (sensorTime < newest.deviceTime) {
        sensorTime += KD60_CLOCK_WRAP_US;
    }
    return static_cast<int64_t>(static_cast<float>(sensorTime - newest.deviceTime) * rateRatio);
}

bool Kd60::signedAround(uint32_t second, uint16_t signature, int32_t value, float speedValue, uint32_t timeStamp,
                        Kd60Flags flags) const
{
    Kd60SignatureBlock block = signatureBlock(value, speedValue, timeStamp, flags);
    for (int k = -1; k <= 1; ++k) {
        block.seconds = second + static_cast<uint32_t>(k);
        if (block.sign() == signature) {
            return true;
        }
    }
    return false;
}

bool Kd60::signedWhenMade(const Kd60TimeParamUs& received) const
{
    // Late or not is told on the steady clock; the sensor signs with the wall clock's seconds, as it
    // counts them on from the signature time it was given. The host times of the clock stamps give that
    // second as the wall clock stood when they were latched; once the wall clock was set (and the sensor
    // given its new time), the second is the one as far back from now as the detection is late.
    const uint64_t madeSteady = toSteadyTime(received.time);
    const uint64_t arrival = steadyNow();
    if (madeSteady > arrival) {
        return false;  // not late: the check on arrival covers it
    }
    const uint64_t wallNow = now();
    const uint64_t madeThen = toHostTime(received.time);
    const uint64_t madeSinceSet = wallNow - std::min(wallNow, arrival - madeSteady);
    return signedAround(static_cast<uint32_t>(madeThen / 1000) / 1000, received.signature, 0, 0.0f, received.time,
                        received.flags) ||
           signedAround(static_cast<uint32_t>(madeSinceSet / 1000) / 1000, received.signature, 0, 0.0f,
                        received.time, received.flags);
}

bool Kd60::signedSinceSpeed(const Kd60DynamicLoadWithSignature& received, const Kd60WaitingRecord& waiting) const
{
    // The sensor signs the load once it has the speed; a slow link brings it later. A record waits a
    // passage time-out at most, so only a few seconds are tried.
    // The record was queued on the steady clock: the wall second it stood at is that far back from now.
    const uint64_t wallNow = now();
    const uint64_t sinceCreated = std::min(wallNow, steadyNow() - waiting.createdAt);
    const uint32_t from = static_cast<uint32_t>((wallNow - sinceCreated) / 1000) / 1000;
    const uint32_t to = nowSeconds();
    for (uint32_t second = from; second + 1 < to && second < from + Kd60::PASSAGE_TIMEOUT_MS / 1000 + 1; ++second) {
        if (signedAround(second, received.signature, received.load, waiting.speed,
                         static_cast<uint32_t>(waiting.deviceTime), received.flags)) {
            return true;
        }
    }
    return false;
}

// --- passages ----------------------------------------------------------------------------------------

void Kd60::onTimeStampReceived(const Kd60TimeParamUs& received)
{
    // Until the synchronisation knows the sensor's present clock, a detection has no host time that
    // a speed could be taken from; one whose signature does not pass is not taken either. The sensor is
    // told to drop it, with the ones before it (it drops all or none). The vehicles have crossed all the
    // same: each leaves an orphan, the older ones first (a sensor left out of the rounds may hold some),
    // so that the other sensor's detections of them are not paired with the next vehicles'.
    // It was sent here: the sensor's count of what it made unheard does not hold it.
    const bool counting = unheard == Unheard::Counting;
    if (counting) {
        ++stampsWhileCounting;
    }
    sharesNotComing();
    // A detection held back on its way (a stalled link) arrives seconds after the sensor signed it: it
    // passes when signed at the second its own time stands for, and keeps that time.
    const bool onArrival = isReady() && checkSignature(received.signature, 0, 0.0f, received.time, received.flags);
    const bool lateButOwn = isReady() && !onArrival && signedWhenMade(received);
    if (!onArrival && !lateButOwn) {
        dropDetections();
        // Its vehicle crossed when its time says, through the clock stamps, where those are known and
        // the time lies no further back than a link holds a frame: held back on its way, it arrives in
        // the middle of the passages that followed it, and at its arrival it would stand for one of them.
        // Before the clock is known, its time waits for it.
        const uint64_t arrival = steadyNow();
        if (!getClockStart()) {
            if (orphans.size() >= MAX_PENDING) {
                orphans.pop_front();
            }
            orphans.push_back(Orphan{Orphan::Pending, 0, arrival, received.time});
        } else {
            const uint64_t made = heldBackFor(toSteadyTime(received.time), arrival);
            noteOrphan(made, made);
        }
        sharesDropped = true;
        return;
    }
    // A detection arrives just after it was made, or late with the signature of when it was made. One
    // whose time, through the clock stamps, lies far from its arrival and was signed as it was sent
    // comes from a clock that started anew unnoticed (the sensor restarted): its times are not known
    // until new stamps are latched.
    const uint64_t arrival = steadyNow();
    const uint64_t detectedAt = toSteadyTime(received.time);
    if ((!lateButOwn && detectedAt + kLatestArrivalUs < arrival) || detectedAt > arrival + kClockSlackUs) {
        startClockAnew();
        if (!counting) {
            ++stampsWhileCounting;
        }
        noteOrphan(arrival, arrival);
        sharesDropped = true;
        clearTubeDistributions();
        return;
    }
    sharesDropped = false;
    if (tubeDistributions.size() >= MAX_PENDING) {
        tubeDistributions.erase(tubeDistributions.begin());
    }
    tubeDistributions.push_back(TubeDistribution{received.time, {}, steadyNow(), lateButOwn});
    // One made before the sensor was last told to drop its detections (the two crossed on the way) is
    // gone from the sensor, which would apply the next speed to a later one: it is filed alone, and the
    // sensor told again. Through the clock stamps a time comes out early by about the link's delay, so
    // one made just after the drop reached the sensor may be taken for one it took: it loses its load
    // rather than give a speed to the wrong vehicle. (The order of arrival cannot tell either: a
    // sensor answers the drop at once, before a detection it had yet to send.)
    if (detectedAt < lastDropSent) {
        fileUnpairedDetections(true);
    }
}

void Kd60::onTubeDistributionReceived(const std::array<uint8_t, 5>& received)
{
    // The shares of a detection dropped (the clock not known, or its stamp refused) go with it. Those
    // of a detection filed alone are its own, also when the sensor is no longer ready.
    if (sharesDropped) {
        return;
    }
    const size_t count = std::min<size_t>(numberOfTubes.value, received.size());
    std::vector<uint8_t> shares(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(count));
    // They are the newest detection's (the sensor sends in order): one held up on the way is waited for.
    if (!tubeDistributions.empty()) {
        sharesNotComing();
        tubeDistributions.back().distribution = std::move(shares);
    } else if (!waitingRecords.empty() && waitingRecords.back().distribution.empty() &&
               !waitingRecords.back().sharesGone) {
        Kd60WaitingRecord& newest = waitingRecords.back();
        newest.distribution = std::move(shares);
        newest.sharesAt = steadyNow();
        sharesNotComing();
        if (newest.alone) {  // nothing more comes for it
            fileMeasurement(Kd60Measurement{0, 0.0f, newest.timestamp, timeSincePrevious(newest.deviceTime),
                                            newest.deviceTime, std::move(newest.distribution)},
                            newest.detectedAt);
            waitingRecords.pop_back();
        }
    }
}

bool Kd60::hasTubeDistribution() const
{
    return !tubeDistributions.empty();
}

uint64_t Kd60::getTubeDistributionTime() const
{
    return tubeDistributions.empty() ? 0 : toHostTime(tubeDistributions.front().deviceTime);
}

void Kd60::setSpeed(float metresPerSecond)
{
    if (tubeDistributions.empty()) {
        return;
    }
    TubeDistribution& oldest = tubeDistributions.front();
    const uint64_t detectedAt = toSteadyTime(oldest.deviceTime);
    newestPassageGone = std::max(newestPassageGone, detectedAt);
    if (waitingRecords.size() >= MAX_PENDING) {
        waitingRecords.pop_front();
    }
    waitingRecords.push_back(Kd60WaitingRecord{metresPerSecond, oldest.deviceTime, toHostTime(oldest.deviceTime),
                                               steadyNow(), std::move(oldest.distribution), false, detectedAt});
    tubeDistributions.erase(tubeDistributions.begin());
    // One speed at a time: a re-send of a lost one must reach the sensor before the newer ones.
    if (speedOpen) {
        if (speedsBehind.size() >= MAX_PENDING) {
            speedsBehind.pop_front();
        }
        speedsBehind.push_back(metresPerSecond);
    } else {
        sendSpeed(metresPerSecond, true);
    }
}

void Kd60::sendSpeed(float metresPerSecond, bool mayResend)
{
    uint8_t bytes[4];
    mvp::ParameterTraits<float>::encode(metresPerSecond, bytes);
    const uint64_t sent = ++speedsSent;
    const uint64_t clockWhenSent = heardSince;
    speedOpen = metresPerSecond;
    // A speed that reaches the sensor twice goes to its next detection, and an answer that does not come
    // in time may still come late (the engine then takes it for itself): the sensor is asked what it holds.
    const auto failed = [this, metresPerSecond, mayResend, sent, clockWhenSent](mvp_error_t code) {
        if (sent != speedsSent) {
            return;
        }
        if (code == MVP_TIMEOUT && mayResend) {
            askForSpeed(metresPerSecond, sent, clockWhenSent);
        } else {
            endSpeed();
        }
    };
    sendWrite(speed, bytes, true, failed, 0);
}

void Kd60::askForSpeed(float metresPerSecond, uint64_t sent, uint64_t clockWhenSent)
{
    // After a restart the sensor would give it to a detection made since: it stays unsent.
    const auto stillOwed = [this, sent, clockWhenSent] { return sent == speedsSent && heardSince == clockWhenSent; };
    if (!stillOwed()) {
        return;
    }
    // The sensor answers in the order it is asked: the read's answer shows the speed if its write got
    // through. An error answer shows that it holds none; a read not answered tells nothing.
    MvpRequest::Done answered = [this, metresPerSecond, stillOwed] {
        if (!stillOwed()) {
            return;
        }
        if (std::bit_cast<uint32_t>(speed.value) != std::bit_cast<uint32_t>(metresPerSecond)) {
            sendSpeed(metresPerSecond, false);
        } else {
            endSpeed();
        }
    };
    MvpRequest::Failed failed = [this, metresPerSecond, sent, clockWhenSent, stillOwed](mvp_error_t) {
        if (!speedReadAnswered) {
            askForSpeed(metresPerSecond, sent, clockWhenSent);
        } else if (stillOwed()) {
            sendSpeed(metresPerSecond, false);
        }
    };
    // At the pace: a sensor that restarted just after the time-out is heard of before it answers.
    queueReadPaced(speed, std::move(answered), std::move(failed));
}

void Kd60::endSpeed()
{
    speedOpen.reset();
    if (!speedsBehind.empty()) {
        const float next = speedsBehind.front();
        speedsBehind.pop_front();
        sendSpeed(next, true);
    }
}

void Kd60::forgetSpeeds()
{
    ++speedsSent;  // the open one is not asked for nor sent again
    speedOpen.reset();
    speedsBehind.clear();
}

void Kd60::onWriteResponse(const MvpResponseInfo& info)
{
    MvpDevice::onWriteResponse(info);
    // The outcome reports the bytes that were sent.
    if (speedOpen && info.responderMvuid == getMvuid() && info.error == MVP_OK &&
        mvp::makeParameterId(info.group, info.index) == speed.getId() && info.length == 4 &&
        mvp::loadLittleEndian<uint32_t>(info.data) == std::bit_cast<uint32_t>(*speedOpen)) {
        endSpeed();
    }
}

void Kd60::onDynamicLoadReceived(const Kd60DynamicLoadWithSignature& received)
{
    if (unheard == Unheard::Counting) {
        ++loadsWhileCounting;
    }
    // The sensor sends the loads in the order of the detections it gave a speed, so the load is for the
    // oldest record given one that it was signed for. Those before it were given a speed whose load
    // never comes (the sensor dropped them, restarted, or the frame was lost): they are filed with their
    // speed and no load, or each later load would look foreign to them and drop the next vehicles.
    const auto signedFor = [this, &received](const Kd60WaitingRecord& record) {
        return !record.alone &&
               (checkSignature(received.signature, received.load, record.speed, static_cast<uint32_t>(record.deviceTime),
                               received.flags) ||
                signedSinceSpeed(received, record));
    };
    const auto found = std::find_if(waitingRecords.begin(), waitingRecords.end(), signedFor);
    if (found == waitingRecords.end()) {
        if (std::any_of(waitingRecords.begin(), waitingRecords.end(),
                        [](const Kd60WaitingRecord& record) { return !record.alone; })) {
            // A load for another speed than any given: the sensor's detections are not the ones waiting
            // here. Those waiting for a speed are filed alone, each leaving an orphan for its partner,
            // and the sensor drops them too.
            dropDetections();
        }
        return;
    }
    auto own = static_cast<size_t>(found - waitingRecords.begin());
    for (size_t older = 0; older < own;) {
        const Kd60WaitingRecord& record = waitingRecords[older];
        if (record.alone) {
            ++older;
            continue;
        }
        fileMeasurement(Kd60Measurement{0, record.speed, record.timestamp, timeSincePrevious(record.deviceTime),
                                        record.deviceTime, record.distribution},
                        record.detectedAt);
        waitingRecords.erase(waitingRecords.begin() + static_cast<std::ptrdiff_t>(older));
        --own;
    }
    // It comes after the shares of its own detection and of those before, not of those after.
    sharesNotComing(own + 1);
    const Kd60WaitingRecord& waiting = waitingRecords[own];
    try {
        fileMeasurement(Kd60Measurement{received.load, waiting.speed, waiting.timestamp,
                                        timeSincePrevious(waiting.deviceTime), waiting.deviceTime,
                                        waiting.distribution},
                        waiting.detectedAt);
        waitingRecords.erase(waitingRecords.begin() + static_cast<std::ptrdiff_t>(own));
    } catch (const std::exception& e) {
        std::cout << "Exception: " << e.what() << " ";
    }
}

void Kd60::clearTubeDistributions()
{
    tubeDistributions.clear();
    // The drop would clear the count of detections the sensor made unheard before it is read.
    if (unheard == Unheard::Counting) {
        dropOwed = true;
        return;
    }
    lastDropSent = steadyNow();
    forgetSpeeds();
    const uint8_t zero = 0;
    sendWrite(curveCounter, &zero, true);
}

void Kd60::fileOldestAlone()
{
    TubeDistribution& oldest = tubeDistributions.front();
    const uint64_t hostTime = toHostTime(oldest.deviceTime);
    const uint64_t detectedAt = toSteadyTime(oldest.deviceTime);
    if (!oldest.distribution.empty()) {
        fileMeasurement(Kd60Measurement{0, 0.0f, hostTime, timeSincePrevious(oldest.deviceTime), oldest.deviceTime,
                                        std::move(oldest.distribution)},
                        detectedAt);
    } else {
        // The sensor sends the shares a moment after the time stamp.
        if (waitingRecords.size() >= MAX_PENDING) {
            waitingRecords.pop_front();
        }
        waitingRecords.push_back(Kd60WaitingRecord{0.0f, oldest.deviceTime, hostTime, steadyNow(), {}, true, detectedAt});
    }
    tubeDistributions.erase(tubeDistributions.begin());
}

void Kd60::fileUnpairedDetections(bool partnerMayCome)
{
    if (tubeDistributions.empty()) {
        return;
    }
    while (!tubeDistributions.empty()) {
        if (partnerMayCome) {
            noteOrphan(toSteadyTime(tubeDistributions.front().deviceTime), madeOrArrived(tubeDistributions.front()));
        }
        fileOldestAlone();
    }
    clearTubeDistributions();
}

void Kd60::dropDetections()
{
    if (tubeDistributions.empty()) {
        clearTubeDistributions();
    } else {
        fileUnpairedDetections(true);
    }
}

uint64_t Kd60::getPassageTime() const
{
    if (orphans.empty()) {
        return tubeDistributions.empty() ? 0 : toSteadyTime(tubeDistributions.front().deviceTime);
    }
    return orphanTime(orphans.front());
}

std::optional<uint64_t> Kd60::getNextPassageTime() const
{
    if (orphans.size() >= 2) {
        const bool timed = orphans[1].kind == Orphan::Timed || (orphans[1].kind == Orphan::Pending && getClockStart());
        if (!timed) {
            return std::nullopt;
        }
        return orphanTime(orphans[1]);
    }
    const size_t next = orphans.empty() ? 1 : 0;
    if (tubeDistributions.size() > next) {
        return toSteadyTime(tubeDistributions[next].deviceTime);
    }
    return std::nullopt;
}

void Kd60::endOldestPassage()
{
    newestPassageGone = std::max(newestPassageGone, getPassageTime());
    if (orphans.empty()) {
        // The sensor drops all its detections or none: the rest leave orphans, the oldest's goes.
        fileUnpairedDetections(true);
    }
    if (!orphans.empty()) {
        orphans.pop_front();
    }
}

uint64_t Kd60::orphanTime(const Orphan& orphan) const
{
    if (orphan.kind != Orphan::Pending) {
        return orphan.detectedAt;
    }
    return getClockStart() ? heldBackFor(toSteadyTime(orphan.deviceTime), orphan.receivedAt) : orphan.receivedAt;
}

uint64_t Kd60::madeOrArrived(const TubeDistribution& detection) const
{
    return detection.late ? toSteadyTime(detection.deviceTime) : detection.receivedAt;
}

void Kd60::noteOrphan(uint64_t detectedAt, uint64_t receivedAt)
{
    if (orphans.size() >= MAX_PENDING) {
        orphans.pop_front();
    }
    // A time that does not fit its arrival is of a clock not known: the arrival stands for it.
    const bool fits = detectedAt + kLatestArrivalUs >= receivedAt && detectedAt <= receivedAt + kClockSlackUs;
    orphans.push_back(Orphan{Orphan::Timed, fits ? detectedAt : receivedAt, receivedAt});
}

void Kd60::noteUncounted()
{
    if (orphans.size() >= MAX_PENDING) {
        orphans.pop_front();
    }
    orphans.push_back(Orphan{Orphan::Uncounted, 0, steadyNow()});
}

void Kd60::placeUncounted(uint32_t count)
{
    const auto mark = std::find_if(orphans.begin(), orphans.end(),
                                   [](const Orphan& orphan) { return orphan.kind == Orphan::Uncounted; });
    if (mark == orphans.end()) {
        return;
    }
    const auto at = orphans.erase(mark);
    orphans.insert(at, std::min<size_t>(count, MAX_PENDING), Orphan{Orphan::Untimed, 0, steadyNow()});
    while (orphans.size() > MAX_PENDING) {
        orphans.pop_front();
    }
}

void Kd60::startClockAnew(bool setUpFollows)
{
    // Those dropped while waiting for the clock that ends here never get their times: their arrival
    // stands for them.
    for (Orphan& orphan : orphans) {
        if (orphan.kind == Orphan::Pending) {
            orphan = Orphan{Orphan::Timed, orphan.receivedAt, orphan.receivedAt};
        }
    }
    // Filed alone; the shares that follow the newest (when its clock jumped with no restart noticed)
    // are still its own.
    while (!tubeDistributions.empty()) {
        noteOrphan(toSteadyTime(tubeDistributions.front().deviceTime), madeOrArrived(tubeDistributions.front()));
        fileOldestAlone();
    }
    // A speed sent again would be taken for a detection made since; a drop sent again would drop one.
    endDirectResends();
    forgetSpeeds();
    // What it detected since its clock started and never sent here is read from its count; the time
    // stamps it sent meanwhile count from now (this one's too, when a time stamp told).
    beginCounting();
    if (!setUpFollows) {
        queueCountRead(setUps);
    }
    heardSince = steadyNow();
    syncCount = 0;
    newSyncStamp = false;
    // The rounds it left unanswered still count: a sensor silent before its restart and after would
    // otherwise hold back the others' rounds anew. Its first stamp brings it back at once.
}

void Kd60::timeOutTubeDistributions(uint64_t current)
{
    if (tubeDistributions.empty()) {
        return;
    }
    // The arrival time also counts: a detection whose host time came out wrong (clock stamps that do
    // not fit) must still leave the list.
    const bool detectionOld =
        !tubeDistributions.front().late && toSteadyTime(tubeDistributions.front().deviceTime) + kPassageTimeoutUs < current;
    const bool arrivalOld = tubeDistributions.front().receivedAt + kPassageTimeoutUs < current;
    // The younger ones go too (the sensor drops all its detections or none): their partners' may
    // still come, and must not be paired with another vehicle's. One whose shares are not in yet
    // waits for them.
    if (detectionOld || arrivalOld) {
        fileUnpairedDetections(true);
    }
}

void Kd60::sharesNotComing(size_t oldest)
{
    for (size_t i = 0; i < std::min(oldest, waitingRecords.size()); ++i) {
        Kd60WaitingRecord& record = waitingRecords[i];
        if (record.distribution.empty() && !record.sharesGone) {
            record.sharesGone = true;
            record.sharesAt = steadyNow();
        }
    }
}

void Kd60::timeOutWaitingRecord(uint64_t current)
{
    if (waitingRecords.empty()) {
        return;
    }
    // Its shares held up behind a speed's late answer (the sensor sends in order) are waited for, then its
    // load, which follows them. Once that answer is in, shares still missing are not coming.
    const Kd60WaitingRecord& front = waitingRecords.front();
    if (front.distribution.empty() && !front.sharesGone && speedOpen) {
        return;
    }
    const bool heldForShares = front.sharesAt > front.createdAt + kPassageTimeoutUs;
    if ((heldForShares ? front.sharesAt : front.createdAt) + kPassageTimeoutUs >= current) {
        return;
    }
    const Kd60WaitingRecord& waiting = waitingRecords.front();
    fileMeasurement(Kd60Measurement{0, waiting.speed, waiting.timestamp, timeSincePrevious(waiting.deviceTime),
                                    waiting.deviceTime, waiting.distribution},
                    waiting.detectedAt);
    waitingRecords.pop_front();
}

void Kd60::fileMeasurement(Kd60Measurement measurement, uint64_t detectedAt)
{
    measurements.push_front(std::move(measurement));
    newestMeasurementDetectedAt = detectedAt;
    if (measurements.size() > MAX_MEASUREMENTS) {
        measurements.pop_back();
    }
}

const std::deque<Kd60Measurement>& Kd60::getMeasurements() const
{
    return measurements;
}

void Kd60::clearMeasurements()
{
    measurements.clear();
}

// --- clock stamps ------------------------------------------------------------------------------------

void Kd60::onSyncTimeReceived(const Kd60TimeParamUs& received)
{
    if (checkSignature(received.signature, 0, 0.0f, received.time, received.flags)) {
        newSyncStamp = true;
        roundStamp = received.time;
        roundsWithoutStamp = 0;
    } else if (received.flags.error) {
        queueRead(error);
    }
}

uint64_t Kd60::getPreviousSyncStamp() const
{
    return previousSyncStamp;
}

uint64_t Kd60::getCurrentSyncStamp() const
{
    return currentSyncStamp;
}

void Kd60::latchSyncStamp()
{
    previousSyncStamp = currentSyncStamp;
    syncCount += 1;
    currentSyncStamp = roundStamp;
    newSyncStamp = false;
}

void Kd60::openSyncRound()
{
    newSyncStamp = false;
    syncAnswered = false;
    if (roundsWithoutStamp <= SYNC_ROUNDS_MISSED_TO_LEAVE_OUT) {
        ++roundsWithoutStamp;
        if (!takesPartInSync()) {
            syncCount = 0;
        }
    }
}

void Kd60::onReadResponse(const MvpResponseInfo& info)
{
    // The answer's failure code alone does not tell an error answer from a read that was not answered.
    speedReadAnswered = info.responderMvuid == getMvuid() && info.error != MVP_TIMEOUT &&
                        mvp::makeParameterId(info.group, info.index) == speed.getId();
    MvpDevice::onReadResponse(info);
    speedReadAnswered = false;
    if (info.responderMvuid == getMvuid() && info.error != MVP_TIMEOUT &&
        mvp::makeParameterId(info.group, info.index) == syncTime.getId()) {
        syncAnswered = true;
    }
}

bool Kd60::hasNewSyncStamp() const
{
    return newSyncStamp;
}

void Kd60::setDrift(double ratio)
{
    rateRatio = static_cast<float>(ratio);
}

void Kd60::setSyncReference(uint64_t hostTime)
{
    syncReference = hostTime;
}

void Kd60::sendSync()
{
    const uint16_t group = multicastGroup.value;
    MvpReadArgs args;
    args.targetMvuid = 0;
    args.targetGroup = static_cast<uint8_t>(group & 0xFFu);
    args.group = syncTime.getGroup();
    args.index = syncTime.getIndex();
    args.answerTimeoutMs = SYNC_ANSWER_TIMEOUT_MS;
    args.answerCount = static_cast<uint8_t>(DeviceRegistry::instance().countInGroup(group));
    engine.sendReadRequest(&args);
}
