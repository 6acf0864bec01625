/*
 * Creates and configures a Linux TUN interface and moves single packets across its descriptor with
 * a virtio-net header in front. create opens /dev/net/tun and sets the interface flags with
 * TUNSETIFF. It then turns persistence off and sets the header size and offloads on that
 * descriptor. The address, netmask, MTU, queue length and up flags go through a separate IPv4
 * datagram socket, by the name the kernel wrote back. open_queue attaches further queues by that
 * name, and adopt wraps any descriptor. read and write use scatter I/O so that the header and the
 * packet travel in one system call, retrying after EINTR.
 */
#include "engine/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "sys/linux/tun_link.hpp"

namespace qm::engine {

namespace {

// A failed step of the device's creation: kind other, the step named, the
// system's text and number kept.
Error step_failed(const char* step, int number) {
    // The text names the step and carries the system's message; os_code keeps the number for
    // callers that test it.
    Error e(ErrorKind::Other, format("{} failed: {}", step, Error::os(number).text));
    e.os_code = number;
    return e;
}

ifreq request_for(const std::string& name) {
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // No terminator is copied; the zeroed structure supplies it, which holds because create
    // refuses names of IFNAMSIZ bytes or more.
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return ifr;
}

// The request's flags field is a short, while IFF_TUN_EXCL (0x8000) sets its
// sign bit: the kernel reads the same 16 bits back.
short tun_flags(int flags) { return static_cast<short>(static_cast<uint16_t>(flags)); }

void set_ipv4(sockaddr& out, const Ipv4Addr& address) {
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    auto bytes = address.to_bytes();
    std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
    // On Linux, sockaddr_in and sockaddr are both 16 bytes, so the copy fills the request's
    // address field exactly, with unused bytes left zero by the memset.
    std::memcpy(&out, &sin, sizeof sin);
}

// TUNSETIFF refused the name with EBUSY: an interface of that name exists
// and cannot be joined. Says whether a process holds it.
Error name_taken(const std::string& name) {
    const unsigned index = ::if_nametoindex(name.c_str());
    // if_nametoindex returns 0 when no interface has the name; then no lookup is made and the
    // message says only that the name exists.
    auto link = index ? sys::linux::tun_link(index) : Result<std::optional<sys::linux::TunLink>>(std::nullopt);
    // Held only when the lookup succeeded, found a link, and that link reports itself held; any
    // other case gives the plain message.
    const bool held = link && link.value() && link.value()->held();
    const auto cause = held ? format("the interface \"{}\" is held by another process", name)
                            : format("an interface named \"{}\" already exists", name);
    Error e(ErrorKind::Other, format("creating the TUN device failed: {} (os error {})", cause, EBUSY));
    e.os_code = EBUSY;
    return e;
}

}  // namespace

Result<TunDevice> TunDevice::create(const Config& config) {
    // IFNAMSIZ counts the terminating zero, so with its usual value of 16 the longest accepted
    // name is 15 bytes.
    if (config.name.size() >= IFNAMSIZ) {
        return Error(ErrorKind::Other, format("creating the TUN device failed: the name \"{}\" is longer than {} bytes",
                                              config.name, IFNAMSIZ - 1));
    }
    // An embedded zero would end the name early in the kernel's copy, so such a name is refused
    // rather than cut short.
    if (config.name.find('\0') != std::string::npos) {
        return Error(ErrorKind::Other, format("creating the TUN device failed: \"{}\" is not a valid interface name",
                                              config.name));
    }

    // Non-blocking, so read reports kind WouldBlock instead of stalling when no packet is ready.
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return step_failed("opening /dev/net/tun", errno);

    ifreq ifr = request_for(config.name);
    if (config.multi_queue) {
        // Made anew, never joined: attaching to a multi-queue device that
        // exists would add a queue to another process's device. An
        // existing one, left persistent, is the start-up clean-up's to remove.
        ifr.ifr_flags = tun_flags(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE | IFF_TUN_EXCL);
    } else {
        // IFF_NO_PI drops the packet-information prefix; IFF_VNET_HDR makes every read and write
        // start with the header sized below.
        ifr.ifr_flags = tun_flags(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
    }
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
        const int failure = errno;
        // With an empty name the kernel picks one, so EBUSY then is no name clash and gets the
        // generic message.
        if (failure == EBUSY && !config.name.empty()) return name_taken(config.name);
        return step_failed("creating the TUN device", failure);
    }
    // The kernel writes back the name it used (it picks one when none is given).
    std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    // A device left persistent by someone else would outlive this descriptor.
    if (::ioctl(fd.get(), TUNSETPERSIST, 0L) < 0) return step_failed("making the device non-persistent", errno);

    // The size set here must equal the 10-byte header that read and write place in front of every
    // packet, or the packet data would be split at the wrong offset.
    int header_size = sizeof(VnetHdr);
    if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_size) < 0) {
        return step_failed("setting the virtio header size", errno);
    }
    // Set either way: offload flags stay on a device after the process that set them.
    unsigned long offload = config.offload ? (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) : 0;
    // The flags are passed by value, not by pointer; zero turns every offload off.
    if (::ioctl(fd.get(), TUNSETOFFLOAD, offload) < 0) return step_failed("setting the offloads", errno);

    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return step_failed("opening a configuration socket", errno);

    // Each request is rebuilt from the kernel's name; the address, netmask, MTU and queue-length
    // fields share one union, so no value from the previous step stays behind.
    ifr = request_for(name);
    set_ipv4(ifr.ifr_addr, config.address);
    if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return step_failed("setting the address", errno);

    ifr = request_for(name);
    set_ipv4(ifr.ifr_netmask, config.netmask);
    if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) return step_failed("setting the netmask", errno);

    // ifr_mtu is an int; a value such as 3000000000 exceeds INT_MAX and is refused before the cast
    // could wrap it.
    if (config.mtu > static_cast<uint32_t>(INT_MAX)) {
        return Error(ErrorKind::Other, format("setting the MTU failed: {} is out of range", config.mtu));
    }
    ifr = request_for(name);
    ifr.ifr_mtu = static_cast<int>(config.mtu);
    if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) return step_failed("setting the MTU", errno);

    if (config.txqueuelen > static_cast<uint32_t>(INT_MAX)) {
        return Error(ErrorKind::Other,
                     format("setting the transmit queue length failed: {} is out of range", config.txqueuelen));
    }
    ifr = request_for(name);
    ifr.ifr_qlen = static_cast<int>(config.txqueuelen);
    if (::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr) < 0) return step_failed("setting the transmit queue length", errno);

    ifr = request_for(name);
    // The current flags are read first, so that setting them keeps every flag already on and only
    // adds IFF_UP and IFF_RUNNING.
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return step_failed("bringing the device up", errno);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return step_failed("bringing the device up", errno);

    // The configuration socket closes as sock leaves scope. On any earlier failure fd closes
    // instead, and the non-persistent interface goes with it.
    TunDevice device;
    device.fd_ = std::move(fd);
    device.name_ = std::move(name);
    device.multi_queue_ = config.multi_queue;
    return device;
}

