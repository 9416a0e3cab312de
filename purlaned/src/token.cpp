/*
 * Finds, reads or creates the file that holds the HTTP API token. When stat reports the file
 * missing, LoadOrMakeToken creates it exclusively and writes a random hex token, handing the file
 * to a group when that group exists. Otherwise it reads the first line with ReadSecretLine, checks
 * it with CleanToken and adds a warning when other users may read or write the file.
 * DefaultTokenPath picks the file's location from the directories passed in.
 */
#include "token.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fd.hpp"
#include "settings.hpp"

namespace purlaned {

namespace {

// Each byte becomes two hex digits, so a made token has 48 characters.
constexpr std::size_t kRandomBytes = 24; // 48 hex digits

bool MakeRandomToken(std::string &token)
{
    unsigned char bytes[kRandomBytes];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted; EINTR is retried, and any
    // other error or a zero return fails with errno as set.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    token.clear();
    // High nibble first: byte 0xa7 gives "a7".
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return true;
}

// The id of @p name, or false when there is no such group.
bool GroupId(const std::string &name, gid_t &gid)
{
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group *found = nullptr;
    // The buffer doubles while getgrnam_r reports ERANGE; no such group, or any other error,
    // leaves found null.
    while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    gid = found->gr_gid;
    return true;
}

} // namespace

std::string DefaultTokenPath(const char *state_directory, const char *runtime_directory)
{
    // systemd may list several directories, separated by ':'.
    if (state_directory && *state_directory) {
        std::string dir(state_directory);
        return dir.substr(0, dir.find(':')) + "/http-token";
    }
    if (runtime_directory && *runtime_directory)
        return std::string(runtime_directory) + "/purlaned-http-token";
    return {};
}

std::string CleanToken(const std::string &line, std::string &error)
{
    std::string token = line;
    // A fixed three-byte prefix is dropped when present, then trailing spaces, tabs and line ends;
    // each error path returns an empty string with error set.
    if (token.rfind("\xEF\xBB\xBF", 0) == 0)
        token.erase(0, 3);
    std::size_t end = token.find_last_not_of(" \t\r\n");
    token.erase(end == std::string::npos ? 0 : end + 1);
    // Every remaining byte must be visible ASCII, so a space inside the token fails.
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7e) {
            error = "holds a character other than visible ASCII (letters, digits, punctuation)";
            return {};
        }
    if (token.size() < kMinTokenLength) {
        error = "holds a token shorter than " + std::to_string(kMinTokenLength) + " characters";
        return {};
    }
    return token;
}

bool LoadOrMakeToken(const std::string &path, const std::string &group, TokenFile &out, std::string &error)
{
    out = TokenFile{};
    struct stat st{};
    // Only ENOENT leads to creating the file; any other stat failure falls through to reading,
    // which reports its own error.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        std::string token;
        if (!MakeRandomToken(token)) {
            error = std::string("cannot make a token: ") + std::strerror(errno);
            return false;
        }
        // O_EXCL with O_NOFOLLOW refuses an existing file or symlink; EEXIST means another process
        // made it in between, and it is then read below.
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            error = "cannot make token file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (fd) {
            gid_t gid = 0;
            // The group is recorded only when both fchown and the switch to 0640 succeed;
            // otherwise the file stays 0600 and out.group stays empty.
            if (GroupId(group, gid) && fchown(fd.Get(), static_cast<uid_t>(-1), gid) == 0 &&
                fchmod(fd.Get(), 0640) == 0)
                out.group = group;
            const std::string line = token + "\n";
            // A short write or failed fsync closes and removes the file, so no partial token is
            // left for a later start to read.
            if (write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
                fsync(fd.Get()) != 0) {
                error = "cannot write token file " + path + ": " + std::strerror(errno);
                fd.Reset();
                unlink(path.c_str());
                return false;
            }
            out.token = std::move(token);
            out.made = true;
            return true;
        }
        // Made by someone else in between: read it as any other.
    }
    std::string line;
    if (!ReadSecretLine(path, "token file", line, error))
        return false;
    std::string why;
    out.token = CleanToken(line, why);
    if (out.token.empty()) {
        error = "token file " + path + " " + why;
        return false;
    }
    // Only a token that was read gets this check; a file made above is 0600 or 0640.
    out.warning = ExposedSecretWarning(path, "token file");
    return true;
}

std::string ExposedSecretWarning(const std::string &path, const char *what)
{
    struct stat st{};
    // A stat failure, or no read or write bit for others, gives no warning.
    if (stat(path.c_str(), &st) != 0 || !(st.st_mode & (S_IROTH | S_IWOTH)))
        return {};
    return std::string(what) + " " + path + " can be read by every user of this host: chmod o-rw " + path;
}

} // namespace purlaned
