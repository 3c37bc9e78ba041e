// Runs quill-tokensim for a test or benchmark: a private directory, the configuration written
// into it, the program started and waited for, and everything stopped and removed at the end.
// Point the POSIX layer at it with QUILLMARK_TOKEN_SIM=dir() (TokenSimEnvironment does).
#pragma once

#include <string>
#include <vector>

namespace tokensim {

class SimProcess {
  public:
    // Starts the simulator with this configuration text; ok() tells whether it came up.
    explicit SimProcess(const std::string& config);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ok() const { return m_pid > 0; }
    int pid() const { return m_pid; }
    // The devices' directory, for QUILLMARK_TOKEN_SIM.
    const std::string& dir() const { return m_dir; }
    // The lines the device NAME logged so far (see Token::TakeEvents).
    std::vector<std::string> Log(const std::string& name) const;

  private:
    std::string m_root;  // private: the configuration and the devices' directory
    std::string m_dir;
    int m_pid = -1;
};

// NAME made this process's own ("NAME-PID"), for simulated devices and named mutexes: the
// layer's locks are named after the device and shared by every process of the user, so two test
// runs at once (another checkout's suite, say) must not give their devices the same names.
std::string OwnName(const std::string& name);

// Sets QUILLMARK_TOKEN_SIM for its lifetime and restores the previous value.
class TokenSimEnvironment {
  public:
    explicit TokenSimEnvironment(const std::string& dir);
    ~TokenSimEnvironment();
    TokenSimEnvironment(const TokenSimEnvironment&) = delete;
    TokenSimEnvironment& operator=(const TokenSimEnvironment&) = delete;

  private:
    bool m_had = false;
    std::string m_previous;
};

}  // namespace tokensim
