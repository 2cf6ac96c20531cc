#pragma once
// The parameters of a device's radio module (group 0x02, configuration) and of its radio diagnostics
// (group 0x03), the flags through which the radio resources learn that their queued work is through,
// and the batch read and write of the configuration. Every MvpDevice carries one.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "devices/mvp_request.h"
#include "protocol/mvp_frame.h"
#include "protocol/parameter.h"

class RadioParameterBlock {
public:
    static constexpr uint8_t CONFIGURATION_GROUP = 0x02;
    static constexpr uint8_t DIAGNOSTICS_GROUP = 0x03;
    static constexpr uint32_t CONFIGURATION_COUNT = 0x26;  // indices 0x00..0x25
    static constexpr uint32_t DIAGNOSTICS_COUNT = 0x0F;    // indices 0x00..0x0E

    // `queue` and `heldWrites` are the owning device's; they must outlive the block.
    RadioParameterBlock(std::deque<MvpRequest>& queue, MvpHeldWrites& heldWrites);
    RadioParameterBlock(const RadioParameterBlock&) = delete;
    RadioParameterBlock& operator=(const RadioParameterBlock&) = delete;

    // Null for any id outside the block's 53 parameters.
    mvp::ParameterBase* getParameter(uint32_t id);

    // Plain reads of the 13 read-back parameters, then a callable that clears configReadPending.
    // Nothing while a read batch is pending.
    void readConfiguration();
    // Acknowledged writes of the 17 configuration parameters: the values asked for, held until written,
    // else what the device holds when the write goes out; then a callable that clears
    // configWritePending. A call while a batch is pending holds its batch until the running one is
    // through and then writes it; of several such calls the last one's batch is written, with the
    // values the calls it replaced asked for where it names none, and it answers for them too. The
    // outcome is done once its batch is through, and keeps the read-back set's values as the batch left
    // them.
    MvpOutcome writeConfiguration(const MvpAskedValues& asked);

    // The callable a resource queues behind its work so that `flag` drops when that work is through.
    static MvpRequest::Done clearWhenDone(bool& flag);

    mvp::Parameter<uint32_t> radioChannel;
    mvp::Parameter<uint32_t> radioNetworkId;
    mvp::Parameter<uint32_t> radioBroadcastMultiTransmit;
    mvp::Parameter<uint32_t> radioClearChannelAssessmentThreshold;
    mvp::Parameter<uint32_t> radioPowerLevel;
    mvp::Parameter<uint32_t> radioUnicastMacRetries;
    mvp::Parameter<uint32_t> radioNodeType;
    mvp::Parameter<uint32_t> radioBroadcastHops;
    mvp::Parameter<uint32_t> radioNetworkHops;
    mvp::Parameter<uint32_t> radioDigiMeshOptions;
    mvp::Parameter<uint32_t> radioNetworkDelaySlots;
    mvp::Parameter<uint32_t> radioMeshUnicastRetries;
    mvp::ParameterBool32 radioEnableEncryption;
    // The four 32-bit words of the radio encryption key, in order. Written, never read back.
    std::array<mvp::Parameter<uint32_t>, 4> encryptionKey;

    bool configReadPending = false;
    bool diagnosticPending = false;
    bool driverPending = false;
    bool radioPending = false;
    bool statusPending = false;
    bool strengthPending = false;
    bool configWritePending = false;

private:
    using Bytes5 = std::array<uint8_t, 5>;
    using Bytes7 = std::array<uint8_t, 7>;

    static constexpr size_t CONFIGURATION_SET_SIZE = 17;

    void buildUnnamedParameters();
    void queueWriteBatch(std::vector<MvpRequest> batch, std::vector<MvpOutcome> outcomes);
    std::vector<mvp::ParameterBase*> readBackSet();
    std::vector<mvp::ParameterBase*> configurationSet();

    // The parameters without a name: held so that frames for them are taken, used by nobody.
    // Reserved up front, never grown, so the lookup pointers stay valid.
    mvp::Parameter<std::array<uint8_t, 0>> configurationCommand;
    std::vector<mvp::Parameter<uint32_t>> unnamedWords;
    std::vector<mvp::Parameter<Bytes5>> unnamedBytes5;
    std::vector<mvp::Parameter<Bytes7>> unnamedBytes7;

    std::array<mvp::ParameterBase*, CONFIGURATION_COUNT> configurationById{};
    std::array<mvp::ParameterBase*, DIAGNOSTICS_COUNT> diagnosticsById{};

    std::deque<MvpRequest>& queue;
    MvpHeldWrites& heldWrites;
    // The batch of a write asked for while another was pending (empty when none waits), and the
    // outcomes of the calls whose values it carries, its own last.
    std::vector<MvpRequest> followingBatch;
    std::vector<MvpOutcome> followingOutcomes;
    MvpAskedValues followingAsked;  // what the following batch's calls asked for, the last one's first
};
