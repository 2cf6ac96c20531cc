// The engine's dispatch of arbitrary frames: requests, answers, management and relay traffic on any
// port, in any management state, with the clock running in between. The engine must neither fault nor
// let a ring, table or transaction count leave its bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/morvik_com.h"

namespace {

class Callback final : public MvpQuietCallback {};

// Reads the input byte by byte; zeros once it is used up.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size};
    Callback callback;
    MorvikComCpp engine(0x01010064u + input.next(), &callback);
    engine.masterFlag = input.next() & 1;
    engine.relayFlag = input.next() & 1;
    engine.groupMembershipMask = static_cast<uint16_t>(input.next() << 8 | input.next());
    engine.setState(input.next() % 5);

    while (!input.done()) {
        const uint8_t control = input.next();
        MvpFrame frame;
        frame.type = input.next() & 0x1F;
        frame.requester = input.next();
        frame.target = input.next();
        frame.group = input.next();
        frame.indexLength = input.next() & 3;
        frame.length = input.next() % (MVP_MAX_DATA + 1);
        for (uint8_t i = 0; i < frame.length; ++i) {
            frame.data[i] = input.next();
        }
        engine.receiveFrame(frame, control % MVP_PORT_COUNT);
        if ((control & 0x80) != 0) {
            engine.process((control >> 4 & 7) * 100u);  // up to 0.7 s per step: time-outs and rounds
            MvpFrame out;
            for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
                while (engine.popTransmitFrame(out, port) == MVP_OK) {
                    if (out.length > MVP_MAX_DATA) {
                        std::abort();
                    }
                }
            }
        }
        if (engine.countTransactionsInUse() > MorvikComCpp::TRANSACTION_SLOTS ||
            engine.countNodes() > MorvikComCpp::NODE_TABLE_SIZE) {
            std::abort();
        }
    }
    engine.process(1000);
    return 0;
}
