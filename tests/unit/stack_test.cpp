// The user-space stack over a fake adapter, with the test playing the
// applications' side packet by packet: connection blocks the engine frees on
// its own, and the stack's own resources at stop.
#include <gtest/gtest.h>

#include <thread>

#include "engine/stack/core.hpp"
#include "support/fake_adapter.hpp"

namespace {

using namespace qm;
using namespace qm::engine;
using namespace std::chrono_literals;
using qmtest::FakeAdapter;
using qmtest::TcpClient;

const SocketAddr kApp = *parse_socket_addr("10.77.0.1:40000");
const SocketAddr kSite = *parse_socket_addr("203.0.113.10:80");

// Long enough for the engine to have freed a connection block in TIME-WAIT.
const auto kTimeWaitGone = stack_detail::longest_time_wait() + 300ms;

// The stack shuts its sending side, the application answers with its own
// FIN: the engine's block for the connection goes to TIME-WAIT, where the
// engine frees it by itself, with no callback.
void into_time_wait(TcpClient& client, TcpStream& stream) {
    ASSERT_TRUE(stream.shutdown_write());
    ASSERT_TRUE(client.expect(packet::kTcpFin));
    client.send(packet::kTcpFin | packet::kTcpAck);
    ASSERT_TRUE(client.expect(packet::kTcpAck));
}

TEST(Stack, StreamsOutliveTheEnginesConnectionBlocks) {
    struct Case {
        const char* what;
        std::function<void(FakeAdapter&, TcpClient&, TcpStream&)> end;
        StackConfig config = {};
    };
    StackConfig short_idle;
    short_idle.tcp_timeout = 1s;
    const Case cases[] = {
        {"closed after TIME-WAIT expired",
         [](FakeAdapter&, TcpClient&, TcpStream& s) {
             std::this_thread::sleep_for(kTimeWaitGone);
             s.close();
         }},
        {"reset after TIME-WAIT expired",
         [](FakeAdapter&, TcpClient&, TcpStream& s) {
             std::this_thread::sleep_for(kTimeWaitGone);
             s.reset();
         }},
        {"idle past the time-out after TIME-WAIT expired",
         [](FakeAdapter&, TcpClient&, TcpStream&) { std::this_thread::sleep_for(kTimeWaitGone + 1500ms); },
         short_idle},
        {"held while the stack stops after TIME-WAIT expired",
         [](FakeAdapter& a, TcpClient&, TcpStream&) {
             std::this_thread::sleep_for(kTimeWaitGone);
             a.release();
         }},
        {"closed after a new attempt on the same addresses took over TIME-WAIT",
         [](FakeAdapter& a, TcpClient& c, TcpStream& s) {
             TcpClient again{a, c.from, c.to, c.seq + 100000};
             auto next = again.connect();
             s.close();
             next.close();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdapter adapter(c.config);
        TcpClient client{adapter, kApp, kSite};
        auto stream = client.connect();
        into_time_wait(client, stream);
        c.end(adapter, client, stream);
        stream.close();
        adapter.release();
    }
}

}  // namespace
