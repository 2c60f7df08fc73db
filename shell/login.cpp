// LyrTelAuthor and CheckAuthorization: the login pair and the login steps.
#include "shell/login.h"

#include <atomic>
#include <cstring>

#include "lyr.h"
#include "os/random.h"
#include "os/sync.h"
#include "shell/sha256.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

constexpr size_t kMaxCredential = 20;  // with the NUL
constexpr size_t kSaltSize = 16;

// The stored pair. Written by any task through LyrTelAuthor, read by the
// shell reader; the lock keeps each comparison on one whole pair.
class Credentials {
public:
    // False when no salt could be drawn (the old pair stays).
    bool Set(const char* user, const char* password) {
        uint8_t salt[kSaltSize];
        // Drawing the salt comes before any member is written, so a failure leaves the old pair
        // whole.
        if (!RandomBytes(salt, sizeof salt)) return false;
        size_t userLen = user != nullptr ? std::strlen(user) : 0;
        size_t passLen = password != nullptr ? std::strlen(password) : 0;
        uint8_t hash[kSha256Size];
        Digest(salt, password != nullptr ? password : "", passLen, hash);
        MutexLock hold(lock_);
        // MatchUser compares the full array, so the tail must be cleared: "oper" stored over
        // "operator" would otherwise keep "ator" and never match.
        std::memset(user_, 0, sizeof user_);
        if (userLen > 0) std::memcpy(user_, user, userLen);
        userLen_ = userLen;
        std::memcpy(salt_, salt, sizeof salt_);
        std::memcpy(hash_, hash, sizeof hash_);
        hasPassword_ = passLen > 0;
        return true;
    }

    // Visits all 20 positions whatever the entry holds, treating those past its end as 0, and
    // collects differences instead of stopping at the first. The length comparison is needed
    // because trailing NULs in an entry would look like that padding.
    bool MatchUser(const char* entry, size_t len) {
        MutexLock hold(lock_);
        uint8_t diff = len == userLen_ ? 0 : 1;
        for (size_t i = 0; i < kMaxCredential; ++i) {
            uint8_t e = i < len ? static_cast<uint8_t>(entry[i]) : 0;
            diff |= static_cast<uint8_t>(e ^ static_cast<uint8_t>(user_[i]));
        }
        return diff == 0;
    }

    bool MatchPassword(const char* entry, size_t len) {
        uint8_t salt[kSaltSize];
        uint8_t stored[kSha256Size];
        bool has;
        {
            // Salt, hash and flag are copied together so that they belong to one pair; hashing
            // then runs without holding up a task in Set.
            MutexLock hold(lock_);
            std::memcpy(salt, salt_, sizeof salt);
            std::memcpy(stored, hash_, sizeof stored);
            has = hasPassword_;
        }
        uint8_t hash[kSha256Size];
        Digest(salt, entry, len, hash);
        uint8_t diff = 0;
        for (size_t i = 0; i < kSha256Size; ++i) diff |= static_cast<uint8_t>(hash[i] ^ stored[i]);
        std::memset(hash, 0, sizeof hash);
        // An empty stored password has a valid hash that an empty entry would match, so
        // hasPassword_ is what refuses it.
        return has && diff == 0;
    }

private:
    // Set and MatchPassword must hash in the same way, salt first and then the text, or no entry
    // would match.
    static void Digest(const uint8_t* salt, const char* text, size_t len, uint8_t out[kSha256Size]) {
        Sha256 h;
        h.Update(salt, kSaltSize);
        h.Update(text, len);
        h.Final(out);
    }

    Mutex lock_;
    char user_[kMaxCredential] GUARDED_BY(lock_) = {};
    size_t userLen_ GUARDED_BY(lock_) = 0;
    uint8_t salt_[kSaltSize] GUARDED_BY(lock_) = {};
    uint8_t hash_[kSha256Size] GUARDED_BY(lock_) = {};
    bool hasPassword_ GUARDED_BY(lock_) = false;
};

// With constinit the object is ready before dynamic initialisers run, so a call from one of them
// finds it constructed.
constinit Credentials g_credentials;
// Whether the user name of the current attempt matched.
constinit std::atomic<bool> g_userMatch{false};

}  // namespace

bool CredentialsMatchUser(const char* user, size_t len) { return g_credentials.MatchUser(user, len); }
bool CredentialsMatchPassword(const char* password, size_t len) { return g_credentials.MatchPassword(password, len); }

}  // namespace lyr

extern "C" {

// Both lengths are checked before Set, so one overlong value leaves the previous pair in force; 19
// characters pass and 20 do not. A null name is stored as empty, and a null password lets nobody
// in.
LYR_API void LyrTelAuthor(const char* user, const char* password) {
    if (user != nullptr && std::strlen(user) >= lyr::kMaxCredential) {
        LyrPrintf(1, 0, "Lyr: telnet username is too long!\n");
        return;
    }
    if (password != nullptr && std::strlen(password) >= lyr::kMaxCredential) {
        LyrPrintf(1, 0, "Lyr: telnet password is too long!\n");
        return;
    }
    if (!lyr::g_credentials.Set(user, password)) LyrLog(1, "Lyr: telnet login pair not set: no random salt.\n");
}

// One call handles one entry, and the prompt state decides what it is. In the command state, or
// with no prompt, a call changes nothing.
LYR_API void CheckAuthorization(const char* input, LyrU32 length) {
    lyr::PromptState state = lyr::CurrentPrompt();
    // An overlong entry is turned away without moving the state, so the same prompt stays in
    // force.
    if (length >= lyr::kMaxCredential && state != lyr::PROMPT_COMMAND) {
        LyrPrintf(1, 0, "Lyr:CMD NAME is too long! dwCmdlen=%d\n", static_cast<int>(length));
        return;
    }
    if (input == nullptr) length = 0;
    if (state == lyr::PROMPT_USER) {
        lyr::g_userMatch.store(lyr::CredentialsMatchUser(input, length));
        // The password step follows whether or not the name matched; the outcome is kept in
        // g_userMatch until then.
        lyr::SetPrompt(lyr::PROMPT_PASSWORD);
    } else if (state == lyr::PROMPT_PASSWORD) {
        // The password is hashed and compared before g_userMatch is looked at, so a wrong name
        // does not skip that work.
        bool passwordOk = lyr::CredentialsMatchPassword(input, length);
        if (passwordOk && lyr::g_userMatch.load()) {
            lyr::SetPrompt(lyr::PROMPT_COMMAND);
            return;
        }
        lyr::g_userMatch.store(false);
        // Slows guessing down to one attempt a second per connection.
        LyrTaskDelay(lyr::kFailedLoginPauseMs);
        lyr::SetPrompt(lyr::PROMPT_USER);
    }
}

}  // extern "C"
