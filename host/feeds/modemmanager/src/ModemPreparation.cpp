// The daemon starts modems disabled, and a SIM that asks for its PIN keeps the modem locked; a
// connection manager unlocks and enables the modem it is asked to dial, and waits for it to
// register, before it dials. The plug-in checks the network before it dials, so this happens
// in the host, before the plug-in's Connect.
//
// | modem state (UnlockRequired)        | what is done                       | error when it cannot   |
// |-------------------------------------|------------------------------------|------------------------|
// | no modem of that name               | nothing                            | 2006, the modems listed|
// | locked, sim-pin, no pin set         | nothing                            | 2002                   |
// | locked, sim-pin, pin set            | Sim.SendPin once; refused: never   | 2009 (attempts left)   |
// |                                     | again for this modem in this run   |                        |
// | locked, sim-puk (or puk2)           | nothing: the PUK is the user's     | 2010                   |
// | locked, anything else               | nothing                            | 2002                   |
// | disabled                            | Modem.Enable(true)                 | the daemon's error     |
// | enabling, enabled, searching        | wait for the registration          | none: the plug-in's    |
// |                                     |                                    | network check says it  |
// | registered or further               | nothing                            |                        |
#include "ModemPreparation.h"

#include <algorithm>
#include <cstring>

#include "MMSupport.h"
#include "TraceSrv.h"

namespace mm_host {

namespace {

constexpr const char* kModule = "MMHostFeed";
constexpr const char* kDaemonName = "org.freedesktop.ModemManager1";
constexpr const char* kDaemonPath = "/org/freedesktop/ModemManager1";
// Serves twice: as the key that picks modems out of the object listing, and as the interface on
// which Enable is called.
constexpr const char* kModemInterface = "org.freedesktop.ModemManager1.Modem";
constexpr const char* k3gppInterface = "org.freedesktop.ModemManager1.Modem.Modem3gpp";
constexpr const char* kSimInterface = "org.freedesktop.ModemManager1.Sim";

// MMModemState and MMModemLock values the daemon documents.
constexpr int32_t kStateLocked = 2;
constexpr int32_t kStateDisabled = 3;
// Compared with >=, so the check relies on the daemon numbering its further states, such as
// connecting and connected, above this one.
constexpr int32_t kStateRegistered = 8;
constexpr uint32_t kLockNone = 1;
constexpr uint32_t kLockSimPin = 2;
constexpr uint32_t kLockSimPuk = 4;
constexpr uint32_t kLockSimPuk2 = 5;

// These numbers go out in iErrorNumber, where PrepareModem treats 0 as no error, so none of them
// may be 0.
constexpr int32_t kErrorSimLocked = 2002;
constexpr int32_t kErrorTimeout = 2004;
constexpr int32_t kErrorDaemonAbsent = 2005;
constexpr int32_t kErrorNoModem = 2006;
constexpr int32_t kErrorOther = 2007;
constexpr int32_t kErrorWrongPin = 2009;
constexpr int32_t kErrorSimPuk = 2010;

using mm_support::ErrorPtr;
using mm_support::VariantPtr;

void Trace(int level, const std::string& text) { TraceSrv_Trace(level, kModule, text.c_str()); }

// Gives 0 once the deadline has passed, and also for a remainder under one millisecond, because
// the cast drops fractions. Callers that need a positive timeout raise the result to 1 themselves.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::max<long long>(1, left));
}

// A null dict, an absent key and a value that is not a string all give an empty string. "&s" lends
// a pointer into dict, so the text is copied before the caller can release the dictionary.
std::string StringOf(GVariant* dict, const char* key) {
    const gchar* text = nullptr;
    return dict != nullptr && g_variant_lookup(dict, key, "&s", &text) && text != nullptr ? std::string(text)
                                                                                          : std::string();
}

// Reads the number after the last slash: a path ending in "/Modem/3" gives 3. A tail without
// leading digits gives 0, which looks the same as a real index 0.
unsigned long IndexOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return std::strtoul(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), nullptr, 10);
}

