// logseal: key pairs for sealed log messages, and opening them in a log file.
//
//   logseal keygen SECRET_KEY_FILE
//       Makes a key pair. The public key goes to standard output as the 64 hex digits the
//       build setting TESSELON_LOG_SEALING_PUBLIC_KEY takes; the secret key is written as
//       64 hex digits to SECRET_KEY_FILE, a new file of mode 0600 (an existing file is never
//       overwritten).
//   logseal unseal SECRET_KEY_FILE LOG_FILE [OUTPUT_FILE]
//       Writes LOG_FILE with every sealed message replaced by its plain text and every other
//       line unchanged, to OUTPUT_FILE (replaced as a whole, only once it is complete; it may
//       be LOG_FILE itself, never SECRET_KEY_FILE; it gets mode 0600) or to standard output.
//       A sealed line the key cannot open is kept as it is, with "[NOT OPENED] " in front.
//   logseal --help | --version
//       Prints the usage or the build to standard output and does nothing else.
//
// "--" ends the options, for file names that begin with "-".
// Exit status: 0 done; 1 a file that cannot be read or written (nothing is replaced);
// 2 bad usage (an unknown option or command, or a wrong number of arguments); 3 the output
// was written but some sealed lines could not be opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "buildsettings/BuildSettings.h"
#include "filesystem/retry.h"
#include "logging/LogSealing.h"

namespace {

namespace sealing = logging::sealing;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kNotAllOpened = 3;

constexpr const char* kUsage =
    "usage: logseal keygen SECRET_KEY_FILE\n"
    "       logseal unseal SECRET_KEY_FILE LOG_FILE [OUTPUT_FILE]\n"
    "       logseal --help | --version\n";

constexpr const char* kHelp = R"(
Reads the messages a Tesselon launcher log keeps sealed, for whoever holds the secret key.

  keygen SECRET_KEY_FILE
      Makes a key pair. Prints the public key, the 64 hex digits the build setting
      TESSELON_LOG_SEALING_PUBLIC_KEY takes, and writes the secret key to SECRET_KEY_FILE,
      a new file of mode 0600 (an existing file is never overwritten).
  unseal SECRET_KEY_FILE LOG_FILE [OUTPUT_FILE]
      Writes LOG_FILE with every sealed message opened and every other line unchanged, to
      OUTPUT_FILE (mode 0600, replaced only once complete; it may be LOG_FILE itself) or to
      standard output. A sealed line the key cannot open is kept, marked "[NOT OPENED] ".

Options: --help (-h), --version; "--" ends the options.
Exit status: 0 done, 1 a file could not be read or written (nothing replaced), 2 bad
usage, 3 written, but some sealed lines could not be opened.
)";

int usage(const std::string& problem) {
    std::cerr << "logseal: " << problem << "\nTry 'logseal --help'.\n";
    return kBadUsage;
}

