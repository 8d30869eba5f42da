/*
 * Finds the host key in the state directory, or makes one there, and returns its path and
 * fingerprint, not the key itself. When the file is missing, a new key is generated, written to a
 * temporary file and renamed into place, then opened again and loaded just like an old one.
 * Loading checks the open file's type, owner and mode before reading it, then that libssh can
 * parse it and that it is ed25519. A step that fails leaves its reason in `error`.
 */
#include "ssh/host_key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"

namespace torvel::ssh {
namespace {

// An OpenSSH ed25519 key file is about 400 bytes.
constexpr std::size_t kMaxKeyFile = 16 * 1024;

struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// Key material does not stay behind in freed memory.
struct SecretText {
    std::string text;
    ~SecretText() { explicit_bzero(text.data(), text.size()); }
};

std::string path_in(const std::string& dir) {
    return dir.empty() || dir.back() == '/' ? dir + kHostKeyName : dir + "/" + kHostKeyName;
}

// The directory to sync after a rename: "a/b/key" gives "a/b", "/key" gives "/", and a bare "key"
// gives ".".
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so call it before anything else that may change it.
std::string failed(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

std::optional<std::string> fingerprint_of(ssh_key key) {
    unsigned char* hash = nullptr;
    std::size_t size = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &size) != SSH_OK) return std::nullopt;
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, size);
    // Freed before `text` is checked, so that both ways out release the hash.
    ssh_clean_pubkey_hash(&hash);
    if (!text) return std::nullopt;
    std::string fingerprint(text);
    ssh_string_free_char(text);
    return fingerprint;
}

// Whoever else could write the key could impersonate the BBS; whoever
// else could read it, too.
const char* refusal(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "owned by another user";
    // Any bit for group or others refuses the file: 0640 leaves 040 under the mask, while 0600 and
    // 0400 leave nothing.
    if (st.st_mode & 077) return "group or others have access to it (chmod 600 it)";
    return nullptr;
}

std::optional<SecretText> read_key_file(File& file, const std::string& path, std::string& error) {
    SecretText content;
    for (;;) {
        std::string part = file.read_some(4096);
        if (part.empty()) break;
        content.text += part;
        explicit_bzero(part.data(), part.size());
        // Exactly 16384 bytes still pass; one more fails. Checking after each part keeps a huge
        // file from being read to its end.
        if (content.text.size() > kMaxKeyFile) {
            error = path + ": too large for a host key";
            return std::nullopt;
        }
    }
    return content;
}

std::optional<HostKey> load_existing(File& file, const std::string& path, std::string& error) {
    struct stat st {};
    // Asks the descriptor, not the path: this is the very file read below, even if the name has
    // come to mean another one since.
    if (::fstat(file.fd(), &st) != 0) {
        error = failed(path, "cannot look at it");
        return std::nullopt;
    }
    if (const char* why = refusal(st)) {
        error = path + ": refused: " + why;
        return std::nullopt;
    }
    std::optional<SecretText> content = read_key_file(file, path, error);
    if (!content) return std::nullopt;
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_base64(content->text.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
        error = path + ": not a private key libssh can read";
        return std::nullopt;
    }
    // Owns the key from here on, so every return below frees it.
    Key key(raw);
    if (ssh_key_type(key.get()) != SSH_KEYTYPE_ED25519) {
        error = path + ": not an ed25519 key";
        return std::nullopt;
    }
    std::optional<std::string> fingerprint = fingerprint_of(key.get());
    if (!fingerprint) {
        error = path + ": cannot take its fingerprint";
        return std::nullopt;
    }
    return HostKey{path, *fingerprint};
}

std::optional<SecretText> new_key_text(std::string& error) {
    ssh_key raw = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) {
        error = "cannot generate an ed25519 key";
        return std::nullopt;
    }
    Key key(raw);
    char* base64 = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &base64) != SSH_OK) {
        error = "cannot write out the new ed25519 key";
        return std::nullopt;
    }
    SecretText text{base64};
    // Wiped before it is freed, while its length can still be taken; `text` already holds its own
    // copy.
    explicit_bzero(base64, std::strlen(base64));
    ssh_string_free_char(base64);
    return text;
}

// The whole key under its name, or nothing there.
bool publish(const std::string& path, const std::string& text, std::string& error) {
    // Beside the target, since a rename works only within one file system. mkostemp() puts the
    // real name into `temp`, which the later steps use.
    std::string temp = path + ".XXXXXX";
    File file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file) {
        error = failed(temp, "cannot create");
        return false;
    }
    // The content is synced before the rename, so that after a crash the final name cannot stand
    // for data that never reached the disk.
    bool written = ::fchmod(file.fd(), 0600) == 0 && file.write(text) && ::fsync(file.fd()) == 0;
    // Before close(), which could overwrite the errno that failed() reports.
    if (!written) error = failed(temp, "cannot write");
    file.close();
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = failed(path, "cannot put in place");
        written = false;
    }
    if (!written) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself survives a crash only once the directory is on disk.
    File dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the key is already in place, so a directory that cannot be opened or synced
    // does not make this fail.
    if (dir) ::fsync(dir.fd());
    return true;
}

// Not waiting on a FIFO put in its place: what it is gets checked once open.
File open_key(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link in the last part of the path fail with ELOOP, which
    // load_or_create_host_key() reports in words of its own.
    return File(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

std::optional<HostKey> load_or_create_host_key(const std::string& state_dir, std::string& error) {
    const std::string path = path_in(state_dir);
    File file = open_key(path);
    // Only a missing file leads to a new key. After any other failure, such as EACCES, a key may
    // well be there, and replacing it would break the callers' known_hosts entries.
    if (!file && errno == ENOENT) {
        std::optional<SecretText> text = new_key_text(error);
        if (!text || !publish(path, text->text, error)) return std::nullopt;
        file = open_key(path);
    }
    if (!file) {
        error = errno == ELOOP ? path + ": refused: a symbolic link" : failed(path, "cannot open");
        return std::nullopt;
    }
    return load_existing(file, path, error);
}

}  // namespace torvel::ssh
