// The service's Unix-domain socket: where it is, how it is taken (a live one never, a stale
// one from a killed service yes), who it lets in, and the client's side of connecting.
#pragma once

#include <sys/types.h>

#include <string>

namespace dialup_host {

// /run/dialup-host/socket for root, else $XDG_RUNTIME_DIR/dialup-host/socket; empty when
// neither applies (no XDG_RUNTIME_DIR).
std::string DefaultSocketPath();

struct SPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The socket the service listens on, with the lock file beside it that only one service at a
// time holds. Closed and removed on destruction.
class CListenSocket {
public:
    CListenSocket() = default;
    ~CListenSocket();
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Takes PATH: refuses a live socket (another service answers on it) or a path that is not
    // a socket; removes a stale one. With a group: mode 0660 and that group; without: 0600.
    // False with *pWhy; *pNote says what was done (a stale socket taken over).
    bool Open(const std::string& strPath, const std::string& strGroup, std::string* pWhy, std::string* pNote);
    int Fd() const { return m_iFd; }
    gid_t Group() const { return m_gid; }
    bool HasGroup() const { return m_bGroup; }

private:
    int m_iFd = -1;
    int m_iLockFd = -1;
    std::string m_strPath;
    gid_t m_gid = 0;
    bool m_bGroup = false;
};

// The peer's credentials as the kernel gives them; false when it cannot tell.
bool ReadPeer(int iFd, SPeer* pPeer);
// Whether the peer may talk to the service: root, the service's own user, or a member of its
// group (by its primary or a supplementary group, as it was when it connected on iFd).
bool IsPeerAllowed(int iFd, const SPeer& peer, bool bHasGroup, gid_t group);

enum class EConnect { Connected, NoService, Refused };
// Connects to the service; *pWhy when not.
EConnect ConnectToService(const std::string& strPath, int* pFd, std::string* pWhy);

}  // namespace dialup_host
