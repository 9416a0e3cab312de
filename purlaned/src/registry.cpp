/*
 * Reconciles each fresh listing of modules with the known modules held in modules_, and returns
 * the Changes for the caller to act on. Update first matches modules already present against their
 * paths, then counts SafeLevel serials among usable listings, then treats every unclaimed listing
 * as a return, a new module or an unusable device, and finally drops reported_ entries for paths
 * no longer listed. ForgetOldest makes room under the per-path and total limits. updates_ acts as
 * a clock, so last_seen orders absent modules by age.
 */
#include "registry.hpp"

#include <set>

#include "names.hpp"

namespace purlaned {

namespace {

// A count outside 1 to kMaxRelays could not be written as the one-digit relay number used in
// topics, so such a board is never bridged.
bool RelayCountFits(const purlane::ModuleInfo &m) { return m.relays >= 1 && m.relays <= kMaxRelays; }

// A listing that fails any of these is never copied into a known module; at most it keeps an
// already present module present in step 1.
bool Usable(const purlane::ModuleInfo &m) { return !m.status && m.identified && RelayCountFits(m); }

// The same board as far as a listing can tell.
bool SameBoard(const KnownModule &known, const purlane::ModuleInfo &m)
{
    // Serial bytes are compared raw, not in their SafeLevel form, so two serials that map to one
    // level are still different boards.
    return known.serial == m.serial && known.kind == m.kind && known.relays == m.relays;
}

// Checks run in the same order as Usable, so a listing error wins over a missing identification,
// which wins over the relay count.
std::string Reason(const purlane::ModuleInfo &m)
{
    if (m.status)
        return m.status.message();
    if (!m.identified)
        return "it did not identify itself";
    return "it has " + std::to_string(m.relays) + " relays (at most " + std::to_string(kMaxRelays) + " are bridged)";
}

} // namespace

// Candidates are absent modules only, and only those last seen at *path when path is non-null. On
// equal last_seen the first in name order stays chosen, since only a strictly smaller value
// replaces it. The Forgotten change takes the name and path before the entry is erased.
bool Registry::ForgetOldest(const std::string *path, const MayForget &may_forget, std::vector<Change> &changes)
{
    auto oldest = modules_.end();
    for (auto it = modules_.begin(); it != modules_.end(); ++it) {
        const KnownModule &k = it->second;
        if (k.present || (path && k.path != *path) || (may_forget && !may_forget(k.name)))
            continue;
        if (oldest == modules_.end() || k.last_seen < oldest->second.last_seen)
            oldest = it;
    }
    if (oldest == modules_.end())
        return false;
    changes.push_back({Change::Kind::Forgotten, oldest->first, oldest->second.path, {}});
    modules_.erase(oldest);
    return true;
}

std::vector<Change> Registry::Update(const std::vector<purlane::ModuleInfo> &listed, const MayForget &may_forget)
{
    std::vector<Change> changes;
    // One step per call, so last_seen holds the number of the call that last listed a module; a
    // module seen in call 3 is older than one seen in call 7.
    ++updates_;
    // Marks listings claimed in step 1, so step 2 does not treat them again.
    std::vector<bool> taken(listed.size(), false);

    // 1. Known present modules: still at their path, or gone. A usable
    //    listing with another serial number, kind or relay count at that
    //    path is another module.
    for (auto &[name, known] : modules_) {
        if (!known.present)
            continue;
        bool still = false;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const purlane::ModuleInfo &m = listed[i];
            if (taken[i] || m.path != known.path)
                continue;
            // A different usable board at this path ends the search without claiming the listing:
            // the known module becomes Gone and step 2 treats the listing as new or returning. An
            // unusable listing at the path keeps the known module present.
            if (Usable(m) && !SameBoard(known, m))
                break;
            still = true;
            taken[i] = true;
            known.last_seen = updates_;
            // An unusable listing leaves the stored version as it was.
            if (Usable(m))
                known.version = m.version;
            break;
        }
        if (!still) {
            known.present = false;
            changes.push_back({Change::Kind::Gone, name, known.path, {}});
        }
    }

    // Serial numbers that name a module: printable, and carried by exactly
    // one usable listed module, once made safe.
    std::map<std::string, int> safe_serials;
    // All usable listings are counted, claimed or not, so a serial carried by two present boards
    // counts 2 and no new board is named after it.
    for (const purlane::ModuleInfo &m : listed)
        if (Usable(m) && PrintableSerial(m.serial))
            safe_serials[SafeLevel(m.SerialText())]++;

