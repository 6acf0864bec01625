// A child process that holds a TUN device open until the value goes away:
// a running instance as the kernel sees it. The device is made when the
// name is free and joined when it exists (a persistent one, say).
#pragma once

#include <sys/types.h>

#include <string>

namespace qmtest {

class TunHolder {
public:
    TunHolder(const std::string& name, bool multi_queue);
    ~TunHolder();
    TunHolder(const TunHolder&) = delete;
    TunHolder& operator=(const TunHolder&) = delete;

    // 0 once the child holds the device, else the system error of its try.
    int error() const { return error_; }

private:
    pid_t pid_ = -1;
    int error_ = -1;
};

}  // namespace qmtest
