// The transport's platform operations served in process by simulated tokens (tools/tokensim):
// SetupAPI lists them, CreateFileA opens them, DeviceIoControl answers the adapter query and
// passes SCSI requests to the model; the mutexes are the system's own. Sleep is recorded, not
// slept, so the pauses the transport asks for can be counted. Faults the model cannot show (a
// failing call) are switches here. One SimPlatform is in place while it exists.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "token_model.h"
#include "ukey/token_platform.h"

class SimPlatform {
  public:
    // The tokens of a tokensim configuration text.
    explicit SimPlatform(const std::string& config);
    ~SimPlatform();
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    // The interface path SetupAPI gives for token i.
    std::string Path(size_t i) const;
    tokensim::Token& Token(size_t i) { return *m_tokens[i]; }
    // The model's events for token i since the last call (see tokensim::Token::TakeEvents).
    std::vector<std::string> Events(size_t i) { return m_tokens[i]->TakeEvents(); }
    // The data-in sizes requested of token i since the last call.
    std::vector<unsigned> Requested(size_t i);

    std::vector<DWORD> sleeps;     // every Sleep, in order
    bool failClassDevs = false;    // SetupDiGetClassDevsA fails
    bool failMutex = false;        // CreateMutexA fails (ERROR_ACCESS_DENIED)
    bool failSendCall = false;     // data-out requests fail
    bool failReceiveCall = false;  // data-in requests fail
    DWORD adapterError = 0;        // the adapter query fails with this error
    DWORD descriptorSize = 0;      // when set, the size the header reports
    size_t openDevices() const { return m_open.size(); }

  private:
    static SimPlatform* s_current;
    static HDEVINFO ClassDevs(const GUID*, PCSTR, HWND, DWORD);
    static BOOL EnumInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                               PSP_DEVICE_INTERFACE_DATA);
    static BOOL InterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                PSP_DEVINFO_DATA);
    static BOOL DestroyList(HDEVINFO);
    static HANDLE OpenFile(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    static BOOL IoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static HANDLE MakeMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
    static BOOL Close(HANDLE);
    static void Pause(DWORD);

    std::vector<std::unique_ptr<tokensim::Token>> m_tokens;
    std::set<HANDLE> m_open;  // device handles: token index + 1, as a pointer value
    TokenPlatform m_ops{};
    int m_set = 0;
};
