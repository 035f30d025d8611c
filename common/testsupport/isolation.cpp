/*
 * Moves the calling process into new network, IPC and mount namespaces, retrying with a new user
 * namespace as well when plain unshare fails with EPERM. It then makes every mount private and
 * mounts a fresh tmpfs on /dev/shm. Each failure returns false through Fail, which appends
 * strerror(errno) to a description.
 */
#include "isolation.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport
{
namespace
{
bool WriteFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool Fail(std::string* error, const std::string& what)
{
    if (error)
        *error = what + ": " + strerror(errno);
    return false;
}
} // namespace

bool EnterPrivateNamespaces(std::string* error)
{
    constexpr int kFlags = CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS;
    if (unshare(kFlags) != 0)
    {
        if (errno != EPERM)
            return Fail(error, "unshare(network, IPC, mount)");
        // Read before unshare, because inside the new user namespace the ids stay unmapped until
        // the map files are written.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | kFlags) != 0)
            return Fail(error, "unshare(user, network, IPC, mount)");
        WriteFile("/proc/self/setgroups", "deny");
        // Each map line is "inside outside count", so uid 1000 writes "1000 1000 1" and keeps the
        // same id inside.
        if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return Fail(error, "mapping the user and group ids");
    }
    // Mounts made here must not travel back to the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(error, "making mount propagation private");
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return Fail(error, "mounting a private tmpfs on /dev/shm");
    return true;
}
} // namespace testsupport
