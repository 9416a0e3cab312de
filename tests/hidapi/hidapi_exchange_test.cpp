// Exchanges through the real hidapi backend, its lock and its session store
// and the real core, with only hidapi's device I/O replaced: this program
// defines hid_init, hid_enumerate, hid_open_path, hid_write, hid_read_timeout
// and hid_close, and its definitions win over the shared library's. It also
// counts the backend's reads of a node's ACL (acl_get_fd, passed on to
// libacl), which allocate.
//
// The stand-in module lives in files, so that several processes share it as
// they share a real one: a regular file stands in for the device node (the
// lock opens it as it would open /dev/hidrawN); requests are appended to one
// log and replies to another, and every opened read handle reads the reply
// log from where it stood when it was opened, as every open hidraw file gets
// every input report that arrives after its open. A responder thread answers
// the requests in order, like the module; it can be silent (a request gets
// no answer, ever) or hold each answer back until the next request comes (a
// reply still on its way when its reader gave up or died).
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "purlane.h"

using purlane::core::Module;

// Blocks from operator new still in use: the lock objects and the stand-in's
// handles come from it.
std::atomic<long> g_live_blocks{0};

void *operator new(std::size_t n)
{
    void *p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        std::abort();
    ++g_live_blocks;
    return p;
}
void operator delete(void *p) noexcept
{
    if (p != nullptr)
        --g_live_blocks;
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
using purlane::core::Report;

namespace {

constexpr int kBytes = 64; // a report without its ID byte

// The stand-in's time runs this much faster than the bound a read asks for
// (a quarter second is still far beyond a busy machine's scheduling delays).
constexpr int kTimeScale = 4;

std::string g_dir; // the stand-in module's files

std::string At(const char *name) { return g_dir + "/" + name; }

ino_t InodeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

off_t SizeOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

struct FakeHandle {
    int replies = -1;
    off_t offset = 0; // next reply this handle reads
    ino_t node = 0;   // the node it was opened on
};

bool Gone(const FakeHandle &h) { return InodeOf(At("hidraw0")) != h.node; }

} // namespace

extern "C" {

int hid_init(void) { return 0; }

struct hid_device_info *hid_enumerate(unsigned short, unsigned short)
{
    static hid_device_info info;
    static char path[128];
    std::snprintf(path, sizeof path, "%s/hidraw0", g_dir.c_str());
    info = {};
    info.path = path;
    info.vendor_id = 0x04D8;
    info.product_id = 0x003F;
    info.release_number = 0x0100;
    struct stat st;
    return stat(path, &st) == 0 ? &info : nullptr;
}

void hid_free_enumeration(struct hid_device_info *) {}

hid_device *hid_open_path(const char *path)
{
    const ino_t node = InodeOf(path);
    const int replies = open(At("replies").c_str(), O_RDONLY | O_CLOEXEC);
    if (node == 0 || replies < 0)
        return nullptr;
    auto h = std::make_unique<FakeHandle>(FakeHandle{replies, SizeOf(replies), node});
    return reinterpret_cast<hid_device *>(h.release());
}

void hid_close(hid_device *dev)
{
    const std::unique_ptr<FakeHandle> h(reinterpret_cast<FakeHandle *>(dev));
    close(h->replies);
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    const auto *h = reinterpret_cast<FakeHandle *>(dev);
    if (Gone(*h) || length != kBytes + 1)
        return -1;
    const int fd = open(At("requests").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool ok = fd >= 0 && write(fd, data + 1, kBytes) == kBytes;
    close(fd);
    return ok ? static_cast<int>(length) : -1;
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    auto *h = reinterpret_cast<FakeHandle *>(dev);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(milliseconds * 1000 / kTimeScale);
    for (;;) {
        if (Gone(*h))
            return -1;
        if (SizeOf(h->replies) >= h->offset + kBytes) {
            std::array<unsigned char, kBytes> report{};
            if (pread(h->replies, report.data(), kBytes, h->offset) != kBytes)
                return -1;
            h->offset += kBytes;
            std::memcpy(data, report.data(), length < kBytes ? length : kBytes);
            return static_cast<int>(length < kBytes ? length : kBytes);
        }
        if (std::chrono::steady_clock::now() >= until)
            return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::atomic<int> g_acl_reads{0};

acl_t acl_get_fd(int fd)
{
    ++g_acl_reads;
    static const auto real = reinterpret_cast<acl_t (*)(int)>(dlsym(RTLD_NEXT, "acl_get_fd"));
    return real != nullptr ? real(fd) : nullptr;
}

} // extern "C"

namespace {

// Requests the module received so far.
int RequestCount()
{
    struct stat st;
    return stat(At("requests").c_str(), &st) == 0 ? static_cast<int>(st.st_size / kBytes) : 0;
}

// HoldUntilNext holds the answer to the next request back until another
// request has come, then answers as usual.
enum class Mode { Answer, Silent, HoldUntilNext };

// Answers the requests in the log in order, as the module does.
class Responder {
public:
    // Answers the requests from the @p first one on; -1: from those to come.
    // Starts in @p start: a request already in the log is answered as that
    // mode says, not as the mode set after the thread started.
    // Both paths are made here: the thread allocates nothing, so a count of
    // the blocks in use never catches one of its temporaries.
    explicit Responder(int first = -1, Mode start = Mode::Answer)
        : mode(start), first_(first >= 0 ? first : RequestCount()), requests_(At("requests")),
          replies_(At("replies")), thread_([this] { Run(); })
    {
    }
    ~Responder()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<Mode> mode{Mode::Answer};
    std::atomic<int> delay_us{0};
    std::array<std::atomic<int>, 2> relay{};

private:
    void Run()
    {
        const int requests = open(requests_.c_str(), O_RDONLY | O_CLOEXEC);
        off_t next = off_t{first_} * kBytes;
        while (!stop_) {
            const off_t size = SizeOf(requests);
            const Mode m = mode;
            // Held back: answered only once a later request has come.
            if (size < next + kBytes || (m == Mode::HoldUntilNext && size < next + 2 * kBytes)) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            std::array<unsigned char, kBytes> q{};
            if (pread(requests, q.data(), kBytes, next) != kBytes)
                break;
            next += kBytes;
            if (m == Mode::Silent)
                continue;
            if (m == Mode::HoldUntilNext)
                mode = Mode::Answer; // the one held back goes now, in its order
            if (delay_us > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            Answer(q);
        }
        close(requests);
    }

    void Answer(const std::array<unsigned char, kBytes> &q)
    {
        std::array<unsigned char, kBytes> r{};
        r[0] = q[0];
        switch (q[0]) {
        case CMD_GET_SERIAL: r[1] = 3; std::memcpy(&r[2], "S-1", 3); break;
        case CMD_WRITE_RELAY: relay[q[1] & 1] = q[2]; r[1] = 1; break;
        case CMD_READ_RELAY: r[1] = q[1]; r[2] = static_cast<unsigned char>(relay[q[1] & 1]); break;
        case CMD_IDENTIFY: r[1] = MODULE_SIGNATURE; break;
        case CMD_GET_VERSION: r[1] = 7; break;
        default: break;
        }
        const int fd = open(replies_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        (void)!write(fd, r.data(), kBytes);
        close(fd);
    }

    int first_;
    std::string requests_;
    std::string replies_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Waits until @p n requests are in the log, while @p child (the process
// meant to send them) lives; false, saying how it ended, when it ended first.
::testing::AssertionResult WaitForRequests(int n, pid_t child)
{
    int status = 0;
    while (RequestCount() < n) {
        if (waitpid(child, &status, WNOHANG) == child)
            return ::testing::AssertionFailure()
                   << "the process ended before its request: "
                   << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ::testing::AssertionSuccess();
}

void MakeFile(const std::string &path, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    fchmod(fd, mode);
    close(fd);
}

class HidapiExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/purlane-exchange-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_dir = dir;
        chmod(dir, 0755);
        MakeFile(At("hidraw0"), 0600);
        MakeFile(At("requests"), 0644);
        MakeFile(At("replies"), 0644);
        node_ = At("hidraw0");
    }
    void TearDown() override
    {
        for (const char *f : {"hidraw0", "requests", "replies"})
            std::remove(At(f).c_str());
        rmdir(g_dir.c_str());
    }

    // A module handle on the stand-in, opened as prl_open does.
    void OpenModule(Module &m) { ASSERT_EQ(m.Open(node_.c_str()), PRL_OPEN_OK); }

    std::string node_;
};

// A holder killed between its request and its reply costs one catch-up; no
// later call takes its reply, and the handle is not shifted afterwards.
TEST_F(HidapiExchange, HolderKilledMidExchange)
{
    // The holder is forked while this process has one thread, before the
    // handle below starts its writer: under AddressSanitizer a child forked
    // while that thread was still starting sometimes could not run a writer
    // of its own. It waits for the handle to be open first.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1)
            _exit(1);
        Module c;
        if (c.Open(node_.c_str()) != PRL_OPEN_OK)
            _exit(2);
        purlane::core::SetRelay(c, 2, true); // waits for a reply until killed
        _exit(3);
    }
    ASSERT_GT(child, 0);
    close(go[0]);
    Module m;
    OpenModule(m);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    ASSERT_TRUE(WaitForRequests(1, child));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    Responder module(0, Mode::HoldUntilNext); // the dead holder's reply is on its way
    EXPECT_EQ(purlane::core::SetRelay(m, 1, true), PRL_OK);
    bool on = false;
    EXPECT_EQ(purlane::core::GetRelay(m, 1, on), PRL_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(purlane::core::GetRelay(m, 2, on), PRL_OK);
    EXPECT_TRUE(on);
    unsigned char version = 0;
    EXPECT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
    EXPECT_EQ(version, 7);
    EXPECT_EQ(module.relay[0], 1);
}

// A late reply is never taken for a later request of the same kind, by the
// same handle or by another; the dead holder's case above without the kill.
TEST_F(HidapiExchange, LateReplyIsNeverTakenForALaterOne)
{
    Module a, b;
    OpenModule(a);
    OpenModule(b);
    Responder module;
    module.mode = Mode::HoldUntilNext;
    EXPECT_EQ(purlane::core::SetRelay(a, 2, true), PRL_E_TIMEOUT);
    // chmod changes the node's ctime; the record of what is on its way stays.
    ASSERT_EQ(chmod(node_.c_str(), 0660), 0);
    EXPECT_EQ(purlane::core::SetRelay(b, 1, true), PRL_OK);
    bool on = false;
    for (Module *m : {&b, &a}) {
        EXPECT_EQ(purlane::core::GetRelay(*m, 1, on), PRL_OK);
        EXPECT_TRUE(on);
    }
    EXPECT_EQ(module.relay[1], 1);
}

// A silent spell of any length ends with the first call after the module
// answers again: through a handle and through the six functions.
TEST_F(HidapiExchange, SilentSpellNeverOutlivesTheModulesReturn)
{
    Responder module;
    ASSERT_EQ(PRL_Connect(), 1);
    Module m;
    OpenModule(m);
    module.mode = Mode::Silent;
    unsigned char version = 0;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(purlane::core::GetVersion(m, version), PRL_E_TIMEOUT);
        EXPECT_EQ(PRL_ReadRele(1), RELAY_ERROR);
    }
    module.mode = Mode::Answer;
    EXPECT_EQ(PRL_GetVersion(), 7);
    EXPECT_EQ(PRL_WriteRele(2, 1), 1);
    EXPECT_EQ(PRL_ReadRele(2), RELAY_ON);
    EXPECT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
    EXPECT_EQ(version, 7);
    bool on = false;
    EXPECT_EQ(purlane::core::GetRelay(m, 2, on), PRL_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(PRL_Disconnect(), 1);
}

// While the six functions are connected, the library keeps no heap block
// of its own: what stays allocated is what the two channels are made of
// (hidapi's handles, and the write channel's writer).
TEST_F(HidapiExchange, ConnectionKeepsNoHeapBlockButItsChannels)
{
    Responder module;
    const auto in_use = [] { return g_live_blocks.load(); };
    long base = in_use();
    prl_channel w = prl_dev_open(node_.c_str(), PRL_ACCESS_WRITE);
    prl_channel r = prl_dev_open(node_.c_str(), PRL_ACCESS_READ);
    const long channels = in_use() - base;
    ASSERT_GE(channels, 2);
    prl_dev_close(r);
    prl_dev_close(w);
    base = in_use();
    ASSERT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(in_use() - base, channels);
    EXPECT_EQ(PRL_Disconnect(), 1);
}

// Reading the node's ACL allocates: it is read when a session starts and at
// the first turn after the node changed, never in every exchange.
TEST_F(HidapiExchange, NodesAclIsReadOnlyWhenItChanges)
{
    Responder module;
    Module m;
    const int before_open = g_acl_reads;
    OpenModule(m);
    EXPECT_EQ(g_acl_reads - before_open, 1) << "the session's start";
    const auto reads_in_exchanges = [&m] {
        const int before = g_acl_reads;
        unsigned char version = 0;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
        return g_acl_reads - before;
    };
    EXPECT_EQ(reads_in_exchanges(), 0);
    // A change the node's ctime shows (the clock may need a tick to move it).
    struct stat was, now;
    ASSERT_EQ(stat(node_.c_str(), &was), 0);
    for (mode_t mode = 0660; stat(node_.c_str(), &now) == 0 && now.st_ctim.tv_sec == was.st_ctim.tv_sec &&
                             now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
         mode ^= 0060)
        ASSERT_EQ(chmod(node_.c_str(), mode), 0);
    EXPECT_EQ(reads_in_exchanges(), 1) << "shared anew once";
    EXPECT_EQ(reads_in_exchanges(), 0);
}

// A module plugged in anew at the same path: the old handle says unplugged,
// every time, and leaves the new node's exchanges alone.
TEST_F(HidapiExchange, ReplugAtTheSamePathIsUnplugged)
{
    Responder module;
    Module old;
    OpenModule(old);
    unsigned char version = 0;
    ASSERT_EQ(purlane::core::GetVersion(old, version), PRL_OK);
    std::remove(node_.c_str());
    MakeFile(node_, 0600);
    Module fresh;
    OpenModule(fresh);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(purlane::core::GetVersion(old, version), PRL_E_UNPLUGGED);
        EXPECT_EQ(purlane::core::GetVersion(fresh, version), PRL_OK);
    }
    const int before = RequestCount();
    EXPECT_EQ(purlane::core::SetRelay(fresh, 1, true), PRL_OK);
    EXPECT_EQ(RequestCount() - before, 1) << "no catch-up: nothing was outstanding";
}

// The published session file, found as a holder finds it.
std::string SessionFile(const std::string &node)
{
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    auto published = [fd](off_t start, off_t span) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = start;
        fl.l_len = span;
        return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? fl.l_start - start : -1;
    };
    const off_t dir = published(off_t{1} << 56, off_t{1} << 40);
    const off_t file = published(off_t{1} << 60, off_t{1} << 60);
    close(fd);
    if (dir < 0 || file < 0)
        return {};
    char path[160];
    snprintf(path, sizeof path, "/dev/shm/purlane-%llx-%llx-%010llx/%015llx",
             static_cast<unsigned long long>(st.st_rdev), static_cast<unsigned long long>(st.st_ino),
             static_cast<unsigned long long>(dir), static_cast<unsigned long long>(file));
    return path;
}

// A session file that is truncated, foreign or gone never crashes a holder
// and never lets a late reply through: every exchange then catches up.
TEST_F(HidapiExchange, DamagedStoreKeepsTheProtection)
{
    const std::vector<std::pair<const char *, void (*)(const std::string &)>> damages = {
        {"truncated", [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 3), 0); }},
        {"foreign", [](const std::string &f) {
             const int fd = open(f.c_str(), O_WRONLY);
             const char junk[16] = "not a record!!!";
             ASSERT_EQ(pwrite(fd, junk, sizeof junk, 0), 16);
             close(fd);
         }},
        {"removed", [](const std::string &f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
    };
    for (const auto &[name, damage] : damages) {
        SCOPED_TRACE(name);
        Module a, b;
        OpenModule(a);
        OpenModule(b);
        const std::string store = SessionFile(node_);
        ASSERT_FALSE(store.empty()) << "a session is published on the node";
        Responder module;
        module.mode = Mode::HoldUntilNext;
        EXPECT_EQ(purlane::core::SetRelay(a, 2, true), PRL_E_TIMEOUT);
        damage(store);
        Module c; // one that joins after the damage
        OpenModule(c);
        EXPECT_EQ(purlane::core::SetRelay(b, 1, true), PRL_OK);
        bool on = false;
        for (Module *m : {&a, &b, &c}) {
            EXPECT_EQ(purlane::core::GetRelay(*m, 1, on), PRL_OK);
            EXPECT_TRUE(on);
        }
        EXPECT_EQ(module.relay[1], 1);
        EXPECT_EQ(purlane::core::SetRelay(a, 1, false), PRL_OK);
    }
}

// Someone who cannot open the node cannot affect its exchanges: a second
// account tries every shared object it can reach, and squats the names a
// holder could be expected to use.
TEST_F(HidapiExchange, UserWhoCannotOpenTheNodeCannotTouchItsExchanges)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account (uid 65534)";
    Module m;
    OpenModule(m);
    {
        Responder module; // the module in use before the stranger comes
        unsigned char version = 0;
        ASSERT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
    }
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        if (open(node_.c_str(), O_RDONLY) >= 0)
            _exit(3); // the fixture is wrong: the stranger could open the node
        // Every name a holder could use, squatted with "everything outstanding".
        std::string squat = "/dev/shm/purlane-lock";
        for (char c : node_)
            squat += c == '/' ? '_' : c;
        std::vector<std::string> targets = {squat};
        if (DIR *d = opendir("/dev/shm")) {
            while (const dirent *e = readdir(d))
                if (std::strncmp(e->d_name, "purlane", 7) == 0)
                    targets.push_back(std::string("/dev/shm/") + e->d_name);
            closedir(d);
        }
        // The ranges of every lock are public (/proc/locks): a name built
        // from any large offset, in every session directory it can see.
        if (FILE *locks = std::fopen("/proc/locks", "r")) {
            char line[256];
            const std::size_t dirs = targets.size();
            while (std::fgets(line, sizeof line, locks) != nullptr) {
                unsigned long long start = 0;
                char *last = std::strrchr(line, ' ');
                char *before = last != nullptr ? last : line;
                while (before > line && before[-1] == ' ')
                    --before;
                while (before > line && before[-1] != ' ')
                    --before;
                if (std::sscanf(before, "%llu", &start) != 1 || start < (1ull << 60))
                    continue;
                char name[32];
                std::snprintf(name, sizeof name, "/%015llx", start - (1ull << 60));
                for (std::size_t d = 1; d < dirs; ++d)
                    targets.push_back(targets[d] + name);
            }
            std::fclose(locks);
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const std::string t = targets[i];
            if (DIR *d = opendir(t.c_str())) { // a directory it could list
                while (const dirent *e = readdir(d))
                    targets.push_back(t + "/" + e->d_name);
                closedir(d);
            }
            int fd = open(t.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) // squatted (O_CREAT on a file that
                fd = open(t.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); // exists may be refused)
            if (fd < 0)
                continue;
            // Whatever header there is stays; everything after it says "all
            // outstanding, all taken".
            unsigned char all[56];
            std::memset(all, 0xFF, sizeof all);
            (void)!pwrite(fd, all, sizeof all, 8);
            close(fd);
            if (t != squat)
                (void)!truncate(t.c_str(), 0);
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    Responder module;
    Module late; // also one that opens after the stranger
    OpenModule(late);
    const int before = RequestCount();
    for (Module *h : {&m, &late}) {
        EXPECT_EQ(purlane::core::SetRelay(*h, 1, true), PRL_OK);
        bool on = false;
        EXPECT_EQ(purlane::core::GetRelay(*h, 1, on), PRL_OK);
        EXPECT_TRUE(on);
    }
    EXPECT_EQ(RequestCount() - before, 4) << "no catch-up: the stranger changed nothing";
    std::string squat = "/dev/shm/purlane-lock";
    for (char c : node_)
        squat += c == '/' ? '_' : c;
    std::remove(squat.c_str());
}

// A second account that can open the node but not the holders' file (one
// let in after the session started): while it is there every
// exchange catches up first (two probes: the record cannot say what it
// sent), and once seen, its death between a request and its reply still
// costs a catch-up, never a wrong reply.
TEST_F(HidapiExchange, StrangerToTheStoreIsCaughtUpWith)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account (uid 65534)";
    Module m;
    OpenModule(m);
    unsigned char version = 0;
    {
        Responder module;
        ASSERT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
    }
    // Only now may the stranger open the node: the file predates that.
    ASSERT_EQ(chmod(node_.c_str(), 0666), 0);
    ASSERT_EQ(chmod(At("requests").c_str(), 0666), 0); // and write to the module
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        Module c;
        if (c.Open(node_.c_str()) != PRL_OPEN_OK)
            _exit(3);
        char byte = 'r';
        (void)!write(ready[1], &byte, 1);
        (void)!read(go[0], &byte, 1);
        purlane::core::SetRelay(c, 2, true); // killed while it waits
        _exit(4);
    }
    ASSERT_GT(child, 0);
    close(ready[1]); // a child that ends early ends the wait below
    ready[1] = -1;
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the stranger ended before it was ready";
    {
        Responder module;
        const int before = RequestCount();
        ASSERT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
        EXPECT_EQ(RequestCount() - before, 3) << "a two-probe catch-up while the stranger is there";
    }
    const int before = RequestCount();
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    while (RequestCount() < before + 1 && waitpid(child, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(RequestCount(), before + 1) << "the stranger's request went out";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], go[0], go[1]})
        close(fd);

    // From the stranger's request on, its reply still on its way.
    Responder module(before, Mode::HoldUntilNext);
    EXPECT_EQ(purlane::core::SetRelay(m, 1, true), PRL_OK);
    bool on = false;
    EXPECT_EQ(purlane::core::GetRelay(m, 1, on), PRL_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(purlane::core::GetRelay(m, 2, on), PRL_OK);
    EXPECT_EQ(on, module.relay[1] == 1);
    const int settled = RequestCount();
    EXPECT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
    EXPECT_EQ(RequestCount() - settled, 1) << "no stranger left, no catch-up";
}

// Grants uid 65534 the node through a named entry of its ACL, as logind
// grants the seat's user a device beside a service's group.
void GrantNodeToSecondAccount(const std::string &node)
{
    const std::string grant = "setfacl -m u:65534:rw " + node;
    ASSERT_EQ(std::system(grant.c_str()), 0) << grant;
}

// Whether a lock object that cannot use the session file is open on the node.
bool StrangerPresent(const std::string &node)
{
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 2;
    fl.l_len = 1;
    const bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

// A forked process acting as uid 65534, stepped through pipes: it says
// "ready" at each step and waits for "go" before the next.
class SecondAccount {
public:
    template <typename Steps> explicit SecondAccount(Steps steps)
    {
        if (pipe(ready_) != 0 || pipe(go_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            _exit(steps(*this));
        }
        // Only the child writes "ready": a child that ends early ends the
        // test's wait for it.
        close(ready_[1]);
        ready_[1] = -1;
    }
    ~SecondAccount()
    {
        for (int fd : {ready_[0], ready_[1], go_[0], go_[1]})
            close(fd);
    }
    // In the child: tell the test this step is reached and wait for its go.
    void Step()
    {
        char byte = 'r';
        (void)!write(ready_[1], &byte, 1);
        (void)!read(go_[0], &byte, 1);
    }
    // In the test: wait for the child's next step, then let it go on.
    bool Reached()
    {
        char byte = 0;
        return pid_ > 0 && read(ready_[0], &byte, 1) == 1;
    }
    void Go()
    {
        const char byte = 'g';
        (void)!write(go_[1], &byte, 1);
    }
    // The child's exit code; -1 when it did not exit by itself.
    int Finish()
    {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Whoever may open the node for reading and writing may open the holders'
// file, and nobody else: the node's owner, its group, the others and its
// named users and groups alike, its mask applied.
TEST_F(HidapiExchange, WhoMayOpenTheNodeMayOpenTheRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account (uid 65534)";
    struct Case {
        const char *change; // a shell command on the node ("$0"), made 0600 and root's
        bool opens;
    };
    const Case cases[] = {
        {"setfacl -m u:65534:rw \"$0\"", true},
        {"setfacl -m g:65534:rw \"$0\"", true},
        {"chown 65534 \"$0\"", true},
        {"chgrp 65534 \"$0\" && chmod 0660 \"$0\"", true},
        {"chmod 0666 \"$0\"", true},
        {"setfacl -m u:65534:r \"$0\"", false},
        {"setfacl -m u:65534:rw,m::r \"$0\"", false},
        // The group bits of the mode are the mask's: the group itself may not.
        {"chgrp 65534 \"$0\" && setfacl -m g::-,u:1234:rw \"$0\"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        std::remove(node_.c_str());
        MakeFile(node_, 0600);
        const std::string change = std::string("sh -c '") + c.change + "' " + node_;
        ASSERT_EQ(std::system(change.c_str()), 0);
        Module m;
        OpenModule(m);
        const std::string store = SessionFile(node_);
        ASSERT_FALSE(store.empty());
        SecondAccount other([&](SecondAccount &) {
            const int node = open(node_.c_str(), O_RDWR | O_CLOEXEC);
            const int file = open(store.c_str(), O_RDWR | O_CLOEXEC);
            return (node >= 0 ? 2 : 0) | (file >= 0 ? 1 : 0);
        });
        const int opened = other.Finish();
        ASSERT_EQ((opened & 2) != 0, c.opens) << "the fixture: whether it may open the node";
        EXPECT_EQ((opened & 1) != 0, c.opens) << "whether it may open the holders' file";
    }
}

// A second account that reaches the node only through a named ACL entry
// shares the holders' record: it is no stranger, and its whole life passing
// between two turns of a holder, its reply still on its way, costs that
// holder one catch-up, never a reply taken for its own.
TEST_F(HidapiExchange, AclUserSharesTheRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account (uid 65534)";
    ASSERT_EQ(chmod(At("requests").c_str(), 0666), 0); // it may write to the module
    GrantNodeToSecondAccount(node_);
    Module m;
    OpenModule(m);
    unsigned char version = 0;
    {
        Responder module;
        ASSERT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
    }
    const int before = RequestCount();
    SecondAccount other([this](SecondAccount &self) {
        Module c;
        if (c.Open(node_.c_str()) != PRL_OPEN_OK)
            return 3;
        self.Step();
        return purlane::core::SetRelay(c, 2, true) == PRL_E_TIMEOUT ? 0 : 4;
    });
    ASSERT_TRUE(other.Reached());
    EXPECT_FALSE(StrangerPresent(node_)) << "the ACL's user joined the session";
    Responder module(before);
    module.mode = Mode::HoldUntilNext; // its reply is still on its way when it ends
    other.Go();
    ASSERT_EQ(other.Finish(), 0);
    ASSERT_EQ(RequestCount(), before + 1) << "its request went out";

    EXPECT_EQ(purlane::core::SetRelay(m, 1, true), PRL_OK);
    EXPECT_EQ(RequestCount() - before, 3) << "its request, a catch-up, then the holder's";
    bool on = false;
    EXPECT_EQ(purlane::core::GetRelay(m, 1, on), PRL_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(purlane::core::GetRelay(m, 2, on), PRL_OK);
    EXPECT_TRUE(on) << "its own request did reach the module";
}

// The node's ACL gains a user after the session started (the seat passed to
// another user): the next turn of the file's owner shares the file with it,
// whether it opened the module before that turn (a stranger until its next
// open) or opens it after.
TEST_F(HidapiExchange, UserAddedToTheNodesAclLaterJoinsTheSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account (uid 65534)";
    for (const bool turn_first : {true, false}) {
        SCOPED_TRACE(turn_first ? "a turn of the owner before it opens" : "it opens first");
        std::remove(node_.c_str());
        MakeFile(node_, 0600);
        Responder module;
        Module m;
        OpenModule(m); // the session starts while the node is this user's alone
        GrantNodeToSecondAccount(node_);
        unsigned char version = 0;
        if (turn_first) {
            ASSERT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
        }
        SecondAccount other([this](SecondAccount &self) {
            for (int open = 0; open < 2; ++open) {
                Module c;
                if (c.Open(node_.c_str()) != PRL_OPEN_OK)
                    return 3;
                self.Step();
            }
            return 0;
        });
        ASSERT_TRUE(other.Reached());
        EXPECT_EQ(StrangerPresent(node_), !turn_first) << "at its first open";
        ASSERT_EQ(purlane::core::GetVersion(m, version), PRL_OK);
        other.Go();
        ASSERT_TRUE(other.Reached());
        EXPECT_FALSE(StrangerPresent(node_)) << "at its next open";
        other.Go();
        EXPECT_EQ(other.Finish(), 0);
    }
}

// One handle exchanging back to back does not starve another: each of the
// other's calls waits at most a few of the busy one's exchanges.
TEST_F(HidapiExchange, BusyNeighbourLetsOthersTakeTheirTurn)
{
    Responder module;
    module.delay_us = 2000;
    Module busy, other;
    OpenModule(busy);
    OpenModule(other);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread neighbour([&] {
        unsigned char v = 0;
        while (!stop) {
            if (purlane::core::GetVersion(busy, v) == PRL_OK)
                ++done;
        }
    });
    while (done < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int worst = 0;
    for (int i = 0; i < 10; ++i) {
        const int start = done;
        bool on = false;
        EXPECT_EQ(purlane::core::GetRelay(other, 1, on), PRL_OK);
        worst = std::max(worst, done - start);
    }
    stop = true;
    neighbour.join();
    std::printf("busy neighbour: at most %d of its exchanges during one call of the other\n", worst);
    EXPECT_LE(worst, 3) << "neighbour's exchanges during one call of the other";
}

} // namespace
