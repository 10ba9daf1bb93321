// Root may write into every folder, whatever its permission bits say. Tests of folders and files
// that the user cannot write need the checks a plain user meets: while a PlainUserRights object
// lives, the calling thread acts without the rights to override file permissions
// (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave its effective set). A thread that does not
// hold them is not changed. Capabilities belong to a thread, so only work done on the calling
// thread is affected.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace kestrano::test {

class PlainUserRights {
public:
    PlainUserRights() {
        if (Get(saved_)) {
            std::array<__user_cap_data_struct, 2> reduced = saved_;
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                reduced[cap / 32].effective &= ~(1u << (cap % 32));
            }
            changed_ = Set(reduced);
        }
    }
    ~PlainUserRights() {
        if (changed_) {
            Set(saved_);
        }
    }
    PlainUserRights(const PlainUserRights&) = delete;
    PlainUserRights& operator=(const PlainUserRights&) = delete;

private:
    static bool Get(std::array<__user_cap_data_struct, 2>& data) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capget, &header, data.data()) == 0;
    }
    static bool Set(std::array<__user_cap_data_struct, 2>& data) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capset, &header, data.data()) == 0;
    }

    std::array<__user_cap_data_struct, 2> saved_{};
    bool changed_ = false;
};

}  // namespace kestrano::test
