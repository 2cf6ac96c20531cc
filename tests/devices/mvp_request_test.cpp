#include "devices/mvp_request.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sentBytes(const MvpRequest& request)
{
    // The queue sends the first getSize() bytes of the payload.
    return Bytes(request.payload.begin(), request.payload.begin() + request.parameter->getSize());
}

TEST(MvpRequest, WritePayloadsAreTheValuesFirstBytesLittleEndian)
{
    mvp::Parameter<uint8_t> byte(0x00000004, "radioPlugged");
    mvp::Parameter<uint32_t> word(0x00000003, "canBitrate");
    mvp::Parameter<std::array<uint8_t, 7>> wide(0x03000002, "");
    mvp::Parameter<uint64_t> time(0x0E000001, "time");
    mvp::Parameter<float> factor(0x28000001, "factor");

    EXPECT_EQ(sentBytes(MvpRequest::makeWrite(byte, 0x12345603)), Bytes{0x03});
    EXPECT_EQ(sentBytes(MvpRequest::makeWrite(word, 0x12345678)), (Bytes{0x78, 0x56, 0x34, 0x12}));
    // Wider than the 32-bit value: the bytes beyond it are 0, never read from elsewhere.
    EXPECT_EQ(sentBytes(MvpRequest::makeWrite(wide, 0x01020304)), (Bytes{4, 3, 2, 1, 0, 0, 0}));
    EXPECT_EQ(sentBytes(MvpRequest::makeWriteValue(time, 0x0102030405060708ULL)), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(sentBytes(MvpRequest::makeWriteFloat(factor, 1.0f)), (Bytes{0x00, 0x00, 0x80, 0x3F}));

    const MvpRequest write = MvpRequest::makeWrite(word, 1);
    EXPECT_EQ(write.kind, MvpRequest::Kind::write);
    EXPECT_TRUE(write.acknowledged);
    EXPECT_FALSE(write.sent);
}

TEST(MvpRequest, FromParameterTakesTheCurrentLocalValue)
{
    mvp::Parameter<uint32_t> channel(0x02000001, "radioChannel");
    channel.setValue(0x0C0B0A09);
    mvp_error_t reported = 0;

    const MvpRequest withHandler = MvpRequest::makeWithFailedHandler(
        channel, MvpRequest::Kind::write, [&reported](mvp_error_t code) { reported = code; });
    channel.setValue(0);  // the payload is a copy taken when the request was made

    EXPECT_EQ(sentBytes(withHandler), (Bytes{0x09, 0x0A, 0x0B, 0x0C}));
    EXPECT_TRUE(withHandler.acknowledged);
    EXPECT_FALSE(withHandler.done);
    withHandler.failed(10);
    EXPECT_EQ(reported, 10u);

    const MvpRequest unacknowledged = MvpRequest::makeFromParameter(MvpRequest::Kind::write, channel, false);
    EXPECT_FALSE(unacknowledged.acknowledged);
    EXPECT_FALSE(unacknowledged.done);
    EXPECT_FALSE(unacknowledged.failed);
}

TEST(MvpRequest, ReadsAndCalls)
{
    mvp::Parameter<uint32_t> version(0x00000002, "stackVersion");
    int calls = 0;

    const MvpRequest read = MvpRequest::makeRead(version);
    EXPECT_EQ(read.kind, MvpRequest::Kind::read);
    EXPECT_EQ(read.parameter, &version);
    EXPECT_FALSE(read.done);
    EXPECT_FALSE(read.failed);

    const MvpRequest call = MvpRequest::makeCall([&calls] { ++calls; });
    EXPECT_EQ(call.kind, MvpRequest::Kind::call);
    EXPECT_EQ(call.parameter, nullptr);
    call.done();
    EXPECT_EQ(calls, 1);
}

// Of the asks still standing the last one is the value to be; one whose request failed or was withdrawn
// stops counting at once, and each is gone with its own request, in whatever order they go.
TEST(MvpHeldWrites, TheLastAskThatStillStandsIsTheValueToBe)
{
    mvp::Parameter<uint32_t> channel(0x02000001, "radioChannel");
    channel.setValue(12);
    MvpHeldWrites held;
    {
        const auto first = std::make_shared<MvpWriteOutcome>();
        const auto second = std::make_shared<MvpWriteOutcome>();
        const MvpRequest firstWrite = held.makeWrite(channel, 21u, first);
        const MvpRequest secondWrite = held.makeWrite(channel, 22u, second);
        EXPECT_EQ(held.wanted(channel), 22u);
        second->fail(10);
        EXPECT_EQ(held.wanted(channel), 21u) << "the failed one's value is no longer held";
        first->withdrawn = true;
        EXPECT_FALSE(held.holds(channel));
        EXPECT_EQ(held.wanted(channel), 12u);
    }
    auto firstWrite = std::make_unique<MvpRequest>(held.makeWrite(channel, 21u, std::make_shared<MvpWriteOutcome>()));
    auto secondWrite = std::make_unique<MvpRequest>(held.makeWrite(channel, 22u, std::make_shared<MvpWriteOutcome>()));
    firstWrite.reset();  // the earlier one goes first: the later one's value stays
    EXPECT_EQ(held.wanted(channel), 22u);
    secondWrite = std::make_unique<MvpRequest>(held.makeWrite(channel, 23u, std::make_shared<MvpWriteOutcome>()));
    EXPECT_EQ(held.wanted(channel), 23u) << "the one replaced went with its request";
    secondWrite.reset();
    EXPECT_FALSE(held.holds(channel));
}

// A write of a member the request does not ask for holds nothing and takes the parameter's value as it
// goes out, not the value asked for by a request ahead of it.
TEST(MvpHeldWrites, AMemberNotAskedForSettlesAsItGoesOut)
{
    mvp::Parameter<uint32_t> channel(0x02000001, "radioChannel");
    mvp::Parameter<uint32_t> power(0x02000005, "radioPowerLevel");
    channel.setValue(12);
    MvpHeldWrites held;
    const MvpRequest ahead = held.makeWrite(channel, 21u, std::make_shared<MvpWriteOutcome>());
    MvpAskedValues asked;
    asked.set(power, 3u);
    MvpRequest carried = held.makeWrite(channel, asked, std::make_shared<MvpWriteOutcome>());
    const MvpRequest own = held.makeWrite(power, asked, std::make_shared<MvpWriteOutcome>());

    EXPECT_EQ(sentBytes(own), (Bytes{3, 0, 0, 0}));
    EXPECT_FALSE(own.prepare);
    EXPECT_EQ(held.wanted(channel), 21u);
    ASSERT_TRUE(carried.prepare);
    channel.setValue(13);  // what the device holds once the write ahead is through
    carried.prepare(carried);
    EXPECT_EQ(sentBytes(carried), (Bytes{13, 0, 0, 0}));
    EXPECT_FALSE(carried.hold);
}

}  // namespace