Result<TunDevice> TunDevice::open_queue() const {
    // An adopted, default-built or closed device has no descriptor or no multi-queue flag, so it
    // cannot take another queue.
    if (!fd_ || !multi_queue_) {
        return Error(ErrorKind::InvalidInput, "opening a queue failed: the device was not made with several queues");
    }
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return step_failed("opening /dev/net/tun", errno);
    // The header size and offloads belong to the device: the first queue set them.
    ifreq ifr = request_for(name_);
    // Unlike in create, IFF_TUN_EXCL is left out, because this attaches to the device that exists;
    // the other flags match the first queue's.
    ifr.ifr_flags = tun_flags(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return step_failed("opening a queue of the TUN device", errno);
    TunDevice queue;
    queue.fd_ = std::move(fd);
    queue.name_ = name_;
    queue.multi_queue_ = true;
    return queue;
}

TunDevice TunDevice::adopt(UniqueFd fd, std::string name) {
    TunDevice device;
    device.fd_ = std::move(fd);
    device.name_ = std::move(name);
    return device;
}

Result<uint32_t> TunDevice::index() const {
    if (!fd_) return Error(ErrorKind::Other, "reading the interface index failed: the device is closed");
    // Asked of the device itself, so a rename since its creation does not matter.
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // TUNGETIFF writes the device's current name into the zeroed request.
    if (::ioctl(fd_.get(), TUNGETIFF, &ifr) < 0) {
        Error e = Error::os(errno);
        return e.wrapped(format("reading the interface index failed: {}", e.text));
    }
    std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    // if_nametoindex returns 0 on failure and sets errno, which the error below reports.
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        Error e = Error::os(errno);
        return e.wrapped(format("reading the interface index failed: {}", e.text));
    }
    return static_cast<uint32_t>(index);
}

