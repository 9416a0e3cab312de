// registry.hpp - which modules the service knows, under which names, and
// what changed since the last list of present modules.
//
// A module keeps its name for the life of the service, also while it is
// unplugged, so that it comes back under the same topics. The name is the
// serial number, made safe for a topic (SerialName: never a path name), when
// the serial number is non-empty,
// printable and unique among the modules present when the module arrives
// (and among the names already given); otherwise a name derived from its
// device path (PathName). A returning module is recognised by its serial
// number when it was named after it, else by its path and serial number;
// either way only when it is of the same kind and relay count (a board of
// another kind carrying that serial number is another module, so a name
// never changes its relays).
//
// Names are bounded: at most kMaxNamesPerPath per device path (a module
// that keeps changing its serial number takes no more), and kMaxModules in
// all. To make room the module absent longest at that path (or anywhere,
// when all are taken) is forgotten, unless the caller must keep it.
#ifndef PURLANED_REGISTRY_HPP
#define PURLANED_REGISTRY_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "purlane.hpp"

namespace purlaned {

struct KnownModule {
    std::string name;
    std::string path;                  // where it is, or was last seen
    std::vector<unsigned char> serial; // as the module reported it
    unsigned version = 0;
    int kind = PRL_KIND_PURLANE; // enum prl_kind
    unsigned relays = 2;
    bool serial_named = false;
    bool present = false;
    std::uint64_t last_seen = 0; // the Update that last listed it
};

struct Change {
    enum class Kind {
        Added,    // a module never seen before: name, path
        Returned, // a known module present again: name, path (may be new)
        Gone,     // a present module no longer listed: name
        Unusable, // a device listed but not bridged: path, reason
        Forgotten, // an absent module dropped to make room: name, path
    };
    Kind kind;
    std::string name;
    std::string path;
    std::string reason;
};

class Registry {
public:
    // At most this many modules are known; later arrivals are reported
    // Unusable.
    static constexpr std::size_t kMaxModules = 64;
    static constexpr std::size_t kMaxNamesPerPath = 4;

    // True when the module of that name may be forgotten.
    using MayForget = std::function<bool(const std::string &name)>;

    // Compare a fresh list of present modules (purlane::ListModules) with
    // what is known, update it, and say what changed. A device that is
    // listed but could not be asked is reported Unusable once for each
    // reason (again when the reason changes), as is one whose relay count
    // is not 1 to kMaxRelays; a known present module at a
    // path listed with such a status stays present.
    std::vector<Change> Update(const std::vector<purlane::ModuleInfo> &listed, const MayForget &may_forget = {});

    const KnownModule *Find(const std::string &name) const;
    const std::map<std::string, KnownModule> &Modules() const { return modules_; }

private:
    bool NameTaken(const std::string &name) const { return modules_.count(name) != 0; }
    // Forget the absent module seen longest ago (at @p path only, unless
    // empty) that may be forgotten; false when there is none.
    bool ForgetOldest(const std::string *path, const MayForget &may_forget, std::vector<Change> &changes);

    std::map<std::string, KnownModule> modules_;
    std::map<std::string, std::string> reported_; // path -> last reason logged
    std::uint64_t updates_ = 0;
};

} // namespace purlaned

#endif
