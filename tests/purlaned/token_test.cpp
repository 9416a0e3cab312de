// The HTTP token: read clean from its file, made when missing, and secret
// files that every user may read reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "settings.hpp"
#include "token.hpp"

using namespace purlaned;
namespace fs = std::filesystem;

TEST(Token, CleanedAndChecked)
{
    // Sixteen characters, exactly the shortest length accepted, so the length cases below fall one
    // or more characters short of it.
    const std::string t16 = "abcdefghijklmnop";
    struct Case {
        std::string line, token, error;
    };
    // An empty token means CleanToken must refuse the line. Only a byte-order mark and trailing
    // blanks are stripped; inner, leading, control and non-ASCII bytes are refused.
    const Case cases[] = {
        {t16, t16, ""},
        {"\xEF\xBB\xBF" + t16 + " \t\r", t16, ""}, // a byte-order mark and trailing blanks are no part of it
        {"  " + t16, "", "visible ASCII"},          // leading blanks are: refused, not guessed at
        {"abcdefghijklmno", "", "shorter than 16"},
        {"x", "", "shorter than 16"},
        {"", "", "shorter than 16"},
        {"abcdefgh ijklmnop", "", "visible ASCII"},
        {t16 + "\x7f", "", "visible ASCII"},
        {"\xC3\xA9" + t16, "", "visible ASCII"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(CleanToken(c.line, error), c.token) << c.line;
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.line;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
        // All but two lines contain these letters, so this also holds for refused lines: no error
        // message quotes the line it refused.
        EXPECT_EQ(error.find("abcdefgh"), std::string::npos) << "the content is never in the message";
    }
}

TEST(Token, DefaultPlace)
{
    // A set first argument wins, and its first colon-separated entry gets http-token. If it is
    // empty, the second gets purlaned-http-token; both null give an empty path.
    EXPECT_EQ(DefaultTokenPath("/var/lib/purlaned", "/run/user/1000"), "/var/lib/purlaned/http-token");
    EXPECT_EQ(DefaultTokenPath("/var/lib/purlaned:/var/lib/other", nullptr), "/var/lib/purlaned/http-token");
    EXPECT_EQ(DefaultTokenPath("", "/run/user/1000"), "/run/user/1000/purlaned-http-token");
    EXPECT_EQ(DefaultTokenPath(nullptr, nullptr), "");
}

TEST(Token, MadeOnceThenRead)
{
    // A directory named by the process id keeps concurrent runs of this test apart.
    const fs::path dir = fs::temp_directory_path() / ("purlaned-token-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "token").string();
    TokenFile made, read;
    std::string error;
    // A group that cannot exist makes the file owner-only: the group stays empty and the mode is
    // 0600.
    ASSERT_TRUE(LoadOrMakeToken(path, "no-such-group-for-purlaned", made, error)) << error;
    EXPECT_TRUE(made.made);
    EXPECT_EQ(made.group, ""); // no such group: its owner only
    EXPECT_GE(made.token.size(), kMinTokenLength);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ExposedSecretWarning(path, "token file"), "");

    // A second call finds the file and reads it back: made is false and the token is the same.
    ASSERT_TRUE(LoadOrMakeToken(path, "no-such-group-for-purlaned", read, error)) << error;
    EXPECT_FALSE(read.made);
    EXPECT_EQ(read.token, made.token);
    EXPECT_EQ(read.warning, "");

    // A file readable by everyone still loads, but it sets a warning that must not quote the
    // token.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(LoadOrMakeToken(path, "no-such-group-for-purlaned", read, error)) << error;
    EXPECT_NE(read.warning.find("can be read by every user"), std::string::npos) << read.warning;
    EXPECT_EQ(read.warning.find(made.token), std::string::npos);

    std::ofstream(path) << "short\n";
    EXPECT_FALSE(LoadOrMakeToken(path, "no-such-group-for-purlaned", read, error));
    EXPECT_NE(error.find("shorter than 16"), std::string::npos) << error;
    fs::remove_all(dir);
}

TEST(Token, SecretsOnTheCommandLineAreNotEchoed)
{
    // Each option is refused with exit code 2. The output names the option, the text before '=',
    // but never its value.
    for (const char *arg : {"--mqtt-password=SECRET-xyz", "--mqtt-pass=SECRET-xyz", "--token=SECRET-xyz"}) {
        ParseResult r = ParseArguments({"purlaned", arg}, "host");
        EXPECT_EQ(r.exit_code, 2) << arg;
        EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string(arg).substr(0, std::string(arg).find('='))), std::string::npos)
            << r.output;
    }
}
