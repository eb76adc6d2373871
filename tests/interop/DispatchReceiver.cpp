// An osc::Dispatcher on 127.0.0.1:PORT with a fixed table of methods, for peers that send
// messages whose addresses hold patterns. Writes one line per call, flushed at once:
//   "<method> <address> <type tags>" for a handler, "unmatched <address>" and
//   "error <text>". Runs until SIGINT. The expected lines are in interop.py.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ip/IpEndpoint.h"
#include "ip/UdpListeningReceiveSocket.h"
#include "osc/OscDispatcher.h"
#include "osc/OscInboundMessage.h"

namespace {

class PrintingDispatcher : public osc::Dispatcher {
public:
    void Print(const char* method, const osc::InboundMessage& message) {
        const char* const tags = message.ArgumentsBegin().TagPosition();
        std::printf("%s %s ,%.*s\n", method, message.AddressPattern(),
                    static_cast<int>(message.ArgumentCount()), tags != nullptr ? tags : "");
        std::fflush(stdout);
    }

protected:
    void OnUnmatchedMessage(const osc::InboundMessage& message, const IpEndpoint&) override {
        std::printf("unmatched %s\n", message.AddressPattern());
        std::fflush(stdout);
    }
    void OnDispatchError(const osc::Exception& error, const IpEndpoint&) override {
        std::printf("error %s\n", error.what());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    PrintingDispatcher dispatcher;
    const auto add = [&dispatcher](const char* name, const char* address, const char* tags) {
        const auto print = [&dispatcher, name](const osc::InboundMessage& message,
                                               const IpEndpoint&) {
            dispatcher.Print(name, message);
        };
        if (tags == nullptr) {
            dispatcher.AddMethod(address, print);
        } else {
            dispatcher.AddMethod(address, tags, print);
        }
    };
    add("A", "/synth/1/freq", nullptr);
    add("B", "/synth/2/freq", nullptr);
    add("C", "/synth/10/freq", nullptr);
    add("D", "/synth/1/gate", "i");
    add("E", "/synth/*/gate", nullptr);
    add("F", "/mixer/{main,aux}/level", "f");
    add("G", "/mixer/main/level", nullptr);
    add("H", "/synth/*/freq", "[f]");

    UdpListeningReceiveSocket socket(IpEndpoint(0x7F000001u, std::atoi(argv[1])), &dispatcher);
    socket.RunUntilInterrupted();
    return 0;
}
