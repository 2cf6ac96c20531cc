/*
 * Mirrors a radio module's configuration and diagnostics parameters and queues their reads and
 * writes on a shared request queue. The constructor builds the named, key and unnamed parameters,
 * then enters each into one of two index tables that getParameter consults. readConfiguration and
 * writeConfiguration push request batches, each ended by a call step that clears its pending flag.
 * A write asked for while a write batch is pending is merged into one held-back batch, which goes
 * out when the pending batch completes.
 */
#include "devices/radio_parameter_block.h"

#include <utility>

namespace {

// getParameter reads the group from bits 24 and up and the index from the low 24 bits.
constexpr uint32_t configurationId(uint32_t index)
{
    return mvp::makeParameterId(RadioParameterBlock::CONFIGURATION_GROUP, index);
}

// Index ranges, inclusive, of the parameters without a name, by value type.
struct IndexRange {
    uint8_t group;
    uint32_t first;
    uint32_t last;
};

// Together with the named members, these ranges give one parameter to each configuration index
// 0x00–0x25 and each diagnostics index 0x00–0x0E.
constexpr IndexRange unnamedWordRanges[] = {
    {RadioParameterBlock::CONFIGURATION_GROUP, 0x07, 0x0E}, {RadioParameterBlock::CONFIGURATION_GROUP, 0x15, 0x16},
    {RadioParameterBlock::CONFIGURATION_GROUP, 0x1C, 0x25}, {RadioParameterBlock::DIAGNOSTICS_GROUP, 0x00, 0x01},
    {RadioParameterBlock::DIAGNOSTICS_GROUP, 0x04, 0x05},   {RadioParameterBlock::DIAGNOSTICS_GROUP, 0x09, 0x0E},
};
constexpr IndexRange unnamedBytes5Ranges[] = {
    {RadioParameterBlock::DIAGNOSTICS_GROUP, 0x03, 0x03},
    {RadioParameterBlock::DIAGNOSTICS_GROUP, 0x06, 0x08},
};
constexpr IndexRange unnamedBytes7Ranges[] = {
    {RadioParameterBlock::DIAGNOSTICS_GROUP, 0x02, 0x02},
};

template <std::size_t N>
constexpr std::size_t countIndices(const IndexRange (&ranges)[N])
{
    std::size_t count = 0;
    for (const IndexRange& range : ranges) {
        // Ranges are inclusive: {0x1C, 0x25} counts 0x25 - 0x1C + 1 = 10.
        count += range.last - range.first + 1;
    }
    return count;
}

template <typename P, std::size_t N>
void buildParameters(std::vector<P>& out, const IndexRange (&ranges)[N])
{
    out.reserve(countIndices(ranges));
    for (const IndexRange& range : ranges) {
        for (uint32_t index = range.first; index <= range.last; ++index) {
            out.emplace_back(mvp::makeParameterId(range.group, index), "");
        }
    }
}

}  // namespace

RadioParameterBlock::RadioParameterBlock(std::deque<MvpRequest>& queue, MvpHeldWrites& heldWrites)
    : radioChannel(configurationId(0x01), "radioChannel"),
      radioNetworkId(configurationId(0x02), "radioNetworkId"),
      radioBroadcastMultiTransmit(configurationId(0x03), "radioBroadcastMultiTransmit"),
      radioClearChannelAssessmentThreshold(configurationId(0x04), "radioClearChannelAssessmentThreshold"),
      radioPowerLevel(configurationId(0x05), "radioPowerLevel"),
      radioUnicastMacRetries(configurationId(0x06), "radioUnicastMacRetries"),
      radioNodeType(configurationId(0x0F), "radioNodeType"),
      radioBroadcastHops(configurationId(0x10), "radioBroadcastHops"),
      radioNetworkHops(configurationId(0x11), "radioNetworkHops"),
      radioDigiMeshOptions(configurationId(0x12), "radioDigiMeshOptions"),
      radioNetworkDelaySlots(configurationId(0x13), "radioNetworkDelaySlots"),
      radioMeshUnicastRetries(configurationId(0x14), "radioMeshUnicastRetries"),
      radioEnableEncryption(configurationId(0x17), "radioEnableEncryption"),
      encryptionKey{{{configurationId(0x18), ""},
                     {configurationId(0x19), ""},
                     {configurationId(0x1A), ""},
                     {configurationId(0x1B), ""}}},
      configurationCommand(configurationId(0x00), ""),
      queue(queue),
      heldWrites(heldWrites)
{
    // Runs in the body so that every named member already exists when its address is entered.
    buildUnnamedParameters();
}

void RadioParameterBlock::buildUnnamedParameters()
{
    // All three vectors are filled before any pointer to their elements is taken; growing them
    // later could reallocate and leave the table entries dangling.
    buildParameters(unnamedWords, unnamedWordRanges);
    buildParameters(unnamedBytes5, unnamedBytes5Ranges);
    buildParameters(unnamedBytes7, unnamedBytes7Ranges);

    auto enter = [this](mvp::ParameterBase& parameter) {
        if (parameter.getGroup() == CONFIGURATION_GROUP) {
            // at() throws std::out_of_range for an index beyond the table, so a range that
            // outgrows its table stops construction.
            configurationById.at(parameter.getIndex()) = &parameter;
        } else {
            diagnosticsById.at(parameter.getIndex()) = &parameter;
        }
    };
    // configurationSet covers the named members and the key words; the command and the unnamed
    // parameters are entered below.
    for (mvp::ParameterBase* parameter : configurationSet()) {
        enter(*parameter);
    }
    enter(configurationCommand);
    for (auto& parameter : unnamedWords) {
        enter(parameter);
    }
    for (auto& parameter : unnamedBytes5) {
        enter(parameter);
    }
    for (auto& parameter : unnamedBytes7) {
        enter(parameter);
    }
}

