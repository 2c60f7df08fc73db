// The exported settings of the node links' secure mode.
#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "lyr.h"
#include "net/node_link.h"

namespace {

using lyr::TlsSettings;

// The pre-shared key from `path`: hexadecimal digits, white space ignored.
// False with a text that never shows the key.
bool ReadPsk(const char* path, std::vector<uint8_t>* key, std::string* text) {
    // A null path leaves `f` null and so fails like a file that cannot be opened. The "e" mode
    // closes the descriptor on exec, so a child program does not inherit it.
    std::FILE* f = path != nullptr ? std::fopen(path, "re") : nullptr;
    if (f == nullptr) {
        *text = std::string("cannot read the key file ") + (path != nullptr ? path : "(null)");
        return false;
    }
    bool ok = true;
    // The first digit of a pair waits here, -1 when none does: "4" then "f" gives 4 << 4 | 15 =
    // 0x4f.
    int high = -1;
    for (int c; (c = std::fgetc(f)) != EOF && ok;) {
        if (std::isspace(c)) continue;
        // White space is skipped before this test, so a newline after the 128th digit passes while
        // a 129th digit fails.
        if (!std::isxdigit(c) || key->size() >= 64) {
            ok = false;
            break;
        }
        int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            key->push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    std::fclose(f);
    // A digit still waiting means an odd count: 31 digits give 15 bytes and one left over. The
    // partial key is wiped before clear(), which only sets the size to 0.
    if (!ok || high >= 0 || key->size() < 16) {
        OPENSSL_cleanse(key->data(), key->size());
        key->clear();
        *text = std::string("the key file ") + path + " must hold 32 to 128 hexadecimal digits (16 to 64 bytes)";
        return false;
    }
    return true;
}

// Turns the bool result into the C interface's 1 or 0. Null `settings` is how LyrNodeTlsOff() asks
// for no secure mode.
int Configure(const char* caller, const TlsSettings* settings) {
    std::string text;
    if (lyr::NodeTlsConfigure(settings, &text)) return 1;
    // The log system may not run yet: the caller sees the text on standard error.
    std::fprintf(stderr, "Lyr: %s failed: %s\n", caller, text.c_str());
    return 0;
}

}  // namespace

extern "C" {

LYR_API int LyrNodeTlsCertSet(const char* caFile, const char* certFile, const char* keyFile) {
    TlsSettings s;
    s.mode = TlsSettings::Mode::kCertificate;
    // Building a std::string from a null pointer is undefined, so null becomes an empty name and
    // NodeTlsConfigure gives the verdict.
    s.caFile = caFile != nullptr ? caFile : "";
    s.certFile = certFile != nullptr ? certFile : "";
    s.keyFile = keyFile != nullptr ? keyFile : "";
    return Configure("LyrNodeTlsCertSet()", &s);
}

LYR_API int LyrNodeTlsPskSet(const char* keyFile, const char* identity) {
    TlsSettings s;
    s.mode = TlsSettings::Mode::kPreSharedKey;
    s.pskIdentity = identity != nullptr ? identity : "";
    std::string text;
    if (!ReadPsk(keyFile, &s.psk, &text)) {
        std::fprintf(stderr, "Lyr: LyrNodeTlsPskSet() failed: %s\n", text.c_str());
        return 0;
    }
    int r = Configure("LyrNodeTlsPskSet()", &s);
    // Wiped whether or not Configure succeeded, and before the return, because the vector's
    // destructor frees its memory without clearing it.
    OPENSSL_cleanse(s.psk.data(), s.psk.size());
    return r;
}

LYR_API int LyrNodeTlsOff(void) { return Configure("LyrNodeTlsOff()", nullptr); }

LYR_API LyrU32 LyrNodeTlsMode(void) { return lyr::NodeTlsMode(); }

LYR_API void LyrNodeTlsHandshakeLimit(LyrU32 maxInProgress, LyrU32 deadlineMs) {
    lyr::NodeTlsSetHandshakeBounds(lyr::HandshakeBounds{maxInProgress, deadlineMs});
}

}  // extern "C"
