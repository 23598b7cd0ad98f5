// A launcher core for the concurrent-start test: it says which bootstrap started it, marks
// itself running and returns only once the test opens the gate, so that every chain of a
// round is alive (and keeps its logs alive) while the test looks at the logs.
//
//   TESSELON_TEST_CORE_RUNNING  folder in which it creates a file named after its pid
//   TESSELON_TEST_CORE_GATE     file whose existence lets it return (at most 120 s waited)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#define CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string bootstrapVersion;
}

CORE_EXPORT int GetABIVersion() { return 1; }

CORE_EXPORT void SetBootstrapVersionInfo(const char* version, const char*, const char*) { bootstrapVersion = version; }

CORE_EXPORT int RunLauncher(const char*, const char*, const char*, int, char**) {
    std::cout << "Gated core: bootstrap version " << bootstrapVersion << std::endl;
    const char* running = std::getenv("TESSELON_TEST_CORE_RUNNING");
    const char* gate = std::getenv("TESSELON_TEST_CORE_GATE");
    if (running) {
        const std::string mark = std::string(running) + "/" + std::to_string(::getpid());
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (gate && ::access(gate, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
