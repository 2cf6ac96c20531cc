/*
 * Checks RadioParameterBlock against a hand-driven queue of MvpRequest and an MvpHeldWrites store.
 * It covers which ids the block answers, what readConfiguration and writeConfiguration put on the
 * queue, and how pending flags and outcomes follow the trailing call request. The tests pop
 * requests and call done or fail themselves, so no device takes part.
 */
#include "devices/radio_parameter_block.h"

#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Keeps queue order, so the result compares element by element with an expected id list.
std::vector<uint32_t> idsOf(const std::deque<MvpRequest>& queue, MvpRequest::Kind kind)
{
    std::vector<uint32_t> ids;
    for (const MvpRequest& request : queue) {
        if (request.kind == kind) {
            ids.push_back(request.parameter->getId());
        }
    }
    return ids;
}

TEST(RadioParameterBlock, HoldsExactlyItsFiftyThreeParameters)
{
    MvpHeldWrites held;
    std::deque<MvpRequest> queue;
    RadioParameterBlock block(queue, held);

    int found = 0;
    // 0x00 to 0x25 gives 38 ids in the 0x02 group, and 0x00 to 0x0E below gives 15: 38 + 15 = 53.
    for (uint32_t index = 0; index <= 0x25; ++index) {
        mvp::ParameterBase* parameter = block.getParameter(0x02000000 | index);
        ASSERT_NE(parameter, nullptr) << index;
        EXPECT_EQ(parameter->getId(), 0x02000000 | index);
        ++found;
    }
    for (uint32_t index = 0; index <= 0x0E; ++index) {
        mvp::ParameterBase* parameter = block.getParameter(0x03000000 | index);
        ASSERT_NE(parameter, nullptr) << index;
        EXPECT_EQ(parameter->getId(), 0x03000000 | index);
        ++found;
    }
    EXPECT_EQ(found, 53);

    // Each id lies just past a range, in another group, or at the top of the 0x02 group's space,
    // and must find nothing.
    for (const uint32_t outside : {0x02000026u, 0x0300000Fu, 0x00000001u, 0x04000000u, 0x01000000u, 0x02FFFFFFu}) {
        EXPECT_EQ(block.getParameter(outside), nullptr) << std::hex << outside;
    }

    // Sizes and names where the table gives them.
    EXPECT_EQ(block.getParameter(0x02000000)->getSize(), 0);
    EXPECT_EQ(block.getParameter(0x02000001)->getName(), "radioChannel");
    EXPECT_EQ(block.getParameter(0x02000017)->getName(), "radioEnableEncryption");
    EXPECT_EQ(block.getParameter(0x02000017)->getSize(), 4);
    EXPECT_EQ(block.getParameter(0x02000018)->getName(), "");
    EXPECT_EQ(block.getParameter(0x03000002)->getSize(), 7);
    EXPECT_EQ(block.getParameter(0x03000003)->getSize(), 5);
    EXPECT_EQ(block.getParameter(0x03000008)->getSize(), 5);
    EXPECT_EQ(block.getParameter(0x0300000E)->getSize(), 4);
}

TEST(RadioParameterBlock, ReadConfigurationQueuesTheReadBackSetOnce)
{
    MvpHeldWrites held;
    std::deque<MvpRequest> queue;
    RadioParameterBlock block(queue, held);

    block.readConfiguration();
    block.readConfiguration();  // pending: nothing more

    const std::vector<uint32_t> expected{0x02000001, 0x02000002, 0x02000003, 0x02000004, 0x02000005,
                                         0x02000006, 0x0200000F, 0x02000010, 0x02000011, 0x02000012,
                                         0x02000013, 0x02000014, 0x02000017};
    // Thirteen reads plus one trailing call; the second readConfiguration, made while
    // configReadPending is set, added nothing.
    ASSERT_EQ(queue.size(), expected.size() + 1);
    EXPECT_EQ(idsOf(queue, MvpRequest::Kind::read), expected);
    EXPECT_EQ(queue.back().kind, MvpRequest::Kind::call);
    EXPECT_TRUE(block.configReadPending);

    // The trailing call's done callback clears the pending flag.
    queue.back().done();
    EXPECT_FALSE(block.configReadPending);
}

