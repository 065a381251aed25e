// The small record this library keeps on disk for each PPP or net-port link that is up,
// so that a later start of a host (after a crash, or after a stop that left the links up) can
// list the link as a connection and take it down: which entry dialled it, the modem and bearer,
// and for PPP the port and pppd's process (its pid, its start time and the boot it ran in, so
// that a reused pid is never taken for our pppd); for a net port the interface and exactly what
// was applied to it, and on a DHCP bearer also the lease and the DHCP client that keeps it (its
// pid and start time, and its hook's report pipe). No secret is in it.
//
// A record is read back as outside input: every field is checked, the file is bounded, and the
// folder and the file must be ours and closed to others. One file per bearer, "bearer-N.link",
// written whole (a temporary file renamed over it), mode 0600, in a folder of mode 0700.
//
// Threads: plain functions, no state; callers serialise the writes of one record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace link_record {

constexpr size_t kMaxRecordBytes = 4096;
constexpr size_t kMaxRecords = 64;

struct SLinkRecord {
    std::string strEntry;       // the entry (profile) name that dialled it, UTF-8
    std::string strDevice;      // the device name of the dial, UTF-8 (may be empty)
    std::string strModemPath;   // /org/freedesktop/ModemManager1/Modem/N
    std::string strBearerPath;  // /org/freedesktop/ModemManager1/Bearer/N
    std::string strKind = "ppp";  // "ppp", "netport" (a static configuration on an interface) or
                                  // "dhcp" (a lease on an interface, kept by a DHCP client)
    // kind ppp:
    std::string strPort;        // the port pppd runs on, as the daemon named it
    int64_t iPppPid = 0;
    uint64_t uPppStart = 0;     // field 22 of /proc/PID/stat: clock ticks after boot
    std::string strBootId;      // /proc/sys/kernel/random/boot_id
    std::string strLink;        // "IFNAME LOCAL PEER MTU [DNS...]" as the hook reported it
    // kind netport: what was applied, and only that (what the interface had is not in it).
    std::string strInterface;   // the interface's name
    int32_t iIfIndex = 0;       // its index when applied
    bool bBroughtUp = false;    // it was down: taken down again
    uint32_t uMtuBefore = 0;    // the MTU it had; equal to uMtu when it was not changed
    uint32_t uMtu = 0;          // the MTU while up
    bool bPrimaryRoute = false;  // a default route of ours was the first one
    bool bDns = false;           // systemd-resolved took DNS servers for the interface from us
    std::vector<std::string> addresses;  // "ADDRESS/PREFIX" of each address added (IPv4 or IPv6)
    std::vector<std::pair<std::string, uint32_t>> routes;  // each default route added: gateway, metric
    // kind dhcp: the netport fields hold what the lease applied (bBroughtUp: the interface was
    // brought up for the client), and these the client and its lease:
    int64_t iClientPid = 0;
    uint64_t uClientStart = 0;  // as uPppStart, for the client
    std::string strReportPipe;  // the named pipe the client's hook writes to (absolute)
    std::string strLease;       // "ADDRESS/PREFIX ROUTER MTU [DNS...]": router "-" and MTU 0 for none
    std::string strDomain;      // the lease's domain: host-name characters and spaces; may be empty
};

constexpr size_t kMaxNetPortAddresses = 8;
// The DHCP clients' report pipes are in folders of this prefix inside the record folder, which
// outlives the host as the records do.
constexpr const char* kReportFolderPrefix = "dialup-dhcp";

// The record as its file holds it: KEY=VALUE lines.
std::string Format(const SLinkRecord& record);
// False, with the first fault in *why, for anything but a whole, valid record.
bool Parse(const std::string& text, SLinkRecord* record, std::string* why);

// "bearer-N.link" for a bearer path of the daemon; empty when the path is not one.
std::string FileName(const std::string& bearerPath);

// The start time of process pid from the text of its /proc/PID/stat; false when unreadable.
bool ParseStartTime(const std::string& stat, uint64_t* start);
bool ProcessStartTime(pid_t pid, uint64_t* start);
// Whether process pid has ended and waits to be reaped (a zombie: its parent does not reap).
bool HasEnded(pid_t pid);
std::string BootId();
// Whether process pid runs with the port followed by "nodetach" among its arguments: pppd as
// this library starts it on that port (a wrapper that passes the options on included).
bool RunsOnPort(pid_t pid, const std::string& port);
// Whether process pid runs in the foreground on the interface with our hook as its script: the
// DHCP client as this library starts it ("-f", "-i IFNAME", "-s .../dialup-dhcp-hook").
bool RunsDhcpOn(pid_t pid, const std::string& interfaceName);

// The folder: the setting when given (absolute), else /run/dialup-host/links for root and
// $XDG_RUNTIME_DIR/dialup-host/links otherwise; empty when there is none (no runtime folder).
std::string DefaultFolder();
// Makes the folder (0700) when missing; false with *why when it, or the path to it, is not
// ours and closed to others (a symbolic link, another owner, writable by others).
bool PrepareFolder(const std::string& folder, std::string* why);
// Writes the record (0600), replacing the bearer's earlier one. The record is locked (flock)
// from before it is in place: with lockFd, the lock's descriptor is handed over (held for as
// long as this process holds the link: another process's host leaves the link alone), else it
// is closed.
bool Write(const std::string& folder, const SLinkRecord& record, int* lockFd, std::string* why);
// Locks a record found in the folder; -1 when it cannot be opened, or (*busy) when another
// running process holds its lock.
int Lock(const std::string& path, bool* busy);
// Removes the bearer's record; true when there is none left.
bool Remove(const std::string& folder, const std::string& bearerPath);

struct SReadRecord {
    std::string strFile;  // the file's name in the folder
    bool bValid = false;
    SLinkRecord record;
    std::string strWhy;   // why it is not valid
};
// The records in the folder (at most kMaxRecords), each checked: a regular file of ours, not
// readable by others, within the bound, a valid record named after its own bearer. The DHCP
// clients' report folders (kReportFolderPrefix...) are not records and are not listed.
std::vector<SReadRecord> ReadAll(const std::string& folder);

}  // namespace link_record
