// A unix-domain socket that a process of another user (nobody, 65534) has
// bound at a path: listening until the value goes away, or closed at once
// and so left behind stale. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qmtest {

inline constexpr uid_t kNobody = 65534;

class OtherUsersSocket {
public:
    // Throws when the other user's process cannot bind the path (its folder
    // must let that user in).
    OtherUsersSocket(const std::filesystem::path& path, bool listening);
    ~OtherUsersSocket();
    OtherUsersSocket(const OtherUsersSocket&) = delete;
    OtherUsersSocket& operator=(const OtherUsersSocket&) = delete;

private:
    void end();

    pid_t pid_ = -1;
    int hold_ = -1;
};

}  // namespace qmtest
