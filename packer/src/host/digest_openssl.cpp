#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "host/digest.h"
#include "text/text_display.h"

namespace tarnwick::pack {
namespace {

std::string digest_hex(std::string_view content, const EVP_MD* kind) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(content.data(), content.size(), digest, &size, kind, nullptr)) throw std::bad_alloc();
    // `size` was set by the library, so the same code serves 16-byte and 32-byte digests.
    return hex_of(digest, size);
}

// A digest whose call failed must never come out as a digest.
void check(int result, const char* call) {
    if (result != 1) {
        throw std::runtime_error(std::string("digest failed: ") + call + " returned " + std::to_string(result));
    }
}

EVP_MD_CTX* context(Md5Progress& progress) { return static_cast<EVP_MD_CTX*>(progress.state); }

}  // namespace

void load_digest_library() {}

std::string md5_hex(std::string_view content) { return digest_hex(content, EVP_md5()); }

std::string sha256_hex(std::string_view content) { return digest_hex(content, EVP_sha256()); }

Md5Progress md5_start() {
    Md5Progress progress{EVP_MD_CTX_new()};
    // The null test comes first, so initialisation is not tried without a context. If it fails,
    // the context is freed here because the caller never receives it.
    if (progress.state == nullptr || !EVP_DigestInit_ex(context(progress), EVP_md5(), nullptr)) {
        md5_drop(progress);
        throw std::bad_alloc();
    }
    return progress;
}

// A failure leaves the context in place for its owner to release with md5_drop.
void md5_add(Md5Progress& progress, std::string_view piece) {
    check(EVP_DigestUpdate(context(progress), piece.data(), piece.size()), "EVP_DigestUpdate");
}

std::string md5_finish(Md5Progress& progress) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const int result = EVP_DigestFinal_ex(context(progress), md, &size);
    // Frees the context and clears `state` before check can throw, so a later md5_drop finds null.
    md5_drop(progress);
    check(result, "EVP_DigestFinal_ex");
    return hex_of(md, size);
}

void md5_drop(Md5Progress& progress) {
    // EVP_MD_CTX_free ignores null, so dropping twice is harmless.
    EVP_MD_CTX_free(context(progress));
    progress.state = nullptr;
}

}  // namespace tarnwick::pack