// Copies one modem's properties out of the daemon's reply, so the result outlives the variants.
// modem must not be null; modem3gpp may be, since it is read only through StringOf. A property
// that is absent or has another type leaves the field at its default.
SModemInfo ModemOf(const char* path, GVariant* modem, GVariant* modem3gpp) {
    SModemInfo info;
    info.strPath = path;
    info.uIndex = IndexOf(info.strPath);
    info.strManufacturer = StringOf(modem, "Manufacturer");
    info.strModel = StringOf(modem, "Model");
    info.strEquipmentId = StringOf(modem, "EquipmentIdentifier");
    info.strPrimaryPort = StringOf(modem, "PrimaryPort");
    info.strDevice = StringOf(modem, "Device");
    gint32 state = 0;
    if (g_variant_lookup(modem, "State", "i", &state)) info.iState = state;
    guint32 number = 0;
    // number is shared by the lookups below; each one uses it only when its own lookup succeeded,
    // so an earlier value can't leak into another field.
    if (g_variant_lookup(modem, "UnlockRequired", "u", &number)) info.uUnlockRequired = number;
    if (g_variant_lookup(modem, "AccessTechnologies", "u", &number)) info.uAccessTechnologies = number;
    gboolean recent = FALSE;
    if (g_variant_lookup(modem, "SignalQuality", "(ub)", &number, &recent)) info.uSignalQuality = number;
    const gchar* sim = nullptr;
    // D-Bus has no null object path, so "/" stands for no SIM. It is left out here, and
    // PrepareModem can then test strSimPath for empty before it calls SendPin.
    if (g_variant_lookup(modem, "Sim", "&o", &sim) && sim != nullptr && std::strcmp(sim, "/") != 0) {
        info.strSimPath = sim;
    }
    // Maps a lock kind to the attempts left for it: with {2: 3, 4: 10} the loop stores 3, the
    // entry for sim-pin, and skips the PUK's 10.
    VariantPtr retries(g_variant_lookup_value(modem, "UnlockRetries", G_VARIANT_TYPE("a{uu}")));
    if (retries) {
        GVariantIter iter;
        g_variant_iter_init(&iter, retries.get());
        guint32 lock = 0;
        guint32 left = 0;
        while (g_variant_iter_next(&iter, "{uu}", &lock, &left)) {
            if (lock == kLockSimPin) info.iPinRetries = static_cast<int32_t>(left);
        }
    }
    // Each entry is a port name with its kind. Only the name is kept, copied by emplace_back
    // because "&s" merely lends it; ModemMatches searches this list.
    VariantPtr ports(g_variant_lookup_value(modem, "Ports", G_VARIANT_TYPE("a(su)")));
    if (ports) {
        GVariantIter iter;
        g_variant_iter_init(&iter, ports.get());
        const gchar* name = nullptr;
        guint32 kind = 0;
        while (g_variant_iter_next(&iter, "(&su)", &name, &kind)) info.listPorts.emplace_back(name);
    }
    info.strOperator = StringOf(modem3gpp, "OperatorName");
    return info;
}

// Calls a method that answers nothing the caller needs; false with the foreign error's name.
bool CallDaemon(GDBusConnection* connection, const std::string& path, const char* interface, const char* method,
                GVariant* parameters, int timeoutMs, std::string* errorName) {
    GError* rawError = nullptr;
    // Takes over the floating parameters, so callers build them inline and don't release them.
    // Without auto-start, an absent daemon gives an error instead of being launched by the call.
    VariantPtr reply(g_dbus_connection_call_sync(connection, kDaemonName, path.c_str(), interface, method, parameters,
                                                 nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
                                                 &rawError));
    // Owns the error from here on. errorName is written only on failure, so callers may read it
    // only after false.
    ErrorPtr error(rawError);
    if (reply) return true;
    *errorName = mm_support::ErrorName(error.get());
    return false;
}

// The pointer leads into the given vector and dies when that vector is reassigned, so PrepareModem
// looks the modem up again after each read.
const SModemInfo* FindIn(const std::vector<SModemInfo>& modems, const std::string& path) {
    for (const SModemInfo& modem : modems) {
        if (modem.strPath == path) return &modem;
    }
    return nullptr;
}

