// Starting and stopping quill-tokensim.
#include "sim_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tokensim {

SimProcess::SimProcess(const std::string& config) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quill-tokensim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return;
    m_root = pattern;
    m_dir = m_root + "/devices";
    const std::string configPath = m_root + "/config";
    {
        std::ofstream out(configPath);
        out << config;
        if (!out)
            return;
    }
    const std::string& devices = m_dir;
    const pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        execl(QUILL_TOKENSIM_PATH, QUILL_TOKENSIM_PATH, devices.c_str(), configPath.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat info {};
    while (stat((devices + "/ready").c_str(), &info) != 0) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid ||
            std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

SimProcess::~SimProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (!m_root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
}

std::vector<std::string> SimProcess::Log(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(m_dir + "/" + name + "/log");
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string OwnName(const std::string& name) {
    return name + "-" + std::to_string(getpid());
}

TokenSimEnvironment::TokenSimEnvironment(const std::string& dir) {
    if (const char* previous = std::getenv("QUILLMARK_TOKEN_SIM")) {
        m_had = true;
        m_previous = previous;
    }
    setenv("QUILLMARK_TOKEN_SIM", dir.c_str(), 1);
}

TokenSimEnvironment::~TokenSimEnvironment() {
    if (m_had)
        setenv("QUILLMARK_TOKEN_SIM", m_previous.c_str(), 1);
    else
        unsetenv("QUILLMARK_TOKEN_SIM");
}

}  // namespace tokensim