Result<size_t> TunDevice::read(std::span<uint8_t> buf, VnetHdr& hdr) {
    iovec iov[2] = {{&hdr, sizeof hdr}, {buf.data(), buf.size()}};
    ssize_t n;
    do {
        n = ::readv(fd_.get(), iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::os(errno);
    // Zero from readv is end of file, returned as a length of 0.
    if (n == 0) return size_t{0};
    // n counts the header too: a 60-byte packet reads as n = 70 and returns 60; fewer than 10
    // bytes cannot hold a header.
    if (static_cast<size_t>(n) < sizeof hdr) {
        return Error(ErrorKind::InvalidData,
                     format("a packet of {} bytes is shorter than its virtio header", static_cast<size_t>(n)));
    }
    return static_cast<size_t>(n) - sizeof hdr;
}

Status TunDevice::write(std::span<const iovec> pieces, const VnetHdr& hdr) {
    // One slot goes to the header, so at most IOV_MAX − 1 pieces fit, which is 1023 when IOV_MAX
    // is 1024.
    if (pieces.size() + 1 > IOV_MAX) {
        return Error(ErrorKind::InvalidInput, format("a packet in {} pieces is more than a write can take",
                                                     pieces.size()));
    }
    // Up to eight pieces use the stack array, with nine slots counting the header; more go to a
    // heap vector of pieces + 1 entries.
    constexpr size_t kInline = 8;
    iovec inline_iov[kInline + 1];
    std::vector<iovec> heap_iov;
    iovec* iov = inline_iov;
    if (pieces.size() > kInline) {
        heap_iov.resize(pieces.size() + 1);
        iov = heap_iov.data();
    }
    // The const_cast is there only because iovec's base pointer is non-const; writev only reads
    // through it.
    iov[0] = {const_cast<VnetHdr*>(&hdr), sizeof hdr};
    size_t total = sizeof hdr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        iov[i + 1] = pieces[i];
        total += pieces[i].iov_len;
    }
    ssize_t n;
    do {
        n = ::writev(fd_.get(), iov, static_cast<int>(pieces.size() + 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::os(errno);
    // A short count means the packet was not taken whole: with pieces of 40 and 1400 bytes, total
    // is 1450, and anything less is an error.
    if (static_cast<size_t>(n) != total) {
        return Error(ErrorKind::WriteZero, format("the device took {} of {} bytes", static_cast<size_t>(n), total));
    }
    return {};
}

Status TunDevice::write(std::span<const uint8_t> packet, const VnetHdr& hdr) {
    // The contiguous packet becomes a single piece, so that both overloads share the header and
    // EINTR handling above.
    iovec piece{const_cast<uint8_t*>(packet.data()), packet.size()};
    return write(std::span<const iovec>(&piece, 1), hdr);
}

}  // namespace qm::engine