// Text for the error message, such as "0: Maker Model (no identifier, port none); 1: ...". An
// empty list reads "none".
std::string ModemList(const std::vector<SModemInfo>& modems) {
    std::string list;
    for (const SModemInfo& modem : modems) {
        list += (list.empty() ? "" : "; ") + std::to_string(modem.uIndex) + ": " + modem.strManufacturer + " " +
                modem.strModel + " (" + (modem.strEquipmentId.empty() ? "no identifier" : modem.strEquipmentId) +
                ", port " + (modem.strPrimaryPort.empty() ? "none" : modem.strPrimaryPort) + ")";
    }
    return list.empty() ? "none" : list;
}

}  // namespace

bool ForEachModemObject(GDBusConnection* connection, int timeoutMs, const char* what,
                        const std::function<bool(const char*, GVariant*, GVariant*)>& fn) {
    GError* rawError = nullptr;
    // GLib checks the reply against the given signature and turns a mismatch into an error, so the
    // unpacking below can rely on the types.
    VariantPtr reply(g_dbus_connection_call_sync(connection, kDaemonName, kDaemonPath,
                                                 "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                                                 G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 timeoutMs, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        Trace(2, std::string(what) + ": the modem service gave no objects (" + mm_support::ErrorName(error.get()) + ")");
        return false;
    }
    VariantPtr objects(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, objects.get());
    const gchar* path = nullptr;
    GVariant* rawInterfaces = nullptr;
    // The path is only lent and stays valid while objects lives, so fn must copy it to keep it.
    // The "@" hands over a new reference to the interfaces, which is wrapped at once so that
    // continue and break release it too.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &rawInterfaces)) {
        VariantPtr interfaces(rawInterfaces);
        VariantPtr modem(g_variant_lookup_value(interfaces.get(), kModemInterface, G_VARIANT_TYPE("a{sv}")));
        // The daemon lists other objects as well, such as SIMs; those have no Modem interface.
        if (!modem) continue;
        VariantPtr modem3gpp(g_variant_lookup_value(interfaces.get(), k3gppInterface, G_VARIANT_TYPE("a{sv}")));
        // Stopping early still returns true: the result tells whether the daemon answered, not
        // whether fn was satisfied.
        if (!fn(path, modem.get(), modem3gpp.get())) break;
    }
    return true;
}

std::vector<SModemInfo> ReadModems(GDBusConnection* connection, std::chrono::milliseconds bound) {
    std::vector<SModemInfo> modems;
    if (connection == nullptr) return modems;
    // The result is dropped, so a failed read and a daemon without modems both come back as an
    // empty list.
    ForEachModemObject(connection, static_cast<int>(bound.count()), "Modems",
                       [&](const char* path, GVariant* modem, GVariant* modem3gpp) {
                           modems.push_back(ModemOf(path, modem, modem3gpp));
                           return true;
                       });
    // Compares numbers, not paths, so modem 10 comes after modem 9. PrepareModem takes the first
    // match, which makes this order decide between modems that match equally.
    std::sort(modems.begin(), modems.end(),
              [](const SModemInfo& a, const SModemInfo& b) { return a.uIndex < b.uIndex; });
    return modems;
}

bool ModemMatches(const SModemInfo& modem, const std::string& name) {
    // Without this, an empty name would equal any property the daemon left out. PrepareModem
    // handles "no name given" itself, as "take the first modem".
    if (name.empty()) return false;
    // Matches are exact and case-sensitive: "3" names index 3, "03" does not.
    if (name == modem.strPath || name == std::to_string(modem.uIndex) || name == modem.strEquipmentId ||
        name == modem.strPrimaryPort || name == modem.strDevice || name == modem.strModel ||
        name == modem.strManufacturer + " " + modem.strModel) {
        return true;
    }
    return std::find(modem.listPorts.begin(), modem.listPorts.end(), name) != modem.listPorts.end();
}