    // 2. The others: returning, new, or unusable.
    std::set<std::string> listed_paths;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const purlane::ModuleInfo &m = listed[i];
        listed_paths.insert(m.path);
        if (taken[i])
            continue;
        // The reason is reported only when it differs from the last one recorded for this path, so
        // a device that stays unusable the same way is reported once.
        if (!Usable(m)) {
            std::string reason = Reason(m);
            auto it = reported_.find(m.path);
            if (it == reported_.end() || it->second != reason) {
                reported_[m.path] = reason;
                changes.push_back({Change::Kind::Unusable, {}, m.path, reason});
            }
            continue;
        }
        KnownModule *back = nullptr;
        // A serial-named absent module may come back at any path, a path-named one only at its old
        // path; the first match in name order is taken.
        for (auto &[name, known] : modules_) {
            if (known.present || !SameBoard(known, m))
                continue;
            if (known.serial_named || known.path == m.path) {
                back = &known;
                break;
            }
        }
        if (back) {
            reported_.erase(m.path);
            back->present = true;
            back->last_seen = updates_;
            // The path is updated, so a serial-named module that moved keeps its name and Returned
            // carries the new path.
            back->path = m.path;
            back->version = m.version;
            changes.push_back({Change::Kind::Returned, back->name, m.path, {}});
            continue;
        }

        // Room at this path, and in all.
        std::size_t here = 0;
        // Counts every known module at this path, present or absent.
        for (const auto &[name, known] : modules_)
            here += known.path == m.path;
        // Each module forgotten at this path lowers here by one; the loop stops under the limit or
        // when none there may be forgotten. With kMaxNamesPerPath 4 and four names at the path,
        // one absent forgettable module is dropped and here becomes 3.
        while (here >= kMaxNamesPerPath && ForgetOldest(&m.path, may_forget, changes))
            --here;
        // When none may be forgotten the size stays at the limit and the check below refuses the
        // listing.
        if (modules_.size() >= kMaxModules)
            ForgetOldest(nullptr, may_forget, changes);
        if (here >= kMaxNamesPerPath || modules_.size() >= kMaxModules) {
            // When both limits are reached, the per-path reason is the one reported.
            std::string reason = here >= kMaxNamesPerPath
                                     ? "more than " + std::to_string(kMaxNamesPerPath) + " names at this path"
                                     : "more than " + std::to_string(kMaxModules) + " modules";
            if (reported_[m.path] != reason) {
                reported_[m.path] = reason;
                changes.push_back({Change::Kind::Unusable, {}, m.path, reason});
            }
            continue;
        }

        // Clearing the reason means a later refusal at this path is reported again.
        reported_.erase(m.path);
        KnownModule fresh;
        fresh.path = m.path;
        fresh.serial = m.serial;
        fresh.version = m.version;
        fresh.kind = m.kind;
        fresh.relays = m.relays;
        fresh.present = true;
        fresh.last_seen = updates_;
        if (PrintableSerial(m.serial)) {
            std::string safe = SafeLevel(m.SerialText());
            std::string name = SerialName(safe);
            // The serial name is used only when its SafeLevel form is carried by exactly one
            // usable listing in this call, is not kReservedName, and no known module, present or
            // absent, already holds it.
            if (safe_serials[safe] == 1 && name != kReservedName && !NameTaken(name)) {
                fresh.name = name;
                fresh.serial_named = true;
            }
        }
        if (fresh.name.empty()) {
            std::string base = PathName(m.path);
            fresh.name = base;
            // Otherwise the path name, with -2, -3 and so on appended until free; if
            // path-dev_hidraw3 is taken, path-dev_hidraw3-2 is tried next.
            for (int n = 2; NameTaken(fresh.name); ++n)
                fresh.name = base + "-" + std::to_string(n);
        }
        changes.push_back({Change::Kind::Added, fresh.name, fresh.path, {}});
        modules_.emplace(fresh.name, std::move(fresh));
    }

    // Forget reasons for paths no longer listed, so that they are told
    // again if the device comes back the same way.
    for (auto it = reported_.begin(); it != reported_.end();)
        it = listed_paths.count(it->first) ? std::next(it) : reported_.erase(it);
    // Changes come in processing order: Gone first, then for each listing any Forgotten before its
    // Added, Returned or Unusable.
    return changes;
}

// Nullptr for an unknown name; the pointer refers into modules_ and is not valid once Update
// forgets that module.
const KnownModule *Registry::Find(const std::string &name) const
{
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : &it->second;
}

} // namespace purlaned
