/*
 * Ties a flow to its link. Construction adds one to open_flows for the protocol and takes a new
 * meter. release undoes this once; move-assignment and the destructor both call it.
 */
#include "net/lease.hpp"

namespace qm::net {

Lease::Lease(std::shared_ptr<Link> link, int proto) : link_(std::move(link)), proto_(proto) {
    link_->open_flows[proto_].fetch_add(1);
    meter_ = link_->meter();
}

Lease& Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        link_ = std::move(o.link_);
        meter_ = std::move(o.meter_);
        proto_ = o.proto_;
    }
    return *this;
}

void Lease::release() {
    if (!link_) return;
    link_->open_flows[proto_].fetch_sub(1);
    link_.reset();
    meter_.reset();
}

}  // namespace qm::net
