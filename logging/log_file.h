// log_file.h: the working log file «log/NAME», its header, the "[mm:ss]: "
// prefix of each record and the rotation into «log/0NAME», «log/1NAME», ...
//
// CLogFile holds no lock of its own: the log system's fileLock guards every
// call (the log task for each record and rotation, LyrOpenLogFile and
// LyrCloseLogFile from any task). Paths are relative to the process's
// current directory. Reports of file-system failures go to standard error
// through perror.
#ifndef LYR_LOGGING_LOG_FILE_H
#define LYR_LOGGING_LOG_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace lyr {

class CLogFile {
public:
    // Longest accepted name: 199 characters.
    static constexpr uint32_t kMaxNameLen = 199;
    static constexpr uint32_t kMaxSizeKB = 5120;
    // The bytes of the "[mm:ss]: " prefix counted per record.
    static constexpr uint32_t kPrefixLen = 9;

    using Clock = time_t (*)();

    constexpr CLogFile() = default;
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // True for a name that may follow "log/": not null, below 200
    // characters, no "/" (a plain file name, not ".."), no control character.
    static bool NameAcceptable(const char* name);

    // Opens or continues «log/NAME» (creating the folder "log"), limited to
    // min(sizeKB, 5120) KB and `count` archive numbers (0 counts as 1). The
    // number on the first line of an existing file is resumed when it is
    // 0 <= n < count, else the cycle starts at 0. 1 when the file is open; 0
    // for a refused name, when a file is open already, or when the file
    // cannot be opened (the state is then broken: file output is dropped
    // and Open may be called again).
    int Open(const char* name, uint32_t sizeKB, uint32_t count);

    // 1 when an open file was closed; 0 when none was open or its close
    // failed. Afterwards the state is closed in every case.
    int Close();

    // Appends one record (`len` bytes) with its time prefix and rotates once
    // the counted size exceeds the limit. Dropped unless the file is open.
    // Only bytes the file took are counted, and a file that took no record
    // since it began is never rotated. A failed write is reported once
    // (level 1) until a write succeeds again, which is reported too.
    // WriteRecord hands the record to the kernel at once; AppendRecord leaves
    // it in the stream's buffer (up to kBufferBytes) until Flush, a rotation
    // or Close, so that a pass of many records costs one write.
    void WriteRecord(const char* text, uint32_t len);
    void AppendRecord(const char* text, uint32_t len);
    // Hands every appended record to the kernel.
    void Flush();

    static constexpr size_t kBufferBytes = 128 * 1024;

    bool IsOpen() const { return logFileOpen_ != 0 && file_ != nullptr; }
    uint32_t OpenFlag() const { return logFileOpen_; }
    const char* Name() const { return logFileName_; }
    uint32_t MaxFileSize() const { return maxFileSize_; }
    uint32_t MaxFileNum() const { return maxFileNum_; }
    uint32_t CurFileSize() const { return curFileSize_; }
    uint32_t CurFileNo() const { return curFileNo_; }

    // Forgets the file counters (log system start). Does not touch an open file.
    void ResetCounters() {
        curFileSize_ = 0;
        curFileNo_ = 0;
    }

    // Replaces the wall clock of headers and prefixes; null restores time().
    void SetClockForTest(Clock clock) { clock_ = clock; }

private:
    void WriteHeader();
    // Hands what the stream holds (records, and the header when `header`)
    // to the kernel and counts the records; false when the write failed
    // (the bytes are lost).
    bool Commit(bool header = false);
    void WriteFailed(int error, uint32_t lost);
    void WriteRecovered();
    void Rotate();
    void ReopenAfterRotation(const char* mode, bool advance);
    time_t Now() const;

    // Makes `file_` fully buffered in `buffer_` (allocated on first use,
    // kept across rotations, released by Close).
    void UseBuffer();

    FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    uint32_t logFileOpen_ = 0;
    char logFileName_[kMaxNameLen + 1] = {};
    // "log/" + name, and "log/" + up to ten digits + name.
    char logFilePath_[4 + kMaxNameLen + 1] = {};
    char archivePath_[4 + 10 + kMaxNameLen + 1] = {};
    uint32_t maxFileSize_ = 0;
    uint32_t maxFileNum_ = 0;
    uint32_t curFileSize_ = 0;
    uint32_t curFileNo_ = 0;
    // Record bytes in the stream's buffer, not yet counted.
    uint32_t pending_ = 0;
    // The working file took a record since it began.
    bool fresh_ = false;
    // The header of the working file was lost to a failed write.
    bool headerLost_ = false;
    // A write failed and none has succeeded since; what was lost meanwhile.
    bool writeFailing_ = false;
    uint32_t lostBytes_ = 0;
    Clock clock_ = nullptr;
    // The prefix of the second `prefixTime_`.
    time_t prefixTime_ = 0;
    char prefix_[kPrefixLen + 1] = {};
};

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_FILE_H
