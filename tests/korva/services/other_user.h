#pragma once
// Acting as another user, for tests of files this process may not read or write. CI runs
// as root, which reads and writes any file: such a test drops to "nobody" in a child
// process, and is skipped where the process cannot (it is not root, or there is no such
// user).

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "korva/core/ko_exception.h"

namespace otheruser {

struct User {
    uid_t uid;
    gid_t gid;
};

// "nobody", when this process can become it.
inline std::optional<User> Nobody() {
    if (geteuid() != 0) return std::nullopt;
    passwd* p = getpwnam("nobody");
    if (!p || p->pw_uid == 0) return std::nullopt;
    return User{p->pw_uid, p->pw_gid};
}

// In a child process only: the user's ids and no others. False when the system refuses.
inline bool Become(const User& u) {
    return setgroups(0, nullptr) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0;
}

// Whether the user may reach files in dir: every directory on its way lets others search
// it (the folders a root test makes are root's).
inline bool CanReach(const std::filesystem::path& dir) {
    for (std::filesystem::path p = std::filesystem::absolute(dir);; p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.parent_path()) return true;
    }
}

// Runs body in a child process as the user, with dir as its working directory (entered
// before the drop, so the way there needs no search right). Returns what body returns,
// "" when it held; a library exception it lets out, or a child that could not start or
// ended abnormally, comes back as a text saying so.
inline std::string RunAs(const User& u, const std::string& dir,
                         const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    pid_t child = fork();
    if (child < 0) return "no child";
    if (child == 0) {
        close(out[0]);
        std::string result;
        if (chdir(dir.c_str()) != 0) {
            result = "cannot enter " + dir;
        } else if (!Become(u)) {
            result = "cannot become the user";
        } else {
            try {
                result = body();
            } catch (KoException* e) {
                result = "exception " + std::to_string(e->GetCode());
            }
        }
        for (std::size_t at = 0; at < result.size();) {
            ssize_t n = write(out[1], result.data() + at, result.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (the child ended abnormally)";
    return result;
}

// Runs body on a thread of its own for which file modes hold as they hold for any user:
// root's overrides of them are dropped from that thread alone (credentials are a thread's
// own to the system), so no fork is needed and the test may run beside live threads. A
// process that is not root has no overrides to drop. False when they could not be dropped.
inline bool WithoutModeOverrides(const std::function<void()>& body) {
    bool dropped = false;
    std::thread([&] {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &head, caps) != 0) return;
        caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &head, caps) != 0) return;
        dropped = true;
        body();
    }).join();
    return dropped;
}

}  // namespace otheruser
