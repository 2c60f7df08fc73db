#include "logging/log_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lyr.h"
#include "os/file_system.h"

namespace lyr {

namespace {

constexpr char kBeginLine[] = "************* file log begin ************\n";

// The number on the first line of `f`, read from its start, or -1 when the
// line does not begin (after blanks) with a decimal number that fits.
long FirstLineNumber(FILE* f) {
    char line[32];
    if (fgets(line, sizeof line, f) == nullptr) return -1;
    errno = 0;
    char* end = nullptr;
    long n = strtol(line, &end, 10);
    if (end == line || errno == ERANGE) return -1;
    return n;
}

}  // namespace

bool CLogFile::NameAcceptable(const char* name) {
    if (name == nullptr) return false;
    size_t len = strnlen(name, kMaxNameLen + 1);
    if (len > kMaxNameLen) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    // Archives are «log/<n>NAME»: a folder in the name would put them in a
    // folder that does not exist, so every rotation would fail and the
    // working file would grow without limit. A name is one plain file name
    // (which also keeps it inside "log/").
    if (strchr(name, '/') != nullptr) return false;
    if (len == 2 && name[0] == '.' && name[1] == '.') return false;
    return true;
}

time_t CLogFile::Now() const { return clock_ ? clock_() : time(nullptr); }

int CLogFile::Open(const char* name, uint32_t sizeKB, uint32_t count) {
    if (!NameAcceptable(name) || IsOpen()) return 0;
    FsMakeDir("log", 0777);  // an existing folder is fine; other failures show at fopen
    snprintf(logFileName_, sizeof logFileName_, "%s", name);
    snprintf(logFilePath_, sizeof logFilePath_, "log/%s", name);
    maxFileSize_ = (sizeKB < kMaxSizeKB ? sizeKB : kMaxSizeKB) * 1024u;
    maxFileNum_ = count == 0 ? 1 : count;
    logFileOpen_ = 1;  // also on failure: the broken state may be opened again

    FILE* f = FsOpen(logFilePath_, "a+");
    if (f == nullptr) return 0;
    long n = FirstLineNumber(f);
    curFileNo_ = (n >= 0 && static_cast<unsigned long>(n) < maxFileNum_) ? static_cast<uint32_t>(n) : 0;
    fclose(f);

    file_ = FsOpen(logFilePath_, "a+");
    if (file_ == nullptr) return 0;
    UseBuffer();
    pending_ = 0;
    fresh_ = false;
    WriteHeader();
    long pos = ftell(file_);
    curFileSize_ = pos > 0 ? static_cast<uint32_t>(pos) : 0;
    return 1;
}

int CLogFile::Close() {
    int result = 0;
    if (IsOpen()) {
        // fclose releases the stream even when it reports an error.
        result = fclose(file_) == 0 ? 1 : 0;
        file_ = nullptr;
    }
    std::free(buffer_);
    buffer_ = nullptr;
    logFileOpen_ = 0;
    pending_ = 0;
    writeFailing_ = false;
    lostBytes_ = 0;
    return result;
}

void CLogFile::UseBuffer() {
    if (buffer_ == nullptr) buffer_ = static_cast<char*>(std::malloc(kBufferBytes));
    // Without the buffer the stream keeps its own, smaller one.
    if (buffer_ != nullptr) setvbuf(file_, buffer_, _IOFBF, kBufferBytes);
}

void CLogFile::WriteHeader() {
    time_t now = Now();
    char when[32];
    if (ctime_r(&now, when) == nullptr) snprintf(when, sizeof when, "?\n");
    fprintf(file_, "%u\n%sCurrent time: %s\n", curFileNo_, kBeginLine, when);
    // Nothing is pending here: the header is not counted. One the disk
    // did not take is written again before the next record, so that the
    // file keeps its number for the next process.
    headerLost_ = !Commit(true);
}

void CLogFile::WriteRecord(const char* text, uint32_t len) {
    AppendRecord(text, len);
    Flush();
}

void CLogFile::Flush() {
    if (IsOpen()) Commit();
}

bool CLogFile::Commit(bool header) {
    if (fflush(file_) != 0) {
        // The stream has let go of what it held: those bytes are lost.
        WriteFailed(errno, pending_);
        clearerr(file_);
        pending_ = 0;
        return false;
    }
    // A flush of nothing succeeds without writing: it ends no episode.
    const bool wrote = header || pending_ > 0;
    curFileSize_ += pending_;
    if (pending_ > 0) fresh_ = true;
    pending_ = 0;
    if (writeFailing_ && wrote) WriteRecovered();
    return true;
}

void CLogFile::WriteFailed(int error, uint32_t lost) {
    lostBytes_ += lost;
    if (writeFailing_) return;
    writeFailing_ = true;
    char why[128];
    const char* text = strerror_r(error, why, sizeof why);
    // The screen may have no reader: the process's error stream has one
    // line too, as for the other file-system failures of the log file.
    std::fprintf(stderr, "Lyr: could not write log file %s: %s\n", logFilePath_, text);
    LyrLog(1, "Lyr: could not write log file %s (%s), records are lost until it can be written again.\n", logFilePath_,
           text);
}

void CLogFile::WriteRecovered() {
    if (!writeFailing_) return;
    writeFailing_ = false;
    LyrLog(1, "Lyr: log file %s written again, %u bytes were lost.\n", logFilePath_, lostBytes_);
    lostBytes_ = 0;
}

void CLogFile::AppendRecord(const char* text, uint32_t len) {
    if (!IsOpen()) return;
    if (headerLost_ && pending_ == 0) WriteHeader();
    time_t now = Now();
    // The calendar text is built once per second, not per record.
    if (now != prefixTime_ || prefix_[0] == '\0') {
        char when[32];
        // Minutes and seconds of "Www Mmm dd hh:mm:ss yyyy\n".
        const char* mmss = ctime_r(&now, when) ? when + 14 : "00:00";
        snprintf(prefix_, sizeof prefix_, "[%.5s]: ", mmss);
        prefixTime_ = now;
    }
    // The stream's buffer takes the record whole, so a failed write shows
    // at a flush of ours and drops only what was not counted yet.
    if (pending_ + kPrefixLen + len > kBufferBytes) Commit();
    if (fwrite(prefix_, 1, kPrefixLen, file_) != kPrefixLen || fwrite(text, 1, len, file_) != len) {
        WriteFailed(errno, pending_ + kPrefixLen + len);
        clearerr(file_);
        pending_ = 0;
        return;
    }
    pending_ += kPrefixLen + len;
    if (curFileSize_ + pending_ <= maxFileSize_) return;
    // Only bytes that reached the file count, and a file that took nothing
    // since it began is not rotated: on a full disk, rotating would replace
    // the archives with empty files.
    if (Commit() && fresh_ && curFileSize_ > maxFileSize_) Rotate();
}

void CLogFile::Rotate() {
    fprintf(file_, "\n%s\n", "---------------------------------------------------------------------");
    long pos = ftell(file_);
    fprintf(file_, "Lyr: log file's size is %u by ftell().\n", static_cast<uint32_t>(pos));
    fprintf(file_, "Lyr: log file's size is %u u8s and exceeds the maximum size %u u8s, save to file %u%s\n",
            curFileSize_, maxFileSize_, curFileNo_, logFileName_);
    fflush(file_);

    snprintf(archivePath_, sizeof archivePath_, "log/%u%s", curFileNo_, logFileName_);
    if (FsExists(archivePath_) && FsRemove(archivePath_) != 0) perror("Lyr: could not remove old log file.\n");
    if (fclose(file_) != 0) perror("Lyr: could not close log file.\n");
    file_ = nullptr;

    if (FsRename(logFilePath_, archivePath_) != 0) {
        // The records stay in the working file, which goes on; the next
        // rotation tries the same archive number again.
        perror("Lyr: could not rename log file, remove it.\n");
        ReopenAfterRotation("a+", false);
        return;
    }
    ReopenAfterRotation("a+", true);
}

void CLogFile::ReopenAfterRotation(const char* mode, bool advance) {
    file_ = FsOpen(logFilePath_, mode);
    if (file_ == nullptr) {
        perror("Lyr: open working log file failed, log system cannot continue!\n");
        return;
    }
    UseBuffer();
    if (advance) curFileNo_ = (curFileNo_ + 1) % maxFileNum_;
    pending_ = 0;
    fresh_ = false;
    WriteHeader();
    curFileSize_ = 0;
}

}  // namespace lyr
