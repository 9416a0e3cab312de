/*
 * virtual_file_lock.cpp - file locks, replacing a file in one step and the
 * temporary folder, on Windows and on the other systems.
 */
#include "virtual_file_lock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vm {

namespace {

/* How often a timed lock wait tries again. */
constexpr unsigned kLockPollMs = 2;

} // namespace

// Destruction gives the lock back, so a FileLock going out of scope never leaves the file locked.
FileLock::~FileLock()
{
    Release();
}

// The moved-from object is left holding kNone, so its destructor releases nothing and the lock
// keeps a single owner.
FileLock::FileLock(FileLock &&other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock &FileLock::operator=(FileLock &&other) noexcept
{
    // Without this check, self-assignment would release the lock and then take back kNone,
    // dropping the lock.
    if (this != &other) {
        Release();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

FileLock::Result FileLock::Take(const std::string &path)
{
    return Lock(path, true);
}

FileLock::Result FileLock::TryFor(const std::string &path, unsigned timeout_ms)
{
    /* One open file for all the tries: under Wine every handle closed on a
     * file another process holds a lock on keeps a descriptor of the Wine
     * server's until that lock goes, so opening anew at each try would
     * drain the server's descriptors while a neighbour holds its module
     * (every file open in every Wine program then fails). */
    Release();
    const std::intptr_t h = OpenFile(path);
    if (h == kNone)
        return Result::Failed;
    // The deadline is checked only after a Busy try, so a timeout of 0 still makes one try; with
    // 10 ms and 2 ms between tries, about five or six tries happen before Busy is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const Result r = LockOpen(h, false);
        if (r == Result::Taken) {
            handle_ = h;
            return r;
        }
        // Failed ends the loop without retrying; the file is closed on every path that does not
        // keep the lock.
        if (r != Result::Busy || std::chrono::steady_clock::now() >= deadline) {
            CloseFile(h);
            return r;
        }
        SleepMs(kLockPollMs);
    }
}

void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

FileLock::Result FileLock::Lock(const std::string &path, bool wait)
{
    // Any lock this object already holds is given up first, so one object holds at most one lock
    // file.
    Release();
    const std::intptr_t h = OpenFile(path);
    if (h == kNone)
        return Result::Failed;
    const Result r = LockOpen(h, wait);
    if (r == Result::Taken)
        handle_ = h;
    else
        CloseFile(h);
    return r;
}

std::intptr_t FileLock::OpenFile(const std::string &path)
{
#ifdef _WIN32
    // OPEN_ALWAYS creates the lock file when missing, and the sharing flags let other processes
    // open, write or delete it while it is locked.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? kNone : reinterpret_cast<std::intptr_t>(h);
#else
    // O_CLOEXEC keeps started programs from inheriting the descriptor, which with flock would also
    // carry the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd < 0 ? kNone : fd;
#endif
}

FileLock::Result FileLock::LockOpen(std::intptr_t file, bool wait)
{
#ifdef _WIN32
    OVERLAPPED at{};
    // Only the first byte is locked; every FileLock locks that same byte, which is enough to
    // exclude each other.
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(reinterpret_cast<HANDLE>(file), flags, 0, 1, 0, &at))
        return Result::Taken;
    const DWORD error = GetLastError();
    // A held lock shows as ERROR_LOCK_VIOLATION or ERROR_IO_PENDING; both count as Busy, anything
    // else as Failed.
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Result::Busy
                                                                       : Result::Failed;
#else
    // A signal that interrupts a waiting flock makes it try again; EWOULDBLOCK comes from the
    // non-blocking form and means another holder.
    while (::flock(static_cast<int>(file), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    return Result::Taken;
#endif
}

void FileLock::CloseFile(std::intptr_t file)
{
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(file));
#else
    ::close(static_cast<int>(file));
#endif
}

bool FileLock::Read(void *data, std::size_t size) const
{
    // Zeroing first makes bytes past the end of a shorter file read as zero; a short read still
    // succeeds.
    std::memset(data, 0, size);
    if (handle_ == kNone)
        return false;
#ifdef _WIN32
    OVERLAPPED at{};
    DWORD got = 0;
    // The zeroed OVERLAPPED reads from offset 0; end of file counts as success.
    return ReadFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(size), &got, &at) ||
           GetLastError() == ERROR_HANDLE_EOF;
#else
    // pread reads from offset 0 without moving the file position.
    return ::pread(static_cast<int>(handle_), data, size, 0) >= 0;
#endif
}

bool FileLock::Write(const void *data, std::size_t size) const
{
    if (handle_ == kNone)
        return false;
#ifdef _WIN32
    OVERLAPPED at{};
    DWORD put = 0;
    // The write goes to offset 0 and does not shorten the file, so bytes beyond size stay as they
    // were.
    return WriteFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(size), &put, &at) &&
           put == size;
#else
    return ::pwrite(static_cast<int>(handle_), data, size, 0) == static_cast<ssize_t>(size);
#endif
}

void FileLock::Release()
{
    if (handle_ == kNone)
        return;
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    // The byte LockOpen locked is unlocked before the handle closes.
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
#else
    ::close(static_cast<int>(handle_)); /* closing the descriptor unlocks */
#endif
    // kNone marks the object as holding nothing, so a second Release and the destructor do
    // nothing.
    handle_ = kNone;
}

bool ReadWhole(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    text.clear();
    // A file that cannot be opened reads as empty and counts as success.
    if (!in)
        return true;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ReplaceWhole(const std::string &path, const std::string &text)
{
    // The text goes to "<path>.new" first; if writing it fails, the existing file stays untouched.
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out)
            return false;
    }
    /* Replace in one step, so a reader never sees a half-written file. */
#ifdef _WIN32
    return MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    // On POSIX systems rename replaces the target in one step.
    return std::rename(fresh.c_str(), path.c_str()) == 0;
#endif
}

std::string TempFolder()
{
#ifdef _WIN32
    const char *dir = std::getenv("TEMP");
    if (dir != nullptr && dir[0] != '\0')
        return std::string(dir) + "\\";
#else
    const char *dir = std::getenv("TMPDIR");
    if (dir != nullptr && dir[0] != '\0')
        return std::string(dir) + "/";
#endif
    // When the variable is unset or empty, the folder is /tmp/.
    return "/tmp/";
}

} // namespace vm
