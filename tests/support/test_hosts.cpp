#include "support/test_hosts.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_home.hpp"

namespace quenvar::test {

bool useTestHosts() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made from here on stay in this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    char path[] = "/tmp/quenvar-hosts-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return false;
    ::close(fd);
    std::string hosts = readText("/etc/hosts");
    if (!hosts.empty() && hosts.back() != '\n') hosts += "\n";
    hosts += std::string("127.0.0.1 ") + kProxiedHost + " " + kNamedHost + " " + kSuffixHost + " " +
             kIntranetHost + "\n";
    writeText(path, hosts);
    ::chmod(path, 0644);
    bool ok = ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);  // the mount keeps the file
    return ok;
  }();
  return done;
}

}  // namespace quenvar::test