mvp::ParameterBase* RadioParameterBlock::getParameter(uint32_t id)
{
    // An unknown group or an index past its table yields nullptr.
    const uint32_t index = id & 0xFFFFFFu;
    switch (id >> 24) {
    case CONFIGURATION_GROUP:
        return index < CONFIGURATION_COUNT ? configurationById[index] : nullptr;
    case DIAGNOSTICS_GROUP:
        return index < DIAGNOSTICS_COUNT ? diagnosticsById[index] : nullptr;
    default:
        return nullptr;
    }
}

std::vector<mvp::ParameterBase*> RadioParameterBlock::readBackSet()
{
    // radioEnableEncryption must stay last: configurationSet drops the last entry to put the key
    // words ahead of it.
    return {
        &radioChannel,
        &radioNetworkId,
        &radioBroadcastMultiTransmit,
        &radioClearChannelAssessmentThreshold,
        &radioPowerLevel,
        &radioUnicastMacRetries,
        &radioNodeType,
        &radioBroadcastHops,
        &radioNetworkHops,
        &radioDigiMeshOptions,
        &radioNetworkDelaySlots,
        &radioMeshUnicastRetries,
        &radioEnableEncryption,
    };
}

std::vector<mvp::ParameterBase*> RadioParameterBlock::configurationSet()
{
    // The read-back set with the key words (which are never read back) just before the encryption switch.
    std::vector<mvp::ParameterBase*> set = readBackSet();
    set.pop_back();
    for (auto& word : encryptionKey) {
        set.push_back(&word);
    }
    set.push_back(&radioEnableEncryption);
    return set;
}

void RadioParameterBlock::readConfiguration()
{
    // While a read batch is queued and not yet through, further calls add nothing.
    if (configReadPending) {
        return;
    }
    configReadPending = true;
    for (mvp::ParameterBase* parameter : readBackSet()) {
        queue.push_back(MvpRequest::makeRead(*parameter));
    }
    // Queued behind the reads, so the flag clears only once every read of the batch has been
    // handled.
    queue.push_back(MvpRequest::makeCall(clearWhenDone(configReadPending)));
}

MvpOutcome RadioParameterBlock::writeConfiguration(const MvpAskedValues& asked)
{
    // The values asked for are held from now on: a read that answers before the batch goes out neither
    // replaces them nor what a later call's answer shows. The members left out are written as the
    // device holds them when the batch goes out.
    auto outcome = std::make_shared<MvpWriteOutcome>();
    // A copy, so merging the held-back values leaves the caller's untouched.
    MvpAskedValues values = asked;
    if (configWritePending) {
        // Of the calls held back, the last one's values win; it carries those of the ones it replaces
        // for the members it leaves out, and answers for them.
        values.keepFrom(followingAsked);
        // Kept so that a third call during the same pending write also merges with both earlier
        // ones.
        followingAsked = values;
    }
    std::vector<MvpRequest> batch;
    batch.reserve(CONFIGURATION_SET_SIZE);
    for (mvp::ParameterBase* parameter : configurationSet()) {
        batch.push_back(heldWrites.makeWrite(*parameter, values, outcome));
    }
    if (configWritePending) {
        followingBatch = std::move(batch);  // the replaced batch's holds go with it
        // The newest outcome is pushed last; the completion step treats it as the carrier.
        followingOutcomes.push_back(outcome);
        return outcome;
    }
    // No write pending: the batch is queued at once with its own outcome only.
    queueWriteBatch(std::move(batch), {outcome});
    return outcome;
}

void RadioParameterBlock::queueWriteBatch(std::vector<MvpRequest> batch, std::vector<MvpOutcome> outcomes)
{
    // Set before the requests are pushed; from now on writeConfiguration holds new batches back.
    configWritePending = true;
    for (MvpRequest& request : batch) {
        queue.push_back(std::move(request));
    }
    queue.push_back(MvpRequest::makeCall([this, outcomes = std::move(outcomes)] {
        // The batch carried the values of every call it replaced: its outcome is theirs, and so is what
        // it left, kept now, before a batch held behind it goes out.
        const MvpWriteOutcome& carrier = *outcomes.back();
        const std::vector<mvp::ParameterBase*> shown = readBackSet();
        for (const MvpOutcome& outcome : outcomes) {
            // Every merged call gets the error of the outcome whose batch was actually sent.
            outcome->fail(carrier.error);
            for (const mvp::ParameterBase* parameter : shown) {
                outcome->left.take(*parameter);
            }
            outcome->done = true;
        }
        // Cleared before queueing the held-back batch, which sets it again.
        configWritePending = false;
        if (!followingBatch.empty()) {
            followingAsked = {};
            // std::exchange leaves the held-back batch and its outcomes empty, so a call made
            // during that batch starts a fresh one.
            queueWriteBatch(std::exchange(followingBatch, {}), std::exchange(followingOutcomes, {}));
        }
    }));
}

MvpRequest::Done RadioParameterBlock::clearWhenDone(bool& flag)
{
    // Captures the flag by reference: the block must outlive the queued call step, as it must for
    // the this captured in queueWriteBatch.
    return [&flag] { flag = false; };
}