SModemPreparation PrepareModem(GDBusConnection* connection, const SModemRequest& request,
                               const std::function<bool(std::chrono::steady_clock::time_point)>& waitChange,
                               const std::function<bool(const std::string&)>& registered) {
    SModemPreparation out;
    // One deadline covers the whole preparation; SendPin, Enable and the waits each get what is
    // left of it, not a fresh allowance.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.uBoundMs);
    // Computed once and used for each read: between 1 and 5000 ms, so a bound of 60000 gives 5000
    // and a bound of 0 gives 1.
    const auto readBound = std::chrono::milliseconds(std::max(1, std::min(RemainingMs(deadline), 5000)));
    std::vector<SModemInfo> modems = ReadModems(connection, readBound);
    if (modems.empty() && request.strDeviceName.empty()) return out;  // the plug-in says "no modem"
    const SModemInfo* chosen = nullptr;
    // With two modems of the same model and the model as the name, the one with the lower index
    // wins.
    for (const SModemInfo& modem : modems) {
        if (request.strDeviceName.empty() || ModemMatches(modem, request.strDeviceName)) {
            chosen = &modem;
            break;
        }
    }
    if (chosen == nullptr) {
        out.iErrorNumber = kErrorNoModem;
        out.strReason = "no modem is named \"" + request.strDeviceName + "\"; the modems: " + ModemList(modems);
        Trace(1, "PrepareModem: " + out.strReason + " -> error 2006");
        return out;
    }
    // Filled in before anything can fail on this modem, so results with an error also tell which
    // modem they concern.
    out.strModemPath = chosen->strPath;
    out.strEquipmentId = chosen->strEquipmentId;
    // A copy, because chosen points into modems, which the loop replaces.
    const std::string path = chosen->strPath;
    bool pinSent = false;
    bool enableAsked = false;
    // Each turn looks at a fresh snapshot, takes at most one step, then waits for a change and
    // reads again. A locked modem may go through SendPin in the first turn, Enable in a later one,
    // and the registered check after that.
    for (;;) {
        const SModemInfo* modem = FindIn(modems, path);
        // An empty list from a read that failed ends here too.
        if (modem == nullptr) {
            out.iErrorNumber = kErrorNoModem;
            out.strReason = "the modem " + path + " went away";
            return out;
        }
        // Once a PIN was accepted, the state can still read locked for a while. pinSent then skips
        // this branch, so the loop waits instead of spending another attempt.
        if (modem->iState == kStateLocked && modem->uUnlockRequired != kLockNone && !pinSent) {
            const uint32_t lock = modem->uUnlockRequired;
            const std::string left =
                modem->iPinRetries >= 0 ? std::to_string(modem->iPinRetries) + " attempts left"
                                        : "the modem does not tell how many attempts are left";
            // The order matters: PUK and other locks are sorted out first, so the tests after them
            // deal with sim-pin only, and the first one that applies sets the error.
            if (lock == kLockSimPuk || lock == kLockSimPuk2) {
                out.iErrorNumber = kErrorSimPuk;
                out.strReason = "the SIM is blocked and needs its PUK";
            } else if (lock != kLockSimPin) {
                out.iErrorNumber = kErrorSimLocked;
                out.strReason = "the SIM or the modem is locked (lock " + std::to_string(lock) + ")";
            } else if (request.strPin.empty()) {
                out.iErrorNumber = kErrorSimLocked;
                out.strReason = "the SIM asks for its PIN and the profile sets no pin (" + left + ")";
            } else if (request.pinRefusedBefore && request.pinRefusedBefore(modem->strEquipmentId)) {
                // The callback is optional and is asked by equipment identifier, which stays with
                // the device, while the index in the object path may change.
                out.iErrorNumber = kErrorWrongPin;
                out.strReason = "the profile's PIN was refused before and is not sent again (" + left + ")";
            } else if (modem->strSimPath.empty()) {
                out.iErrorNumber = kErrorSimLocked;
                out.strReason = "the SIM asks for its PIN but the daemon shows no SIM object";
            }
            if (out.iErrorNumber != 0) {
                Trace(1, "PrepareModem: " + path + ": " + out.strReason + " -> error " +
                             std::to_string(out.iErrorNumber));
                return out;
            }
            // The trace tells that a PIN is set, not its digits.
            Trace(3, "PrepareModem: " + path + ": the SIM asks for its PIN: Sim.SendPin (pin (set))");
            std::string errorName;
            pinSent = true;
            if (!CallDaemon(connection, modem->strSimPath, kSimInterface, "SendPin",
                            g_variant_new("(s)", request.strPin.c_str()), std::max(1, RemainingMs(deadline)),
                            &errorName)) {
                // The count in modem dates from before this attempt, so the modem is read again: 3
                // attempts before become 2 in the message. If it can't be found any more, the
                // count is taken as unknown (-1).
                const std::vector<SModemInfo> after = ReadModems(connection, readBound);
                const SModemInfo* now = FindIn(after, path);
                const int32_t retries = now != nullptr ? now->iPinRetries : -1;
                out.iErrorNumber = kErrorWrongPin;
                out.bPinRefused = true;
                out.strReason = "the SIM refused the PIN (" +
                                (retries >= 0 ? std::to_string(retries) + " attempts left"
                                              : std::string("the modem does not tell how many attempts are left")) +
                                "); it is not sent again";
                // Either sign is enough: the daemon's error name, or the new snapshot showing a
                // PUK lock. When the last attempt is used up, 2010 replaces 2009, while
                // bPinRefused stays set.
                if (errorName.find("MobileEquipment.SimPuk") != std::string::npos ||
                    (now != nullptr && (now->uUnlockRequired == kLockSimPuk || now->uUnlockRequired == kLockSimPuk2))) {
                    out.iErrorNumber = kErrorSimPuk;
                    out.strReason = "the SIM refused the PIN and is now blocked: it needs its PUK";
                }
                Trace(1, "PrepareModem: Sim.SendPin failed: " + errorName + " -> error " +
                             std::to_string(out.iErrorNumber));
                return out;
            }
        } else if (modem->iState == kStateDisabled && !enableAsked) {
            Trace(3, "PrepareModem: " + path + " is disabled: Modem.Enable");
            // Enable is asked for once per preparation; if a later snapshot still says disabled,
            // the loop only waits.
            enableAsked = true;
            std::string errorName;
            if (!CallDaemon(connection, path, kModemInterface, "Enable", g_variant_new("(b)", TRUE),
                            std::max(1, RemainingMs(deadline)), &errorName)) {
                // Searches for the last part of the D-Bus error name, so
                // "org.freedesktop.DBus.Error.NoReply" counts as a timeout and gives 2004.
                // ServiceUnknown and NameHasNoOwner give 2005, and other names give 2007.
                const bool timedOut = errorName.find("NoReply") != std::string::npos ||
                                      errorName.find("TimedOut") != std::string::npos;
                const bool absent = errorName.find("ServiceUnknown") != std::string::npos ||
                                    errorName.find("NameHasNoOwner") != std::string::npos;
                out.iErrorNumber = timedOut ? kErrorTimeout : absent ? kErrorDaemonAbsent : kErrorOther;
                out.strReason = "the modem could not be enabled (" + errorName + ")";
                Trace(1, "PrepareModem: Modem.Enable failed: " + errorName + " -> error " +
                             std::to_string(out.iErrorNumber));
                return out;
            }
        } else if (modem->iState >= kStateRegistered && registered(path)) {
            // Both must agree: the daemon's state is at least registered, and the host's network
            // service finds the packet service usable. With state 8 and a false answer, the loop
            // goes on waiting.
            return out;
        }
        // Reached after a successful SendPin or Enable as well as when there was nothing to do, so
        // a new state is looked at only after a change was announced or the wait ended.
        if (!waitChange(deadline)) {
            // Out of time: the dial goes ahead and the plug-in's own check says what is missing.
            Trace(2, "PrepareModem: " + path + " not registered within " + std::to_string(request.uBoundMs) +
                         " ms (state " + std::to_string(modem->iState) + ")");
            return out;
        }
        // Invalidates modem and chosen; only path carries over to the next turn.
        modems = ReadModems(connection, readBound);
    }
}

}  // namespace mm_host