TEST(RadioParameterBlock, WriteConfigurationQueuesTheLocalValuesOnce)
{
    MvpHeldWrites held;
    std::deque<MvpRequest> queue;
    RadioParameterBlock block(queue, held);
    block.radioChannel.setValue(12);
    MvpAskedValues asked;
    asked.set(block.encryptionKey[3], 0xA1B2C3D4u);
    asked.set(block.radioEnableEncryption, true);

    const MvpOutcome first = block.writeConfiguration(asked);
    // This call is made while the first batch is pending, so it queues nothing: the queue stays at
    // 17 writes and one call.
    const MvpOutcome second = block.writeConfiguration({});

    const std::vector<uint32_t> expected{0x02000001, 0x02000002, 0x02000003, 0x02000004, 0x02000005, 0x02000006,
                                         0x0200000F, 0x02000010, 0x02000011, 0x02000012, 0x02000013, 0x02000014,
                                         0x02000018, 0x02000019, 0x0200001A, 0x0200001B, 0x02000017};
    ASSERT_EQ(queue.size(), 18u);
    EXPECT_EQ(idsOf(queue, MvpRequest::Kind::write), expected);
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done);
    EXPECT_TRUE(block.configWritePending);
    for (const MvpRequest& request : queue) {
        if (request.kind == MvpRequest::Kind::write) {
            EXPECT_TRUE(request.acknowledged);
            EXPECT_FALSE(request.done);
            EXPECT_EQ(request.outcome, first);
        }
    }
    // Members not asked for take the block's local value, so radioChannel goes out as 12. The key
    // word 0xA1B2C3D4 goes out low byte first, 0xD4 at payload[0] and 0xA1 at payload[3], in the
    // write at index 15 (id 0x0200001B).
    EXPECT_EQ(queue[0].payload[0], 12);
    EXPECT_EQ(queue[15].payload[0], 0xD4);
    EXPECT_EQ(queue[15].payload[3], 0xA1);
    // The enable flag is written last, after the key words, with true encoded as 1.
    EXPECT_EQ(queue[16].payload[0], 1);
}

// A write asked for while a batch runs is not lost: its values, as they were when it was asked for,
// are written once the running batch is through; of several such writes the last one wins, member by
// member, and answers for those it replaced.
TEST(RadioParameterBlock, AWriteWhileABatchRunsFollowsItWithTheLastValues)
{
    MvpHeldWrites held;
    std::deque<MvpRequest> queue;
    RadioParameterBlock block(queue, held);
    const auto channel = [&](uint32_t value) {
        MvpAskedValues asked;
        asked.set(block.radioChannel, value);
        return asked;
    };
    // Only this call queues a batch of 18. The next two are held, and the last value for each
    // member wins: channel 22, and network id 9 from the second call.
    const MvpOutcome first = block.writeConfiguration(channel(20));
    MvpAskedValues second = channel(21);
    second.set(block.radioNetworkId, 9u);
    const MvpOutcome replaced = block.writeConfiguration(second);
    const MvpOutcome last = block.writeConfiguration(channel(22));
    ASSERT_EQ(queue.size(), 18u);
    block.radioChannel.setValue(15);  // a read of the device's values in between changes nothing written
    block.radioNetworkId.setValue(3);
    EXPECT_EQ(held.wanted(block.radioChannel), 22u);
    EXPECT_EQ(held.wanted(block.radioNetworkId), 9u);

    // The 17 writes are dropped without an answer; the remaining call request ends the batch.
    for (int request = 0; request < 17; ++request) {
        queue.pop_front();
    }
    queue.front().done();  // the first batch's end
    queue.pop_front();
    EXPECT_TRUE(first->done);
    EXPECT_FALSE(replaced->done);
    EXPECT_TRUE(block.configWritePending);
    // Ending the first batch completes only the first outcome and queues the held values as a new
    // batch of 18.
    ASSERT_EQ(queue.size(), 18u);
    EXPECT_EQ(queue[0].payload[0], 22);
    EXPECT_EQ(queue[1].payload[0], 9) << "the replaced call's member the last one left out";

    // The outcome shared by the new batch is failed with 5; the error shows on both held calls but
    // not on the first.
    queue[2].outcome->fail(5);  // a write of the last batch failed
    for (int request = 0; request < 17; ++request) {
        queue.pop_front();
    }
    queue.front().done();
    queue.pop_front();
    EXPECT_FALSE(block.configWritePending);
    EXPECT_TRUE(queue.empty()) << "nothing more was asked for";
    for (const MvpOutcome& outcome : {replaced, last}) {
        EXPECT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, 5u);
    }
    EXPECT_EQ(first->error, 0u);
    // Once nothing is held, wanted falls back to the local value 15 that was set while the batch
    // ran.
    EXPECT_FALSE(held.holds(block.radioChannel)) << "written: nothing is held any more";
    EXPECT_EQ(held.wanted(block.radioChannel), 15u);
}

TEST(RadioParameterBlock, ClearWhenDoneDropsTheGivenFlag)
{
    MvpHeldWrites held;
    std::deque<MvpRequest> queue;
    RadioParameterBlock block(queue, held);
    block.strengthPending = true;
    block.statusPending = true;

    // clearWhenDone returns a callable; calling it at once clears only the flag it was given.
    RadioParameterBlock::clearWhenDone(block.strengthPending)();

    EXPECT_FALSE(block.strengthPending);
    EXPECT_TRUE(block.statusPending);
}

}  // namespace
