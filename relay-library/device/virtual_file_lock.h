/*
 * virtual_file_lock.h - what the state file needs of the system: file locks
 * shared between processes, replacing a file in one step, the temporary
 * folder (C++ only). The only part of the virtual boards that differs between
 * Windows and the other systems.
 */
#ifndef PURLANE_VIRTUAL_FILE_LOCK_H
#define PURLANE_VIRTUAL_FILE_LOCK_H

#ifndef __cplusplus
#error "virtual_file_lock.h is C++ only"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace vm {

/* An exclusive lock on a lock file (created when missing), held from a
 * successful Take or TryFor until Release or destruction. Locks of separate
 * FileLock objects exclude each other, in one process as across processes;
 * a process that ends releases its locks. */
class FileLock {
public:
    enum class Result { Taken, Busy, Failed };

    FileLock() = default;
    ~FileLock();
    FileLock(FileLock &&other) noexcept;
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    /* Wait as long as it takes. */
    Result Take(const std::string &path);
    /* Wait at most @p timeout_ms, trying every few milliseconds. */
    Result TryFor(const std::string &path, unsigned timeout_ms);
    void Release();
    bool held() const { return handle_ != kNone; }

    /* The first @p size bytes of the locked file, zero where the file is
     * shorter; and writing them. Only while held. */
    bool Read(void *data, std::size_t size) const;
    bool Write(const void *data, std::size_t size) const;

private:
    static constexpr std::intptr_t kNone = -1;
    Result Lock(const std::string &path, bool wait);
    /* The lock file opened (created when missing), locked, closed. */
    static std::intptr_t OpenFile(const std::string &path);
    static Result LockOpen(std::intptr_t file, bool wait);
    static void CloseFile(std::intptr_t file);
    std::intptr_t handle_ = kNone; /* descriptor or HANDLE of the locked file */
};

/* The whole file into @p text; a missing file (or one that cannot be
 * opened) is empty. false when reading it failed part way. */
bool ReadWhole(const std::string &path, std::string &text);
/* Replace the file with @p text in one step, so that a reader never sees a
 * half-written file. */
bool ReplaceWhole(const std::string &path, const std::string &text);
/* The temporary folder with its separator at the end. */
std::string TempFolder();

/* Put the calling thread to sleep. */
void SleepMs(unsigned ms);

} // namespace vm

#endif