int fail(const std::string& what, int error) {
    std::cerr << "logseal: " << what << ": " << std::strerror(error) << "\n";
    return kFailed;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = velmora::filesystem::retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int keygen(const std::string& secretFile) {
    const std::optional<sealing::ReaderKeys> keys = sealing::generateReaderKeys();
    if (!keys) {
        std::cerr << "logseal: the crypto library could not start\n";
        return kFailed;
    }
    const int fd = ::open(secretFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + secretFile, errno);
    // The umask can only take bits away; make the mode exactly 0600 all the same.
    const std::string text = sealing::toHex(keys->secretKey.data(), keys->secretKey.size()) + "\n";
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(secretFile.c_str());
        return fail("cannot write " + secretFile, error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(secretFile.c_str());
        return fail("cannot write " + secretFile, error);
    }
    std::cout << sealing::toHex(keys->publicKey.data(), keys->publicKey.size()) << "\n";
    std::cerr << "logseal: secret key written to " << secretFile
              << "; configure the build with -DTESSELON_LOG_SEALING_PUBLIC_KEY=<the key above>\n";
    return kDone;
}

std::optional<sealing::ReaderKeys> readSecretKey(const std::string& secretFile) {
    std::ifstream in(secretFile, std::ios::binary);
    if (!in) {
        std::cerr << "logseal: cannot read " << secretFile << ": " << std::strerror(errno) << "\n";
        return std::nullopt;
    }
    // A key file holds 64 hex digits and a line ending: a larger file is not a key file, and
    // only its start is read. A read error (a folder given, say) is reported, never thrown.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        std::cerr << "logseal: cannot read " << secretFile << ": " << std::strerror(errno ? errno : EIO) << "\n";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    const std::optional<sealing::Key> secret = sealing::decodeKey(text);
    if (!secret) {
        std::cerr << "logseal: " << secretFile << " does not hold a secret key (64 hex digits)\n";
        return std::nullopt;
    }
    std::optional<sealing::ReaderKeys> keys = sealing::readerKeysFromSecret(*secret);
    if (!keys) std::cerr << "logseal: the crypto library could not start\n";
    return keys;
}

struct Counts {
    unsigned long opened = 0;
    unsigned long notOpened = 0;
};

// Copies `in` to `out` line by line; a final line without a line ending stays without one.
bool unsealStream(std::istream& in, const sealing::ReaderKeys& keys, std::ostream& out, Counts& counts) {
    std::string line, result;
    while (std::getline(in, line)) {
        switch (sealing::unsealLine(line, keys, result)) {
        case sealing::LineKind::Opened: ++counts.opened; break;
        case sealing::LineKind::NotOpened: ++counts.notOpened; break;
        case sealing::LineKind::Plain: break;
        }
        out << result;
        if (!in.eof()) out << '\n';
        if (!out) return false;
    }
    return !in.bad();
}

int unseal(const std::string& secretFile, const std::string& logFile, const char* outputFile) {
    const std::optional<sealing::ReaderKeys> keys = readSecretKey(secretFile);
    if (!keys) return kFailed;
    // Arguments in the wrong order must not replace the only copy of the secret key.
    struct stat keyStat {}, outStat {};
    if (outputFile && ::stat(secretFile.c_str(), &keyStat) == 0 && ::stat(outputFile, &outStat) == 0 &&
        keyStat.st_dev == outStat.st_dev && keyStat.st_ino == outStat.st_ino) {
        std::cerr << "logseal: " << outputFile << " is the secret key file; nothing written\n";
        return kFailed;
    }
    std::ifstream in(logFile, std::ios::binary);
    if (!in) return fail("cannot read " + logFile, errno);

    Counts counts;
    if (!outputFile) {
        if (!unsealStream(in, *keys, std::cout, counts) || !std::cout.flush())
            return fail((in.bad() ? "cannot read " : "cannot copy ") + logFile, errno ? errno : EIO);
    } else {
        // A temporary next to the output, written through its own descriptor, flushed to
        // the disk and only then renamed over the output: a crash leaves the old file or
        // the whole new one, never a part.
        std::string temp = std::string(outputFile) + ".XXXXXX";
        const int fd = ::mkstemp(temp.data());
        if (fd < 0) return fail(std::string("cannot create a file next to ") + outputFile, errno);
        std::ostringstream text;
        bool ok = unsealStream(in, *keys, text, counts);
        int error = ok ? 0 : (in.bad() ? (errno ? errno : EIO) : ENOMEM);
        // The output keeps mkstemp's mode 0600: it holds what was sealed to keep it private.
        if (ok && (!writeAll(fd, text.view()) || ::fsync(fd) != 0)) {
            ok = false;
            error = errno;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok && ::rename(temp.c_str(), outputFile) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            ::unlink(temp.c_str());
            return fail(in.bad() ? "cannot read " + logFile : std::string("cannot write ") + outputFile, error);
        }
        // The rename itself lasts once the folder holding it is on the disk.
        std::string folder = outputFile;
        const std::size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    std::cerr << "logseal: " << counts.opened << " sealed line(s) opened";
    if (counts.notOpened)
        std::cerr << ", " << counts.notOpened << " could not be opened with this key (marked \""
                  << sealing::kNotOpenedMark << "\")";
    std::cerr << "\n";
    return counts.notOpened ? kNotAllOpened : kDone;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> operands;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << kHelp;
            return std::cout.flush() ? kDone : kFailed;
        } else if (arg == "--version") {
            const velmora::BuildSettings& build = velmora::buildSettings();
            std::cout << "logseal build " << build.buildNumber << " (revision " << build.gitHash << ", built "
                      << build.buildDate << ")\n";
            return std::cout.flush() ? kDone : kFailed;
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }
    if (operands.empty()) return usage("no command given");
    const std::string_view command = operands[0];
    const std::size_t count = operands.size() - 1;
    if (command == "keygen") {
        if (count != 1) return usage("keygen takes one file name");
        return keygen(std::string(operands[1]));
    }
    if (command == "unseal") {
        if (count != 2 && count != 3) return usage("unseal takes two or three file names");
        const std::string output = count == 3 ? std::string(operands[3]) : std::string();
        return unseal(std::string(operands[1]), std::string(operands[2]), count == 3 ? output.c_str() : nullptr);
    }
    return usage("unknown command " + std::string(command));
}
