// The TUN device layer: a layer-3 device without packet-information header,
// opened with a virtio-net header in front of every packet so that the kernel
// can hand over large segments and partial checksums (and take them back).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"

namespace qm::engine {

// The virtio-net header in front of each packet (10 bytes, native byte order).
struct VnetHdr {
    static constexpr uint8_t kNeedsCsum = 1;     // flags: checksum to be completed
    static constexpr uint8_t kGsoNone = 0;       // gso_type values
    static constexpr uint8_t kGsoTcpV4 = 1;
    static constexpr uint8_t kGsoUdp = 3;
    static constexpr uint8_t kGsoTcpV6 = 4;
    static constexpr uint8_t kGsoEcn = 0x80;

    uint8_t flags = 0;
    uint8_t gso_type = kGsoNone;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHdr) == 10);

class TunDevice {
public:
    struct Config {
        std::string name;
        Ipv4Addr address;
        Ipv4Addr netmask;
        uint32_t mtu = 1500;
        uint32_t txqueuelen = 10000;
        bool offload = true;  // TSO for IPv4/IPv6 and checksum offload; else 0
        // A device with several queues: more are opened with open_queue,
        // and the kernel spreads flows over them, each flow on one queue.
        bool multi_queue = false;
    };

    // Creates the device (not persistent: it goes away when closed), assigns
    // the address, netmask and MTU, sets the transmit queue length and brings
    // it up. The descriptor is non-blocking and close-on-exec. A name that
    // another interface has gives an error that says whether a process
    // holds it.
    static Result<TunDevice> create(const Config& config);

    // Another queue of this multi-queue device, on a descriptor of its own
    // (non-blocking and close-on-exec like the first).
    Result<TunDevice> open_queue() const;

    // Wraps a descriptor that carries one packet per read and write with the
    // virtio header in front (a SOCK_SEQPACKET socket in tests).
    static TunDevice adopt(UniqueFd fd, std::string name = {});

    TunDevice() = default;
    TunDevice(TunDevice&&) noexcept = default;
    TunDevice& operator=(TunDevice&&) noexcept = default;

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // The kernel's index of the interface, read from the device.
    Result<uint32_t> index() const;

    // Reads one packet: its header into hdr and the packet after the header
    // into buf; returns the packet's length. Kind WouldBlock when nothing is
    // ready; 0 when the descriptor reported end of file.
    Result<size_t> read(std::span<uint8_t> buf, VnetHdr& hdr);

    // Writes one packet given in pieces, with the header in front.
    Status write(std::span<const iovec> pieces, const VnetHdr& hdr = {});
    Status write(std::span<const uint8_t> packet, const VnetHdr& hdr = {});

    void close() { fd_.reset(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
    std::string name_;
    bool multi_queue_ = false;
};

}  // namespace qm::engine
