// token.hpp - the HTTP API's token: read from its file, or made there when
// the file does not exist yet, readable by the group that may use the
// modules. Secret files that every user may read are reported.
#ifndef PURLANED_TOKEN_HPP
#define PURLANED_TOKEN_HPP

#include <cstddef>
#include <string>

namespace purlaned {

// Shorter tokens are refused: they can be guessed.
constexpr std::size_t kMinTokenLength = 16;
// The group that may open the modules (the udev rule and sysusers.d file
// define it): a token made here is readable by it.
constexpr const char *kModulesGroup = "purlane";

// Where the token lives when no --http-token-file is given: the service's
// state directory under systemd ($STATE_DIRECTORY), else the user's runtime
// directory ($XDG_RUNTIME_DIR). Empty when neither is set.
std::string DefaultTokenPath(const char *state_directory, const char *runtime_directory);

// The token in a file's first line, without a leading byte-order mark and
// trailing blanks. Empty with @p error set (never the content) when it is
// shorter than kMinTokenLength or holds anything but visible ASCII.
std::string CleanToken(const std::string &line, std::string &error);

struct TokenFile {
    std::string token;
    bool made = false;        // a new token was written to the file
    std::string group;        // the group that may read it (empty: its owner only)
    std::string warning;      // e.g. the file is readable by every user
};

// Read the token in @p path, or, when the file does not exist, make a new
// random one there (mode 0640 with group @p group when this process may
// give the file that group, else 0600). False with @p error set otherwise.
bool LoadOrMakeToken(const std::string &path, const std::string &group, TokenFile &out, std::string &error);

// A warning when every user may read (or write) the secret file @p path;
// empty when it is kept as it should be or cannot be looked at.
std::string ExposedSecretWarning(const std::string &path, const char *what);

} // namespace purlaned

#endif
