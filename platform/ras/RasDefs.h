#pragma once
// The records, constants and function types that the dial-up component and a dial-up module exchange.
// Laid out as the classic remote-access service lays them out (4-byte packing, first record versions),
// so that the size fields read 264, 1052 and 160.
#include <cstdint>

namespace ras {

using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
// A connection handle; 0 names no connection.
using HRASCONN = std::uintptr_t;

constexpr int RAS_MaxEntryName = 256;
constexpr int RAS_MaxPhoneNumber = 128;
constexpr int RAS_MaxCallbackNumber = 128;
constexpr int UNLEN = 256;
constexpr int PWLEN = 256;
constexpr int DNLEN = 15;
constexpr int RAS_MaxDeviceType = 16;
constexpr int RAS_MaxDeviceName = 128;

struct RASENTRYNAMEA {
    DWORD dwSize;
    char szEntryName[RAS_MaxEntryName + 1];
};

struct RASDIALPARAMSA {
    DWORD dwSize;
    char szEntryName[RAS_MaxEntryName + 1];
    char szPhoneNumber[RAS_MaxPhoneNumber + 1];
    char szCallbackNumber[RAS_MaxCallbackNumber + 1];
    char szUserName[UNLEN + 1];
    char szPassword[PWLEN + 1];
    char szDomain[DNLEN + 1];
};

using RASCONNSTATE = std::int32_t;

struct RASCONNSTATUSA {
    DWORD dwSize;
    RASCONNSTATE rasconnstate;
    DWORD dwError;
    char szDeviceType[RAS_MaxDeviceType + 1];
    char szDeviceName[RAS_MaxDeviceName + 1];
};

// Only passed as "none" by the component; declared so the signature is complete.
struct RASDIALEXTENSIONS {
    DWORD dwSize;
    DWORD dwfOptions;
    void *hwndParent;
    std::uintptr_t reserved;
};

constexpr DWORD RASENTRYNAMEA_SIZE = 264;
constexpr DWORD RASDIALPARAMSA_SIZE = 1052;
constexpr DWORD RASCONNSTATUSA_SIZE = 160;
static_assert(sizeof(RASENTRYNAMEA) == RASENTRYNAMEA_SIZE);
static_assert(sizeof(RASDIALPARAMSA) == RASDIALPARAMSA_SIZE);
static_assert(sizeof(RASCONNSTATUSA) == RASCONNSTATUSA_SIZE);

// Connection states.
constexpr RASCONNSTATE RASCS_PAUSED = 0x1000;
constexpr RASCONNSTATE RASCS_DONE = 0x2000;
enum : RASCONNSTATE {
    RASCS_OpenPort = 0,
    RASCS_PortOpened,
    RASCS_ConnectDevice,
    RASCS_DeviceConnected,
    RASCS_AllDevicesConnected,
    RASCS_Authenticate,
    RASCS_AuthNotify,
    RASCS_AuthRetry,
    RASCS_AuthCallback,
    RASCS_AuthChangePassword,
    RASCS_AuthProject,
    RASCS_AuthLinkSpeed,
    RASCS_AuthAck,
    RASCS_ReAuthenticate,
    RASCS_Authenticated,
    RASCS_PrepareForCallback,
    RASCS_WaitForModemReset,
    RASCS_WaitForCallback,
    RASCS_Projected,
    RASCS_StartAuthentication,
    RASCS_CallbackComplete,
    RASCS_LogonNetwork,
    RASCS_Interactive = RASCS_PAUSED,
    RASCS_RetryAuthentication,
    RASCS_CallbackSetByCaller,
    RASCS_PasswordExpired,
    RASCS_Connected = RASCS_DONE,
    RASCS_Disconnected,
};

// Message number handed to a type-0 notifier.
constexpr UINT WM_RASDIALEVENT = 0xCCCD;

// Result codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_WRONG_INFO_SPECIFIED = 604;
constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_DISCONNECTION = 628;
constexpr DWORD ERROR_REMOTE_DISCONNECTION = 629;
constexpr DWORD ERROR_INVALID_SIZE = 632;
constexpr DWORD ERROR_PORT_NOT_AVAILABLE = 633;
constexpr DWORD ERROR_UNKNOWN = 635;
constexpr DWORD ERROR_FROM_DEVICE = 651;
constexpr DWORD ERROR_LINE_BUSY = 676;
constexpr DWORD ERROR_NO_ANSWER = 678;
constexpr DWORD ERROR_NO_CARRIER = 679;
constexpr DWORD ERROR_NO_DIALTONE = 680;
constexpr DWORD ERROR_AUTHENTICATION_FAILURE = 691;
constexpr DWORD ERROR_PPP_TIMEOUT = 718;
constexpr DWORD ERROR_DIAL_ALREADY_IN_PROGRESS = 756;

// Type-0 notifier: called on a thread of the module for every state of an asynchronous dial.
using RASDIALFUNC = void (*)(UINT unMsg, RASCONNSTATE rasconnstate, DWORD dwError);

// The six functions a dial-up module exports (with C linkage, under the names "RasDialA", ...).
using RasDialA_t = DWORD (*)(RASDIALEXTENSIONS *lpRasDialExtensions, const char *lpszPhonebook,
                             RASDIALPARAMSA *lpRasDialParams, DWORD dwNotifierType, void *lpvNotifier,
                             HRASCONN *lphRasConn);
using RasEnumEntriesA_t = DWORD (*)(const char *reserved, const char *lpszPhonebook,
                                    RASENTRYNAMEA *lprasentryname, DWORD *lpcb, DWORD *lpcEntries);
using RasGetConnectStatusA_t = DWORD (*)(HRASCONN hrasconn, RASCONNSTATUSA *lprasconnstatus);
using RasGetErrorStringA_t = DWORD (*)(UINT ResourceId, char *lpszString, DWORD InBufSize);
using RasHangUpA_t = DWORD (*)(HRASCONN hrasconn);
using RasGetEntryDialParamsA_t = DWORD (*)(const char *lpszPhonebook, RASDIALPARAMSA *lprasdialparams,
                                           BOOL *lpfPassword);

} // namespace ras
