#include "ServiceSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dialup_host {

namespace {

bool FillAddress(const std::string& strPath, sockaddr_un* pAddress, std::string* pWhy) {
    std::memset(pAddress, 0, sizeof(*pAddress));
    pAddress->sun_family = AF_UNIX;
    if (strPath.empty() || strPath.size() >= sizeof(pAddress->sun_path)) {
        *pWhy = "the socket path is empty or longer than " + std::to_string(sizeof(pAddress->sun_path) - 1) + " bytes";
        return false;
    }
    std::memcpy(pAddress->sun_path, strPath.c_str(), strPath.size() + 1);
    return true;
}

std::string Errno(const char* pszWhat) { return std::string(pszWhat) + ": " + std::strerror(errno); }

// The directory of the socket, made when missing (as /run/dialup-host is on a fresh boot).
bool MakeParent(const std::string& strPath, std::string* pWhy) {
    const size_t slash = strPath.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string dir = strPath.substr(0, slash);
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) return true;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *pWhy = Errno(("cannot make " + dir).c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string DefaultSocketPath() {
    if (geteuid() == 0) return "/run/dialup-host/socket";
    const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
    if (pszRuntime == nullptr || pszRuntime[0] != '/') return std::string();
    return std::string(pszRuntime) + "/dialup-host/socket";
}

CListenSocket::~CListenSocket() {
    if (m_iFd >= 0) {
        close(m_iFd);
        unlink(m_strPath.c_str());
    }
    if (m_iLockFd >= 0) close(m_iLockFd);
}

bool CListenSocket::Open(const std::string& strPath, const std::string& strGroup, std::string* pWhy,
                         std::string* pNote) {
    sockaddr_un address;
    if (!FillAddress(strPath, &address, pWhy)) return false;
    if (!strGroup.empty()) {
        std::vector<char> buffer(16384);
        group entry {};
        group* pFound = nullptr;
        if (getgrnam_r(strGroup.c_str(), &entry, buffer.data(), buffer.size(), &pFound) != 0 || pFound == nullptr) {
            *pWhy = "[service] group " + strGroup.substr(0, 64) + ": no such group";
            return false;
        }
        m_gid = pFound->gr_gid;
        m_bGroup = true;
    }
    if (!MakeParent(strPath, pWhy)) return false;
    // The lock decides between two services starting at once; the socket alone cannot, since
    // telling a stale one from a live one and replacing it are two steps.
    const std::string lockPath = strPath + ".lock";
    m_iLockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_iLockFd < 0) {
        *pWhy = Errno(("cannot open " + lockPath).c_str());
        return false;
    }
    if (flock(m_iLockFd, LOCK_EX | LOCK_NB) != 0) {
        *pWhy = "another service is running on " + strPath + " (it holds " + lockPath + ")";
        return false;
    }
    struct stat info {};
    if (lstat(strPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            *pWhy = strPath + " exists and is not a socket; it is left alone";
            return false;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bLive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) close(probe);
        if (bLive) {
            *pWhy = "another service answers on " + strPath;
            return false;
        }
        unlink(strPath.c_str());
        *pNote = "took over the stale socket " + strPath + " of a service that is gone";
    }
    m_iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_iFd < 0) {
        *pWhy = Errno("socket");
        return false;
    }
    // Bound under a umask that leaves no moment in which others could connect.
    const mode_t previous = umask(0177);
    const int bound = bind(m_iFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(previous);
    if (bound != 0) {
        *pWhy = Errno(("cannot bind " + strPath).c_str());
        close(m_iFd);
        m_iFd = -1;
        return false;
    }
    m_strPath = strPath;
    if (m_bGroup && (chown(strPath.c_str(), static_cast<uid_t>(-1), m_gid) != 0 || chmod(strPath.c_str(), 0660) != 0)) {
        *pWhy = Errno(("cannot give " + strPath + " its group").c_str());
        return false;
    }
    if (listen(m_iFd, 64) != 0) {
        *pWhy = Errno("listen");
        return false;
    }
    return true;
}

bool ReadPeer(int iFd, SPeer* pPeer) {
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(iFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) return false;
    pPeer->pid = credentials.pid;
    pPeer->uid = credentials.uid;
    pPeer->gid = credentials.gid;
    return true;
}

bool IsPeerAllowed(int iFd, const SPeer& peer, bool bHasGroup, gid_t group) {
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    if (!bHasGroup) return false;
    if (peer.gid == group) return true;
    // The credentials carry the primary group only; the kernel tells the supplementary ones
    // the peer had when it connected.
    std::vector<gid_t> groups(256);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(iFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) return false;
    for (size_t i = 0; i < size / sizeof(gid_t); ++i) {
        if (groups[i] == group) return true;
    }
    return false;
}

EConnect ConnectToService(const std::string& strPath, int* pFd, std::string* pWhy) {
    sockaddr_un address;
    if (!FillAddress(strPath, &address, pWhy)) return EConnect::NoService;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pWhy = Errno("socket");
        return EConnect::NoService;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        *pWhy = std::strerror(error);
        return error == EACCES || error == EPERM ? EConnect::Refused : EConnect::NoService;
    }
    *pFd = fd;
    return EConnect::Connected;
}

}  // namespace dialup_host
