// A flow's hold on its link: it counts the flow among the link's open flows
// of its protocol and owns the flow's receive meter, until released.
#pragma once

#include <memory>

#include "net/link.hpp"

namespace qm::net {

class Lease {
public:
    Lease() = default;
    // Counts one more open flow of the protocol on the link and makes a meter.
    Lease(std::shared_ptr<Link> link, int proto);
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }

    const std::shared_ptr<Link>& link() const { return link_; }
    const std::shared_ptr<Meter>& meter() const { return meter_; }
    int proto() const { return proto_; }
    explicit operator bool() const { return link_ != nullptr; }

    // Lowers the open-flow count (once) and drops the references.
    void release();

private:
    std::shared_ptr<Link> link_;
    std::shared_ptr<Meter> meter_;
    int proto_ = kTcp;
};

}  // namespace qm::net
