#include "devices/mvp_request.h"

#include <array>
#include <cstdint>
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

}  // namespace
